#pragma once
// A platform without a display: windows live in memory, messages come from a queue that tests
// fill. Everything a backend is asked to do is recorded for inspection.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Platform.h"

namespace platform {

class NullPlatform;

class NullBackend : public IWindowBackend {
  public:
    NullBackend() = default;
    explicit NullBackend(NullPlatform* owner) : m_owner(owner) {}
    ~NullBackend() override;

    bool Create(int width, int height) override;
    void Destroy() override { destroyed = true; }
    void SetBounds(const Rect& screen, bool show) override;
    Rect GetBounds() const override { return bounds; }
    Rect GetDesktopRect() const override { return desktop; }
    Rect GetWorkArea() const override { return workArea; }
    void SetShape(const CRgn& outline) override { shape = outline; }
    void SetTitle(const std::string& utf8) override { title = utf8; }
    void SetIcon(const CBitmap&) override { ++iconsSet; }
    void SetCapture(bool capture) override { captured = capture; }
    void SetCursor(CursorKind kind) override { cursor = kind; }
    Point GetCursorPos() const override { return cursorPos; }
    void SetTimer(UINT id, UINT periodMs) override { timers[id] = periodMs; }
    void KillTimer(UINT id) override { timers.erase(id); }
    void Raise() override { ++raises; }
    void Present(const CBitmap& backBuffer, const CRgn& dirty) override;
    bool Post(const MSG& msg) override;
    void WaitMessage(MSG& out) override;
    bool PeekMessage(MSG& out) override;
    bool HasScreen() const override { return hasScreen; }

    // Count of messages queued and not yet taken (any thread).
    std::size_t Pending() const;

    // What the window was told, read by tests on the user-interface thread.
    // Set before the window is made; false stands for a run without a display.
    bool hasScreen = true;
    Rect bounds;
    bool shown = false;
    bool destroyed = false;
    CRgn shape;
    std::string title;
    int iconsSet = 0;
    bool captured = false;
    CursorKind cursor = CursorKind::kArrow;
    Point cursorPos;  // where tests put the pointer on the screen
    std::map<UINT, UINT> timers;
    int raises = 0;
    int presents = 0;
    CRgn lastPresented;
    Rect desktop{0, 0, 1280, 1024};
    Rect workArea{0, 0, 1280, 994};
    // A queue this full refuses posts, as a real event queue does.
    std::atomic<std::size_t> queueCapacity{SIZE_MAX};

  private:
    NullPlatform* m_owner = nullptr;
    mutable std::mutex m_lock;
    std::condition_variable m_ready;
    std::deque<MSG> m_queue;
};

class NullPlatform : public IPlatform {
  public:
    bool Start(std::string& error) override;
    void Stop() override {}
    std::unique_ptr<IWindowBackend> CreateWindowBackend() override;
    void MessageBox(const std::string& text, const std::string& caption) override;

    // The backend of the window made last, while that window's object holds it; null after.
    NullBackend* LastBackend() const { return m_last; }
    std::vector<std::string> messageBoxes;
    // Runs as each box is shown, for tests that look at the program's state then.
    std::function<void()> onMessageBox;
    bool failStart = false;
    bool failCreate = false;
    // Given to each backend made from now on.
    bool hasScreen = true;

  private:
    friend class NullBackend;
    NullBackend* m_last = nullptr;
};

}  // namespace platform
