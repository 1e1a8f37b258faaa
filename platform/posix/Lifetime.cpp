#include "platform/Lifetime.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace platform {

uint64_t ProcessId() {
    return static_cast<uint64_t>(getpid());
}

bool EndWithParent(std::string& error) {
    const pid_t parent = getppid();
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
        error = std::string("cannot ask to end with the parent process: ") + std::strerror(errno);
        return false;
    }
    // The parent may have gone before the request was made; then nobody sends the signal.
    if (getppid() != parent) {
        kill(getpid(), SIGTERM);
    }
    return true;
}

void EndAfter(double seconds) {
    std::thread([seconds] {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        kill(getpid(), SIGTERM);
    }).detach();
}

bool ParseExitAfter(const std::string& text, double& seconds) {
    if (text.empty() || text.size() > 16 ||
        text.find_first_not_of("0123456789.") != std::string::npos) {
        return false;
    }
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(value) || value <= 0 || value > 86400) {
        return false;
    }
    seconds = value;
    return true;
}

struct EndWatch::State {
    int signalFd = -1;
    int stopFd = -1;
    std::thread thread;
};

EndWatch::EndWatch(double limitSeconds, std::function<void(const char* why)> onEnd)
    : m_state(std::make_unique<State>()) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    m_state->signalFd = signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    m_state->stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    const int signalFd = m_state->signalFd;
    const int stopFd = m_state->stopFd;
    m_state->thread = std::thread([signalFd, stopFd, limitSeconds, onEnd = std::move(onEnd)] {
        using Clock = std::chrono::steady_clock;
        const bool limited = limitSeconds > 0;
        const Clock::time_point deadline =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(limited ? limitSeconds : 0));
        for (;;) {
            int timeoutMs = -1;
            if (limited) {
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                        .count();
                if (left <= 0) {
                    onEnd("the time limit (--exit-after) has passed");
                    return;
                }
                timeoutMs = static_cast<int>(std::min<long long>(left, 1 << 30));
            }
            pollfd fds[2] = {{stopFd, POLLIN, 0}, {signalFd, POLLIN, 0}};
            const int ready = poll(fds, signalFd >= 0 ? 2 : 1, timeoutMs);
            if (ready < 0 && errno != EINTR) {
                return;
            }
            if ((fds[0].revents & POLLIN) != 0) {
                return;
            }
            if (signalFd >= 0 && (fds[1].revents & POLLIN) != 0) {
                signalfd_siginfo info{};
                if (read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                    onEnd(strsignal(static_cast<int>(info.ssi_signo)));
                    return;
                }
            }
        }
    });
}

EndWatch::~EndWatch() {
    if (m_state->stopFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(m_state->stopFd, &one, sizeof one);
    }
    if (m_state->thread.joinable()) {
        m_state->thread.join();
    }
    if (m_state->signalFd >= 0) {
        close(m_state->signalFd);
    }
    if (m_state->stopFd >= 0) {
        close(m_state->stopFd);
    }
}

}  // namespace platform
