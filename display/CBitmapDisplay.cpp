#include "display/CBitmapDisplay.h"

#include <algorithm>
#include <iterator>

#include "res/Resources.h"

namespace {

constexpr int kRowBytes = kDisplayWidth * 4;
constexpr int kBandFirstColumn = 30;
constexpr int kBandWidth = 68;
constexpr uint8_t kMainFirstLine = 16;
constexpr uint8_t kMainLastLine = 127;
constexpr uint8_t kBandFirstLine = 1;
constexpr uint8_t kBandLastLine = 13;
constexpr uint32_t kIdleFill = Rgb565ToPixel(0xC7, 0x3E);

struct IdlePicture {
    int resourceId;
    uint8_t line;
    std::size_t bytes;
};
constexpr IdlePicture kIdlePictures[] = {
    {kIdrIdleStatus, 0, 4096},
    {kIdrIdleMain, 16, 28672},
};

constexpr BITMAPINFOHEADER kFramebufferHeader{
    sizeof(BITMAPINFOHEADER), kDisplayWidth, kDisplayHeight, 1, 32, BI_RGB, 0, 0, 0, 0, 0};

void StorePixel(uint8_t* framebuffer, int x, int y, uint32_t pixel) {
    uint8_t* p =
        framebuffer + static_cast<std::size_t>((kDisplayHeight - 1 - y) * kRowBytes + 4 * x);
    p[0] = static_cast<uint8_t>(pixel);
    p[1] = static_cast<uint8_t>(pixel >> 8);
    p[2] = static_cast<uint8_t>(pixel >> 16);
    p[3] = 0;
}

}  // namespace

CBitmapDisplay::CBitmapDisplay() : m_framebuffer(new uint8_t[kFramebufferBytes]()) {
    ShowIdleScreen();
    m_dib.AttachBitmap(&kFramebufferHeader, m_framebuffer);
}

CBitmapDisplay::~CBitmapDisplay() {
    delete[] m_framebuffer;
    m_framebuffer = nullptr;
}

void CBitmapDisplay::WriteRun(uint8_t line, const uint8_t* pixels, int32_t count, int firstColumn,
                              int rowWidth) {
    if (pixels == nullptr || count < 0) {
        return;
    }
    const int n = (count & 0xFFFF) / 2;
    for (int i = 0; i < n; ++i) {
        const int y = line + i / rowWidth;
        if (y >= kDisplayHeight) {
            break;
        }
        const uint8_t* wire = pixels + 2 * static_cast<std::size_t>(i);
        StorePixel(m_framebuffer, firstColumn + i % rowWidth, y, Rgb565ToPixel(wire[0], wire[1]));
    }
}

void CBitmapDisplay::WriteLines(uint8_t line, const uint8_t* pixels, int32_t count) {
    {
        std::lock_guard<std::mutex> lock(m_framebufferLock);
        WriteRun(line, pixels, count, 0, kDisplayWidth);
    }
    RequestRedraw();
}

void CBitmapDisplay::WriteBand(uint8_t line, const uint8_t* pixels, int32_t count) {
    {
        std::lock_guard<std::mutex> lock(m_framebufferLock);
        WriteRun(line, pixels, count, kBandFirstColumn, kBandWidth);
    }
    RequestRedraw();
}

void CBitmapDisplay::ShowIdleScreenLocked() {
    for (int y = 0; y < kDisplayHeight; ++y) {
        for (int x = 0; x < kDisplayWidth; ++x) {
            StorePixel(m_framebuffer, x, y, kIdleFill);
        }
    }
    for (const IdlePicture& picture : kIdlePictures) {
        const ResourceData res = FindResourceData(ResourceKind::DISPLAY, picture.resourceId);
        // A picture shorter than its stated size is written as far as it goes.
        const std::size_t bytes = std::min(res.size, picture.bytes);
        WriteRun(picture.line, res.data, static_cast<int32_t>(bytes), 0, kDisplayWidth);
    }
}

void CBitmapDisplay::ShowIdleScreen() {
    // The whole picture under one lock, so neither a drawing nor an export sees half of it.
    {
        std::lock_guard<std::mutex> lock(m_framebufferLock);
        ShowIdleScreenLocked();
    }
    // One request for each picture written.
    for (std::size_t i = 0; i < std::size(kIdlePictures); ++i) {
        RequestRedraw();
    }
}

void CBitmapDisplay::OnDisplayData(uint8_t line, const uint8_t* pixels, int32_t count) {
    if (line >= kMainFirstLine && line <= kMainLastLine) {
        WriteLines(line, pixels, count);
    } else if (line >= kBandFirstLine && line <= kBandLastLine) {
        WriteBand(line, pixels, count);
    }
}

void CBitmapDisplay::DrawItem(DRAWITEMSTRUCT* item) {
    if (item == nullptr || item->hDC == nullptr) {
        return;
    }
    CDC* dc = item->hDC;
    dc->SetStretchBltMode(HALFTONE);
    const Rect& r = item->rcItem;
    std::lock_guard<std::mutex> lock(m_framebufferLock);
    m_dib.DrawStretched(dc, r.left, r.top, r.right, r.bottom);
}

bool CBitmapDisplay::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    static const MessageEntry<CBitmapDisplay> kMessages[] = {
        {WM_ERASEBKGND, &CBitmapDisplay::OnEraseBkgnd},
    };
    if (DispatchMessageTable(this, kMessages, message, wParam, lParam, result)) {
        return true;
    }
    return CStatic::OnWndMsg(message, wParam, lParam, result);
}

// Every drawing covers the whole control, so erasing first would only make it flicker.
LRESULT CBitmapDisplay::OnEraseBkgnd(WPARAM /*wParam*/, LPARAM /*lParam*/) {
    return 0;
}

void CBitmapDisplay::RequestRedraw() {
    Invalidate(false);
}
