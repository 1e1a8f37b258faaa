#include "platform/headless/HeadlessPlatform.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace platform {
namespace {

constexpr int kCloseSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr int kCloseSignalCount = sizeof kCloseSignals / sizeof kCloseSignals[0];

// The shortest period a timer gets, as on the SDL platform: 0 would tick without pause.
constexpr std::chrono::milliseconds kMinTimerPeriodMs{10};

// A plain screen with nothing docked on it.
constexpr Rect kScreen{0, 0, 1280, 1024};

// The descriptor the signal handler writes to; -1 while no platform is started.
std::atomic<int> g_signalFd{-1};
// Set after each write to it, so the loop sees a request between two messages with one load
// instead of a read of the descriptor.
std::atomic<bool> g_signalWritten{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "used inside a signal handler");

void OnCloseSignal(int) {
    const int savedErrno = errno;
    const int fd = g_signalFd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const uint64_t one = 1;
        // Can only fail when the counter is full, and then the descriptor is readable anyway.
        [[maybe_unused]] const ssize_t written = write(fd, &one, sizeof one);
        g_signalWritten.store(true, std::memory_order_release);
    }
    errno = savedErrno;
}

// Empties an eventfd; false when nothing was there.
bool Drain(int fd) {
    uint64_t count = 0;
    ssize_t got = 0;
    do {
        got = read(fd, &count, sizeof count);
    } while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(sizeof count);
}

std::string OneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    return text;
}

}  // namespace

// ---- HeadlessBackend -----------------------------------------------------------------------

HeadlessBackend::HeadlessBackend(int signalFd)
    : m_signalFd(signalFd >= 0 ? fcntl(signalFd, F_DUPFD_CLOEXEC, 0) : -1),
      m_wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

HeadlessBackend::~HeadlessBackend() {
    Destroy();
    if (m_wakeFd >= 0) {
        close(m_wakeFd);
    }
    if (m_signalFd >= 0) {
        close(m_signalFd);
    }
}

bool HeadlessBackend::Create(int width, int height) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_open || m_wakeFd < 0) {
        return false;
    }
    m_bounds = Rect{0, 0, std::max(width, 1), std::max(height, 1)};
    m_open = true;
    return true;
}

void HeadlessBackend::Destroy() {
    m_timers.clear();
    std::lock_guard<std::mutex> guard(m_lock);
    m_open = false;
    m_queue.clear();
}

void HeadlessBackend::SetBounds(const Rect& screen, bool) {
    m_bounds = Rect{screen.left, screen.top, screen.left + std::max(screen.Width(), 1),
                    screen.top + std::max(screen.Height(), 1)};
}

Rect HeadlessBackend::GetDesktopRect() const {
    return kScreen;
}

Rect HeadlessBackend::GetWorkArea() const {
    return kScreen;
}

void HeadlessBackend::SetTimer(UINT id, UINT periodMs) {
    const auto period = std::max(std::chrono::milliseconds(periodMs), kMinTimerPeriodMs);
    m_timers[id] = Timer{period, Clock::now() + period};
}

void HeadlessBackend::KillTimer(UINT id) {
    m_timers.erase(id);
}

bool HeadlessBackend::Post(const MSG& msg) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_open || m_queue.size() >= kQueueCapacity) {
        return false;
    }
    m_queue.push_back(msg);
    if (m_sleeping) {
        m_sleeping = false;
        // Under the lock, so the loop never drains before this write and wakes again for it.
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(m_wakeFd, &one, sizeof one);
    }
    return true;
}

bool HeadlessBackend::NearestDue(Clock::time_point& due) const {
    if (m_timers.empty()) {
        return false;
    }
    due = std::min_element(m_timers.begin(), m_timers.end(), [](const auto& a, const auto& b) {
              return a.second.due < b.second.due;
          })->second.due;
    return true;
}

std::chrono::milliseconds HeadlessBackend::NextWaitMs() const {
    Clock::time_point due;
    if (!NearestDue(due)) {
        return std::chrono::milliseconds(-1);
    }
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()),
                    std::chrono::milliseconds(0));
}

bool HeadlessBackend::TakeDue(MSG& out) {
    // Several signals before the loop looks are one request.
    if (m_signalFd >= 0 && g_signalWritten.exchange(false, std::memory_order_acquire) &&
        Drain(m_signalFd)) {
        m_closeDue = true;
    }
    if (m_closeDue) {
        m_closeDue = false;
        out = MSG{WM_CLOSE, 0, 0};
        return true;
    }
    Clock::time_point due;
    if (!NearestDue(due)) {
        return false;
    }
    const Clock::time_point now = Clock::now();
    if (due > now) {
        return false;
    }
    for (auto& [id, timer] : m_timers) {
        if (timer.due != due) {
            continue;
        }
        // Periods a slow loop let pass are not made up for: one tick, then the next period.
        timer.due += timer.period;
        if (timer.due <= now) {
            timer.due = now + timer.period;
        }
        out = MSG{WM_TIMER, id, 0};
        return true;
    }
    return false;
}

