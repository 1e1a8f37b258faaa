#pragma once
// A platform without any display for running the whole program unattended: windows live in
// memory, keys come only through the control channel, nothing is shown. Unlike the null platform
// of the tests it has real timers and turns termination signals into a close request.
//
// The user-interface thread sleeps in one ppoll on two event descriptors (posted messages,
// termination signals) with a timeout to the nearest timer deadline, so an idle program never
// wakes without a cause.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Platform.h"

namespace platform {

class HeadlessBackend final : public IWindowBackend {
  public:
    using Clock = std::chrono::steady_clock;

    // signalFd: the platform's descriptor that becomes readable on a termination signal; -1
    // for none.
    explicit HeadlessBackend(int signalFd);
    HeadlessBackend(const HeadlessBackend&) = delete;
    HeadlessBackend& operator=(const HeadlessBackend&) = delete;
    ~HeadlessBackend() override;

    bool Create(int width, int height) override;
    void Destroy() override;
    void SetBounds(const Rect& screen, bool show) override;
    Rect GetBounds() const override { return m_bounds; }
    Rect GetDesktopRect() const override;
    Rect GetWorkArea() const override;
    void SetShape(const CRgn&) override {}
    void SetTitle(const std::string&) override {}
    void SetIcon(const CBitmap&) override {}
    void SetCapture(bool) override {}
    void SetCursor(CursorKind) override {}
    Point GetCursorPos() const override { return Point{}; }
    // A timer ticks every periodMs from now on; setting an id again starts it afresh. A tick
    // that is due waits as one WM_TIMER, however many periods a slow loop let pass.
    void SetTimer(UINT id, UINT periodMs) override;
    void KillTimer(UINT id) override;
    void Raise() override {}
    void Present(const CBitmap&, const CRgn&) override {}
    bool HasScreen() const override { return false; }
    bool Post(const MSG& msg) override;
    // Order of what is due: a termination signal (as one WM_CLOSE, however many came), due
    // timers, posted messages.
    void WaitMessage(MSG& out) override;
    bool PeekMessage(MSG& out) override;

    // For tests: how often the blocking wait has returned, and the timeout the next wait would
    // use (negative: none, it waits for a post or a signal alone).
    uint64_t Wakes() const { return m_wakes.load(std::memory_order_relaxed); }
    std::chrono::milliseconds NextWaitMs() const;

    // As many messages as SDL's own queue holds; beyond that posts fail, as they would there.
    static constexpr std::size_t kQueueCapacity = 65535;

  private:
    struct Timer {
        std::chrono::milliseconds period;
        Clock::time_point due;
    };

    // A close request or a timer tick that is due, without waiting.
    bool TakeDue(MSG& out);
    bool TakePosted(MSG& out, bool sleepIfEmpty);
    // Blocks until a post, a signal or the nearest timer deadline.
    void Sleep();
    bool NearestDue(Clock::time_point& due) const;

    int m_signalFd = -1;  // our own duplicate, so the platform may stop first
    int m_wakeFd = -1;    // eventfd, written by a post that finds the loop asleep
    Rect m_bounds;
    bool m_closeDue = false;
    std::map<UINT, Timer> m_timers;  // user-interface thread only, as are the members above
    std::atomic<uint64_t> m_wakes{0};

    mutable std::mutex m_lock;  // guards the members below
    std::deque<MSG> m_queue;
    bool m_open = false;
    // The loop is in (or about to enter) its wait and no post has written m_wakeFd since; a
    // post that clears it writes once, so a busy loop costs posts no system call and an idle
    // one wakes exactly once per burst.
    bool m_sleeping = false;
};

class HeadlessPlatform final : public IPlatform {
  public:
    HeadlessPlatform();
    HeadlessPlatform(const HeadlessPlatform&) = delete;
    HeadlessPlatform& operator=(const HeadlessPlatform&) = delete;
    ~HeadlessPlatform() override;

    // Ignores SIGPIPE and routes SIGTERM, SIGINT and SIGHUP to the windows as WM_CLOSE. False
    // with a one-line reason when the descriptor or a handler cannot be set up.
    bool Start(std::string& error) override;
    // Puts the signal handlers back as they were.
    void Stop() override;
    std::unique_ptr<IWindowBackend> CreateWindowBackend() override;
    // Only stderr: there is nobody to click a box away.
    void MessageBox(const std::string& text, const std::string& caption) override;

  private:
    struct SavedSignals;
    bool m_started = false;
    int m_signalFd = -1;
    std::unique_ptr<SavedSignals> m_saved;  // the handlers before Start
};

// The process-wide headless platform; install it with SetCurrentPlatform.
IPlatform& TheHeadlessPlatform();

}  // namespace platform
