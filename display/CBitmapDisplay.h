#pragma once
// The handset's 128 x 128 display: the framebuffer the gateway's pixel lines are written into,
// the idle screen, and the owner-drawn control that stretches the framebuffer into its
// rectangle.
//
// The framebuffer is 65536 bytes of 0x00RRGGBB pixels (bytes blue, green, red, 0), rows stored
// bottom-up: display line y begins at byte (127 - y) * 512. Its address never changes.
//
// Threads: the writers (WriteLines, WriteBand, ShowIdleScreen, OnDisplayData, OnLinkClosed) run
// on the worker thread; DrawItem and WithFramebuffer on the user-interface thread. One lock
// keeps them apart. A writer holds it for one message's pixels, a drawing only while it copies
// the framebuffer into the picture it then stretches, and an export for as long as its function
// runs. Stretching and presenting never hold it, so painting never holds up the link. While the
// link hands over a batch of frames the writers' redraw requests are held (HoldRedraws), so the
// window draws once a batch rather than racing the link with a drawing every few lines.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "display/CDib.h"
#include "platform/framework/Wnd.h"

inline constexpr int kDisplayWidth = 128;
inline constexpr int kDisplayHeight = 128;
inline constexpr std::size_t kFramebufferPixels = std::size_t{kDisplayWidth} * kDisplayHeight;
inline constexpr std::size_t kFramebufferBytes = kFramebufferPixels * 4;

// A big-endian RGB565 wire pixel as a framebuffer pixel. The low bits of each channel stay 0,
// so white is 0x00F8FCF8.
constexpr uint32_t Rgb565ToPixel(uint8_t high, uint8_t low) {
    const uint32_t v = (uint32_t{high} << 8) | low;
    const uint32_t r = (v >> 11) << 3;
    const uint32_t g = ((v >> 5) & 0x3F) << 2;
    const uint32_t b = (v & 0x1F) << 3;
    return (r << 16) | (g << 8) | b;
}

// Rgb565ToPixel over count wire pixels (2 * count bytes) into out, in one loop the compiler
// vectorises; the same pixels.
void ConvertRgb565Row(const uint8_t* wire, uint32_t* out, int count);

class CBitmapDisplay : public CStatic {
  public:
    // Allocates the framebuffer, shows the idle screen and attaches the surface to it.
    CBitmapDisplay();
    ~CBitmapDisplay() override;

    // Wire pixels from column 0 of line, wrapping to the next line after column 127.
    // The low 16 bits of count are the number of bytes, an odd last byte is ignored, and a
    // negative count writes nothing; at most count bytes are read. Pixels that would land below
    // line 127 are dropped. Always ends with a redraw request.
    void WriteLines(uint8_t line, const uint8_t* pixels, int32_t count);
    // As WriteLines, within columns 30 to 97 from line downwards.
    void WriteBand(uint8_t line, const uint8_t* pixels, int32_t count);
    // The two idle pictures over the whole display.
    void ShowIdleScreen();
    uint8_t* GetFramebuffer() { return reinterpret_cast<uint8_t*>(m_framebuffer.get()); }

    // One DisplayLines message: lines 16 to 127 full width, 1 to 13 into the band; any other
    // line changes nothing and requests no redraw. The caller sets the connected flag.
    void OnDisplayData(uint8_t line, const uint8_t* pixels, int32_t count);
    void OnLinkClosed() { ShowIdleScreen(); }

    // From HoldRedraws to ReleaseRedraws, WriteLines and WriteBand only note that a redraw is
    // due; the release, or a FlushHeldRedraw while holding, asks once for all of them. The link
    // holds them while it hands over a batch of received frames, so that a burst that arrived
    // at once is drawn once, as soon as the last of it is in. Hold and release on the writers'
    // thread; a flush from any thread.
    void HoldRedraws() { m_holdRedraws.store(true, std::memory_order_relaxed); }
    void ReleaseRedraws();
    void FlushHeldRedraw();

    // Runs f(const uint8_t* framebuffer) with the writers held off, for the export.
    template <class F>
    void WithFramebuffer(F&& f) const {
        std::lock_guard<std::mutex> lock(m_framebufferLock);
        f(reinterpret_cast<const uint8_t*>(m_framebuffer.get()));
    }

    // The surface the control draws. Its bits are the control's own copy of the framebuffer,
    // taken at the start of each drawing.
    const CDib& Surface() const { return m_dib; }

  protected:
    void DrawItem(DRAWITEMSTRUCT* item) override;
    bool OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    // Invalidates the whole control without erasing; skipped by the framework while the control
    // has no window. Any thread.
    virtual void RequestRedraw();
    // RequestRedraw, unless a request is already waiting for the next drawing.
    void RequestRedrawOnce();

  private:
    LRESULT OnEraseBkgnd(WPARAM wParam, LPARAM lParam);
    // Writes the wire's pixels into framebuffer; callers of m_framebuffer hold its lock.
    static void WriteRun(uint32_t* framebuffer, uint8_t line, const uint8_t* pixels, int32_t count,
                         int firstColumn, int rowWidth);
    // The idle screen's pixels, converted once: it is shown again at every end of the link.
    static const uint32_t* IdleFramebuffer();
    // The end of every write: a redraw request, or a note of one while they are held.
    void RedrawAfterWrite();

    // Pixels as 32-bit words: each row converts in one pass of whole-word stores.
    std::unique_ptr<uint32_t[]> m_framebuffer;
    // Written only by DrawItem, on the user-interface thread.
    std::unique_ptr<uint32_t[]> m_drawnPixels;
    CDib m_dib;
    mutable std::mutex m_framebufferLock;
    // A redraw was asked for and the drawing has not yet taken the picture.
    std::atomic<bool> m_redrawPending{false};
    std::atomic<bool> m_holdRedraws{false};
    std::atomic<bool> m_redrawHeld{false};
};