bool HeadlessBackend::TakePosted(MSG& out, bool sleepIfEmpty) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_queue.empty()) {
        m_sleeping = sleepIfEmpty;
        return false;
    }
    out = m_queue.front();
    m_queue.pop_front();
    return true;
}

void HeadlessBackend::Sleep() {
    pollfd fds[2] = {{m_wakeFd, POLLIN, 0}, {m_signalFd, POLLIN, 0}};
    const nfds_t count = m_signalFd >= 0 ? 2 : 1;
    Clock::time_point due;
    timespec timeout{};
    const timespec* timeoutPointer = nullptr;
    if (NearestDue(due)) {
        // In nanoseconds, not rounded: the kernel then never returns before the deadline, and
        // an early return would be a wake-up for nothing.
        const auto left = std::max(due - Clock::now(), Clock::duration::zero());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
        timeout.tv_nsec = static_cast<long>(ns % 1000000000);
        timeoutPointer = &timeout;
    }
    // EINTR comes from a signal handled on this thread; what it means is in the descriptors.
    const int ready = ppoll(fds, count, timeoutPointer, nullptr);
    m_wakes.fetch_add(1, std::memory_order_relaxed);
    if (ready > 0 && count == 2 && (fds[1].revents & POLLIN) != 0 && Drain(m_signalFd)) {
        m_closeDue = true;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_sleeping) {
        // A post wrote the descriptor (or is about to be seen in the queue having written it).
        Drain(m_wakeFd);
    }
    m_sleeping = false;
}

void HeadlessBackend::WaitMessage(MSG& out) {
    for (;;) {
        if (TakeDue(out) || TakePosted(out, true)) {
            return;
        }
        Sleep();
    }
}

bool HeadlessBackend::PeekMessage(MSG& out) {
    return TakeDue(out) || TakePosted(out, false);
}

// ---- HeadlessPlatform ----------------------------------------------------------------------

struct HeadlessPlatform::SavedSignals {
    struct sigaction actions[kCloseSignalCount];
};

HeadlessPlatform::HeadlessPlatform() = default;

HeadlessPlatform::~HeadlessPlatform() {
    Stop();
}

bool HeadlessPlatform::Start(std::string& error) {
    if (m_started) {
        return true;
    }
    // The handlers are the process's: one started platform at a time.
    assert(g_signalFd.load() < 0 && "another headless platform is started");
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (sigaction(SIGPIPE, &ignore, nullptr) != 0) {
        error = std::string("cannot ignore SIGPIPE: ") + std::strerror(errno);
        return false;
    }
    m_signalFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_signalFd < 0) {
        error = std::string("cannot make an event descriptor: ") + std::strerror(errno);
        return false;
    }
    g_signalFd.store(m_signalFd);
    m_saved = std::make_unique<SavedSignals>();
    struct sigaction onClose {};
    onClose.sa_handler = OnCloseSignal;
    sigemptyset(&onClose.sa_mask);
    // Other threads' calls go on; the loop's ppoll sees the descriptor.
    onClose.sa_flags = SA_RESTART;
    for (int i = 0; i < kCloseSignalCount; ++i) {
        if (sigaction(kCloseSignals[i], &onClose, &m_saved->actions[i]) != 0) {
            error = std::string("cannot handle ") + strsignal(kCloseSignals[i]) + ": " +
                    std::strerror(errno);
            for (int j = 0; j < i; ++j) {
                sigaction(kCloseSignals[j], &m_saved->actions[j], nullptr);
            }
            g_signalFd.store(-1);
            ::close(m_signalFd);
            m_signalFd = -1;
            m_saved.reset();
            return false;
        }
    }
    m_started = true;
    return true;
}

void HeadlessPlatform::Stop() {
    if (!m_started) {
        return;
    }
    for (int i = 0; i < kCloseSignalCount; ++i) {
        sigaction(kCloseSignals[i], &m_saved->actions[i], nullptr);
    }
    g_signalFd.store(-1);
    close(m_signalFd);
    m_signalFd = -1;
    m_saved.reset();
    m_started = false;
}

std::unique_ptr<IWindowBackend> HeadlessPlatform::CreateWindowBackend() {
    return std::make_unique<HeadlessBackend>(m_signalFd);
}

void HeadlessPlatform::MessageBox(const std::string& text, const std::string& caption) {
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), OneLine(text).c_str());
}

IPlatform& TheHeadlessPlatform() {
    static HeadlessPlatform platform;
    return platform;
}

}  // namespace platform
