#pragma once
// Bounds on a program's life, for test runs that must leave nothing behind: the end of the
// parent process, a time limit, and the termination signals for a program without a platform
// of its own (the demo gateway).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// This process's id.
uint64_t ProcessId();

// Has the kernel send this process SIGTERM when its parent ends (the thread that started it, to
// be exact), and sends it at once when the parent already ended between the program's start and
// this call. False with the reason when the system refuses.
bool EndWithParent(std::string& error);

// Sends this process SIGTERM after the given number of seconds (from a thread of its own, which
// is left to the process's exit). A signal the platform turns into a close, so the program ends
// as its close button or `kill` would end it.
void EndAfter(double seconds);

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread (construct it before any other thread
// starts, so that every thread inherits the mask) and runs onEnd once, on a thread of its own,
// when one of them comes or, with a limit of more than 0 seconds, when the limit has passed.
// The destructor stops the watch without running onEnd.
class EndWatch {
  public:
    EndWatch(double limitSeconds, std::function<void(const char* why)> onEnd);
    ~EndWatch();
    EndWatch(const EndWatch&) = delete;
    EndWatch& operator=(const EndWatch&) = delete;

  private:
    struct State;
    std::unique_ptr<State> m_state;
};

// "--exit-after" seconds: a plain decimal number above 0 and at most a day (86400). False
// otherwise.
bool ParseExitAfter(const std::string& text, double& seconds);

}  // namespace platform
