// Painting of the handset window: the skin, with the key under the pointer (or held by a PC
// key) taken from the lit skin.
#include "app/CSIPPHONEDlg.h"
#include "app/Resource.h"
#include "skin/KeyCodes.h"

namespace {

// Selects a bitmap into a memory context for one scope and puts the previous one back.
class ScopedSelection {
  public:
    ScopedSelection(CDC& dc, CBitmap* bitmap) : m_dc(dc), m_previous(dc.SelectObject(bitmap)) {}
    ~ScopedSelection() { m_dc.SelectObject(m_previous); }
    ScopedSelection(const ScopedSelection&) = delete;
    ScopedSelection& operator=(const ScopedSelection&) = delete;

  private:
    CDC& m_dc;
    CBitmap* m_previous;
};

constexpr ColorRef kBlack = RGB(0, 0, 0);
constexpr ColorRef kWhite = RGB(255, 255, 255);

}  // namespace

LRESULT CSIPPHONEDlg::OnPaintMessage(WPARAM, LPARAM) {
    CPaintDC dc(this);
    Rect client;
    GetClientRect(&client);
    const int width = client.Width();
    const int height = client.Height();
    dc.SetStretchBltMode(HALFTONE);

    // The display control draws itself; the skin never covers it.
    if (CWnd* display = GetDlgItem(IDC_DISPLAY); display != nullptr) {
        Rect r;
        display->GetWindowRect(&r);
        ScreenToClient(&r);
        dc.ExcludeClipRect(r.left, r.top, r.right, r.bottom);
    }

    // Every stretch maps the whole skin-sized source onto the whole client area, so the mask
    // and both skins land on the same grid at every factor.
    const int sourceWidth = m_skin.Width();
    const int sourceHeight = m_skin.Height();
    CDC skinDc;
    ScopedSelection skinSelection(skinDc, &m_skin);

    const int key = m_keypad.LitKey();
    if (key == kBackgroundKeyIndex) {
        dc.StretchBlt(0, 0, width, height, &skinDc, 0, 0, sourceWidth, sourceHeight, SRCCOPY);
        return 0;
    }

    // The working images cover only what this paint may draw: normally the keypad area. The
    // client origin lies at (-area.left, -area.top) in them; a stretch clipped to an image
    // gives the same pixels as the whole one.
    Rect area;
    dc.GetClipBox(area);
    area = area.Intersect(client);
    if (area.IsEmpty()) {
        return 0;
    }
    const int areaWidth = area.Width();
    const int areaHeight = area.Height();
    const int originX = -area.left;
    const int originY = -area.top;

    CDC hitDc;
    ScopedSelection hitSelection(hitDc, &m_hitMap);
    const ColorRef legend = hitDc.GetPixel(key, 0);

    CBitmap mask;
    mask.CreateMonoBitmap(areaWidth, areaHeight);
    CDC maskDc;
    ScopedSelection maskSelection(maskDc, &mask);
    const ColorRef previousBk = hitDc.SetBkColor(legend);
    maskDc.StretchBlt(originX, originY, width, height, &hitDc, 0, 0, sourceWidth, sourceHeight,
                      SRCCOPY);
    hitDc.SetBkColor(previousBk);

    CBitmap imageA;
    imageA.CreateCompatibleBitmap(areaWidth, areaHeight);
    CDC aDc;
    ScopedSelection aSelection(aDc, &imageA);
    aDc.SetStretchBltMode(HALFTONE);
    aDc.StretchBlt(originX, originY, width, height, &skinDc, 0, 0, sourceWidth, sourceHeight,
                   SRCCOPY);
    // Mask 1 turns black and clears the skin; 0 turns white and keeps it.
    aDc.SetBkColor(kBlack);
    aDc.SetTextColor(kWhite);
    aDc.BitBlt(0, 0, areaWidth, areaHeight, &maskDc, 0, 0, SRCAND);

    CBitmap imageB;
    imageB.CreateCompatibleBitmap(areaWidth, areaHeight);
    CDC bDc;
    ScopedSelection bSelection(bDc, &imageB);
    bDc.SetStretchBltMode(HALFTONE);
    bDc.SetBkColor(kWhite);
    bDc.SetTextColor(kBlack);
    CDC litDc;
    ScopedSelection litSelection(litDc, &m_skinLit);
    bDc.StretchBlt(originX, originY, width, height, &litDc, 0, 0, sourceWidth, sourceHeight,
                   SRCCOPY);
    bDc.BitBlt(0, 0, areaWidth, areaHeight, &maskDc, 0, 0, SRCAND);

    aDc.BitBlt(0, 0, areaWidth, areaHeight, &bDc, 0, 0, SRCPAINT);
    dc.BitBlt(area.left, area.top, areaWidth, areaHeight, &aDc, 0, 0, SRCCOPY);
    return 0;
}
