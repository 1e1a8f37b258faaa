#pragma once
// The per-user single-instance lock and the request of a second start to raise the first.
//
// The lock is flock() on "$XDG_RUNTIME_DIR/<name>.lock" (or /tmp/quibb-<uid>/ when the variable
// is unset); the kernel drops it when its holder dies, so an abandoned lock never blocks. The
// directory must be the user's own and closed to others' writing, and so must the lock file. The
// holder listens on a Unix datagram socket "<name>.sock" beside it; a second start sends one
// datagram there, and only datagrams from the same user are acted on.

#include <functional>
#include <string>
#include <thread>

namespace platform {

class InstanceLock {
  public:
    enum class Result { kAcquired, kHeldByOther, kError };

    InstanceLock() = default;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();  // Release()

    Result Acquire(const std::string& name);
    // Why the last Acquire gave kError, naming the path and the reason.
    const std::string& Error() const { return m_error; }
    // While the lock is held, onRaise runs on a listener thread for each raise request.
    void ListenForRaise(std::function<void()> onRaise);
    // Ends the listener and drops the lock; no effect when not held.
    void Release();
    bool IsHeld() const { return m_fd >= 0; }

    // From a second start: asks the holder of name to raise its window. False if nobody listens.
    static bool SignalHolder(const std::string& name);

    // While the lock is held: a short line about the holder kept in the lock file, for a second
    // start to read ("<pid> headless" or "<pid> window"). False when it cannot be written.
    bool WriteHolderNote(const std::string& note);
    // From a second start: the holder's note, or "" when there is none to read.
    static std::string ReadHolderNote(const std::string& name);
    // The directory the lock is in, as the last Acquire or ReadHolderNote found it.
    static std::string LockDirectoryPath();

  private:
    int m_fd = -1;
    int m_listenFd = -1;
    std::string m_socketPath;
    std::string m_error;
    std::thread m_listener;
};

}  // namespace platform
