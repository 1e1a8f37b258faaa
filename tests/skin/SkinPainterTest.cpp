// The painter's cached pictures give exactly what stretching the skin, the lit skin and the hit
// map anew for every paint gives (the window's earlier way), at any size and after size changes.

#include <gtest/gtest.h>

#include <string>

#include "platform/framework/Gdi.h"
#include "res/Resources.h"
#include "skin/SkinPainter.h"

namespace {

constexpr int kHitMapId = 184;
constexpr int kSkinId = 202;
constexpr int kSkinLitId = 206;

CBitmap Load(int id) {
    CBitmap bitmap;
    const ResourceData data = FindResourceData(ResourceKind::BITMAP, id);
    EXPECT_TRUE(bitmap.LoadFromBmpData(data.data, data.size)) << id;
    return bitmap;
}

// The reference: three stretches into working images of the clip box, the mask from the hit
// map compared with the key's legend colour, then skin AND mask, lit AND NOT mask, OR.
void PaintByStretching(CDC& dc, CBitmap& skin, CBitmap& lit, CBitmap& hitMap, int width, int height,
                       int key) {
    dc.SetStretchBltMode(HALFTONE);
    CDC skinDc(&skin);
    if (key == 0) {
        dc.StretchBlt(0, 0, width, height, &skinDc, 0, 0, skin.Width(), skin.Height(), SRCCOPY);
        return;
    }
    Rect area;
    dc.GetClipBox(area);
    area = area.Intersect(Rect{0, 0, width, height});
    if (area.IsEmpty()) {
        return;
    }
    const int w = area.Width();
    const int h = area.Height();
    CDC hitDc(&hitMap);
    const ColorRef legend = hitDc.GetPixel(key, 0);
    CBitmap mask;
    mask.CreateMonoBitmap(w, h);
    CDC maskDc(&mask);
    hitDc.SetBkColor(legend);
    maskDc.StretchBlt(-area.left, -area.top, width, height, &hitDc, 0, 0, skin.Width(),
                      skin.Height(), SRCCOPY);
    CBitmap a;
    a.CreateCompatibleBitmap(w, h);
    CDC aDc(&a);
    aDc.SetStretchBltMode(HALFTONE);
    aDc.StretchBlt(-area.left, -area.top, width, height, &skinDc, 0, 0, skin.Width(), skin.Height(),
                   SRCCOPY);
    aDc.SetBkColor(RGB(0, 0, 0));
    aDc.SetTextColor(RGB(255, 255, 255));
    aDc.BitBlt(0, 0, w, h, &maskDc, 0, 0, SRCAND);
    CBitmap b;
    b.CreateCompatibleBitmap(w, h);
    CDC bDc(&b);
    bDc.SetStretchBltMode(HALFTONE);
    bDc.SetBkColor(RGB(255, 255, 255));
    bDc.SetTextColor(RGB(0, 0, 0));
    CDC litDc(&lit);
    bDc.StretchBlt(-area.left, -area.top, width, height, &litDc, 0, 0, skin.Width(), skin.Height(),
                   SRCCOPY);
    bDc.BitBlt(0, 0, w, h, &maskDc, 0, 0, SRCAND);
    aDc.BitBlt(0, 0, w, h, &bDc, 0, 0, SRCPAINT);
    dc.BitBlt(area.left, area.top, w, h, &aDc, 0, 0, SRCCOPY);
}

// Which part of the window a paint covers: all of it, all but a display-like hole, or the
// keypad's rows only.
enum class Clip { kWhole, kHole, kKeypad };

void SetClip(CDC& dc, Clip clip, int width, int height) {
    if (clip == Clip::kHole) {
        dc.ExcludeClipRect(width / 8, height / 4, width * 7 / 8, height / 2);
    } else if (clip == Clip::kKeypad) {
        dc.IntersectClipRect(0, height / 2, width, height * 15 / 16);
    }
}

std::string FirstDifference(const CBitmap& got, const CBitmap& want) {
    for (int y = 0; y < want.Height(); ++y) {
        for (int x = 0; x < want.Width(); ++x) {
            if (got.Pixel(x, y) != want.Pixel(x, y)) {
                return std::to_string(x) + "," + std::to_string(y);
            }
        }
    }
    return "";
}

TEST(SkinPainter, GivesWhatStretchingEveryPaintGives) {
    CBitmap skin = Load(kSkinId);
    CBitmap lit = Load(kSkinLitId);
    CBitmap hitMap = Load(kHitMapId);
    SkinPainter painter(skin, lit, hitMap);
    const double scales[] = {1.0, 0.75, 1.5, 2.0, 3.0, 1.0};
    int sizes = 0;
    for (double scale : scales) {
        const int width = static_cast<int>(224 * scale);
        const int height = static_cast<int>(572 * scale);
        ++sizes;
        // The old way is slow: every clip at two sizes, the whole window at the others, and
        // keys of each part of the pad (none, a soft key, a digit, the close button).
        const bool everyClip = scale == 1.0 || scale == 3.0;
        for (Clip clip : {Clip::kWhole, Clip::kHole, Clip::kKeypad}) {
            if (clip != Clip::kWhole && !everyClip) {
                continue;
            }
            for (int key : {0, 1, 9, 15}) {
                SCOPED_TRACE("scale " + std::to_string(scale) + ", clip " +
                             std::to_string(static_cast<int>(clip)) + ", key " +
                             std::to_string(key));
                CBitmap want, got;
                want.CreateCompatibleBitmap(width, height);
                got.CreateCompatibleBitmap(width, height);
                CDC wantDc(&want), gotDc(&got);
                // Marked, so a pixel painted where the clip forbids it shows.
                wantDc.FillSolidRect(Rect{0, 0, width, height}, RGB(1, 2, 3));
                gotDc.FillSolidRect(Rect{0, 0, width, height}, RGB(1, 2, 3));
                SetClip(wantDc, clip, width, height);
                SetClip(gotDc, clip, width, height);
                PaintByStretching(wantDc, skin, lit, hitMap, width, height, key);
                painter.Paint(gotDc, width, height, key);
                ASSERT_EQ(FirstDifference(got, want), "");
            }
        }
        // Scaled once per size, whatever the keys and clips.
        EXPECT_EQ(painter.Preparations(), sizes);
    }
    // Reloaded pictures are scaled again even at the same size.
    painter.Forget();
    CBitmap out;
    out.CreateCompatibleBitmap(224, 572);
    CDC outDc(&out);
    painter.Paint(outDc, 224, 572, 0);
    EXPECT_EQ(painter.Preparations(), sizes + 1);
}

}  // namespace
