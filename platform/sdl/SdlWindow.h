#pragma once
// The window backend over SDL2, with the rounded outline through the X11 Shape extension.

#include <SDL.h>

#include <atomic>
#include <cstdint>
#include <map>

#include "platform/framework/Wnd.h"
#include "platform/sdl/SdlEvents.h"

namespace platform::sdl {

class SdlWindowBackend final : public IWindowBackend {
  public:
    SdlWindowBackend() = default;
    SdlWindowBackend(const SdlWindowBackend&) = delete;
    SdlWindowBackend& operator=(const SdlWindowBackend&) = delete;
    ~SdlWindowBackend() override;

    bool Create(int width, int height) override;
    void Destroy() override;
    void SetBounds(const Rect& screen, bool show) override;
    Rect GetBounds() const override;
    Rect GetDesktopRect() const override;
    Rect GetWorkArea() const override;
    void SetShape(const CRgn& outline) override;
    void SetTitle(const std::string& utf8) override;
    void SetIcon(const CBitmap& icon) override;
    void SetCapture(bool capture) override;
    void SetCursor(CursorKind kind) override;
    Point GetCursorPos() const override;
    void SetTimer(UINT id, UINT periodMs) override;
    void KillTimer(UINT id) override;
    void Raise() override;
    void Present(const CBitmap& backBuffer, const CRgn& dirty) override;
    bool Post(const MSG& msg) override;
    void WaitMessage(MSG& out) override;
    bool PeekMessage(MSG& out) override;

    // For tests: the SDL window (null before Create) and its X11 window (0 if none).
    SDL_Window* Window() const { return m_window; }
    unsigned long X11Window() const;

  private:
    // Runs what the backend itself must do about event, then translates it.
    bool Accept(const SDL_Event& event, MSG& out);
    // Follows a new X11 window that SDL may have made, and reapplies the outline to it or to a
    // new size.
    void TrackX11Window();
    void ApplyShape();
    SDL_Rect DisplayBounds(bool usable) const;

    SDL_Window* m_window = nullptr;
    // What Post reads on other threads; m_context is the user-interface thread's.
    std::atomic<uint32_t> m_windowId{0};
    std::atomic<uint32_t> m_postedType{0};
    SdlEventContext m_context;
    SDL_Cursor* m_crossCursor = nullptr;
    bool m_captureWanted = false;
    // Position of the last move taken from an X event, until SDL's echo of it is seen.
    bool m_echoDue = false;
    int m_echoX = 0;
    int m_echoY = 0;
    bool m_hasShape = false;
    CRgn m_shape;
    unsigned long m_shapedXWindow = 0;
    int m_shapedWidth = -1;
    int m_shapedHeight = -1;
    struct TimerHandle {
        uint64_t ticket;  // key of the process-wide timer registry
        SDL_TimerID sdlId;
    };
    std::map<UINT, TimerHandle> m_timers;
};

}  // namespace platform::sdl
