#include "display/CBitmapDisplay.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <iterator>

#include "platform/TargetClones.h"
#include "res/Resources.h"

namespace {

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

// A pixel word holds the bytes blue, green, red, 0 in memory only on a little-endian machine.
static_assert(std::endian::native == std::endian::little);

// About a hundred microseconds of spinning, longer than a drawing's copy of the framebuffer.
constexpr int kLockSpins = 4096;

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Both sides hold the lock for a few microseconds at most: for one message's pixels or for
// one copy of the framebuffer. Waiting for that on the core is cheaper than sleeping on the
// lock, whose wake-up takes longer than the copy; a long wait still ends in a sleep.
void LockShortly(std::mutex& lock) {
    for (int i = 0; i < kLockSpins; ++i) {
        if (lock.try_lock()) {
            return;
        }
        CpuRelax();
    }
    lock.lock();
}

uint32_t* RowOf(uint32_t* framebuffer, int y) {
    return framebuffer + static_cast<std::size_t>(kDisplayHeight - 1 - y) * kDisplayWidth;
}

}  // namespace

// In 16-bit lanes, eight or sixteen pixels to a vector: the wire word byte-swapped, then green
// and blue in place in the low half of the pixel and red, already in place in the wire's first
// byte, in the high half. The word is loaded whole (memcpy on this little-endian machine) rather
// than put together from its two bytes as GetU16 does: GCC vectorises that form about half as
// fast.
QUIBB_AVX2_CLONES
void ConvertRgb565Row(const uint8_t* __restrict wire, uint32_t* __restrict out, int count) {
    for (std::ptrdiff_t i = 0; i < count; ++i) {
        uint16_t word;
        std::memcpy(&word, wire + 2 * i, 2);
        const auto v = static_cast<uint16_t>((word << 8) | (word >> 8));
        const auto greenBlue = static_cast<uint16_t>(((v << 5) & 0xFC00u) | ((v << 3) & 0x00F8u));
        const auto red = static_cast<uint16_t>((v >> 8) & 0x00F8u);
        out[i] = greenBlue | (uint32_t{red} << 16);
    }
}

CBitmapDisplay::CBitmapDisplay()
    : m_framebuffer(new uint32_t[kFramebufferPixels]()),
      m_drawnPixels(new uint32_t[kFramebufferPixels]()) {
    ShowIdleScreen();
    std::copy_n(m_framebuffer.get(), kFramebufferPixels, m_drawnPixels.get());
    m_dib.AttachBitmap(&kFramebufferHeader, m_drawnPixels.get());
}

CBitmapDisplay::~CBitmapDisplay() = default;

void CBitmapDisplay::WriteRun(uint32_t* framebuffer, uint8_t line, const uint8_t* pixels,
                              int32_t count, int firstColumn, int rowWidth) {
    if (pixels == nullptr || count < 0) {
        return;
    }
    // Row by row: pixel i lands in line + i / rowWidth, column firstColumn + i % rowWidth.
    int left = (count & 0xFFFF) / 2;
    const uint8_t* wire = pixels;
    for (int y = line; left > 0 && y < kDisplayHeight; ++y) {
        const int run = std::min(left, rowWidth);
        ConvertRgb565Row(wire, RowOf(framebuffer, y) + firstColumn, run);
        wire += 2 * static_cast<std::size_t>(run);
        left -= run;
    }
}

void CBitmapDisplay::WriteLines(uint8_t line, const uint8_t* pixels, int32_t count) {
    {
        LockShortly(m_framebufferLock);
        std::lock_guard<std::mutex> lock(m_framebufferLock, std::adopt_lock);
        WriteRun(m_framebuffer.get(), line, pixels, count, 0, kDisplayWidth);
    }
    RedrawAfterWrite();
}

void CBitmapDisplay::WriteBand(uint8_t line, const uint8_t* pixels, int32_t count) {
    {
        LockShortly(m_framebufferLock);
        std::lock_guard<std::mutex> lock(m_framebufferLock, std::adopt_lock);
        WriteRun(m_framebuffer.get(), line, pixels, count, kBandFirstColumn, kBandWidth);
    }
    RedrawAfterWrite();
}

void CBitmapDisplay::RedrawAfterWrite() {
    if (m_holdRedraws.load(std::memory_order_relaxed)) {
        m_redrawHeld.store(true, std::memory_order_relaxed);
    } else {
        RequestRedrawOnce();
    }
}

void CBitmapDisplay::FlushHeldRedraw() {
    // Taken by whichever thread gets there first: the held request is made once.
    if (m_redrawHeld.load(std::memory_order_relaxed) &&
        m_redrawHeld.exchange(false, std::memory_order_relaxed)) {
        RequestRedrawOnce();
    }
}

void CBitmapDisplay::ReleaseRedraws() {
    m_holdRedraws.store(false, std::memory_order_relaxed);
    FlushHeldRedraw();
}

const uint32_t* CBitmapDisplay::IdleFramebuffer() {
    // Never freed: a worker may still show it while the process ends.
    static const uint32_t* const idle = [] {
        auto* pixels = new uint32_t[kFramebufferPixels];
        std::fill_n(pixels, kFramebufferPixels, kIdleFill);
        for (const IdlePicture& picture : kIdlePictures) {
            const ResourceData res = FindResourceData(ResourceKind::DISPLAY, picture.resourceId);
            // A picture shorter than its stated size is written as far as it goes.
            const std::size_t bytes = std::min(res.size, picture.bytes);
            WriteRun(pixels, picture.line, res.data, static_cast<int32_t>(bytes), 0, kDisplayWidth);
        }
        return pixels;
    }();
    return idle;
}

void CBitmapDisplay::ShowIdleScreen() {
    // The whole picture under one lock, so neither a drawing nor an export sees half of it.
    {
        const uint32_t* idle = IdleFramebuffer();
        std::lock_guard<std::mutex> lock(m_framebufferLock);
        std::copy_n(idle, kFramebufferPixels, m_framebuffer.get());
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
    // Cleared before the copy: a write after this point asks for the next drawing.
    m_redrawPending.store(false);
    {
        LockShortly(m_framebufferLock);
        std::lock_guard<std::mutex> lock(m_framebufferLock, std::adopt_lock);
        std::copy_n(m_framebuffer.get(), kFramebufferPixels, m_drawnPixels.get());
    }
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

void CBitmapDisplay::RequestRedrawOnce() {
    // One request until the drawing takes the picture: a burst of lines costs the window's
    // lock once, not once a message.
    if (!m_redrawPending.exchange(true)) {
        RequestRedraw();
    }
}
