// A client's end of the control channel, for tools and tests.

#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/ControlChannel.h"
#include "platform/posix/ControlTransport.h"
#include "platform/posix/UnixAddress.h"
#include "platform/posix/UnixDatagram.h"

namespace platform {
namespace {

// While the simulator's queue is full, a send is tried again after these pauses, doubling.
constexpr auto kFirstFullQueuePause = std::chrono::milliseconds(1);
constexpr auto kLastFullQueuePause = std::chrono::milliseconds(50);
// How often the sender's queue is looked at while the simulator has not read a message.
constexpr auto kFirstUnreadPause = std::chrono::microseconds(50);
constexpr auto kLastUnreadPause = std::chrono::microseconds(2000);

volatile std::sig_atomic_t g_interrupted = 0;
sigset_t g_waitMask;
bool g_catching = false;

void OnInterrupt(int) {
    g_interrupted = 1;
}

std::string Reason() {
    return std::strerror(errno);
}

ControlError Failure(ControlFailure failure, const std::string& message) {
    return ControlError{failure, message};
}

// Why a send to the simulator at path failed for good, from what send returned and errno: full
// when its queue stayed full until the deadline.
ControlError SendFailure(const std::string& path, bool full, ssize_t sent) {
    if (full) {
        return Failure(ControlFailure::kQueueFull,
                       "the simulator at " + path + " takes no more messages (its queue is full)");
    }
    if (sent < 0 && (errno == ECONNREFUSED || errno == ENOENT)) {
        return Failure(ControlFailure::kEnded, "the simulator at " + path + " has ended");
    }
    return Failure(ControlFailure::kUnreachable,
                   "cannot send to the simulator at " + path + ": " +
                       (sent < 0 ? Reason() : std::string("short send")));
}

// ppoll's timeout for the time left, or none when waiting for ever. False once it is over.
bool TimeLeft(bool forever, ControlClient::Deadline deadline, timespec& left) {
    if (forever) {
        return true;
    }
    const auto now = SteadyClock::now();
    if (now >= deadline) {
        return false;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
    left.tv_sec = static_cast<time_t>(ns / 1000000000);
    left.tv_nsec = static_cast<long>(ns % 1000000000);
    return true;
}

// Waits for events on fd with the interrupts let through (CatchInterrupts). kGot with the
// events that came.
ControlClient::Wait WaitReady(int fd, short events, bool forever, ControlClient::Deadline deadline,
                              short& revents, ControlError& error) {
    for (;;) {
        if (ControlClient::Interrupted()) {
            error = Failure(ControlFailure::kInterrupted, "interrupted");
            return ControlClient::Wait::kInterrupted;
        }
        timespec left{};
        if (!TimeLeft(forever, deadline, left)) {
            return ControlClient::Wait::kTimeout;
        }
        pollfd entry{fd, events, 0};
        const int ready =
            ppoll(&entry, 1, forever ? nullptr : &left, g_catching ? &g_waitMask : nullptr);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = Failure(ControlFailure::kLocal, "cannot wait for the simulator: " + Reason());
            return ControlClient::Wait::kFailed;
        }
        if (ready > 0) {
            revents = entry.revents;
            return ControlClient::Wait::kGot;
        }
    }
}

}  // namespace

struct ControlClient::State {
    UnixDatagramSocket socket;
    UniqueFd sender;
    uint64_t handle = 0;
    std::string directory;
    std::vector<uint8_t> buffer;

    // The channel's directory, once it is checked.
    static bool FindChannel(std::string& found, ControlError& error);
    bool WaitUntilRead(Deadline deadline, ControlError& error);
    std::string SimulatorPath() const {
        return directory.empty() ? "" : ServerSocketPath(directory);
    }
};

bool ControlClient::State::FindChannel(std::string& found, ControlError& error) {
    using Directory = DirectoryInspection::State;
    const std::string dir = ControlDirectory();
    if (dir.empty()) {
        error = Failure(ControlFailure::kNoChannel,
                        "XDG_RUNTIME_DIR is not set, so there is no control channel; set it to the "
                        "simulator's runtime directory");
        return false;
    }
    const DirectoryInspection inspection = InspectControlDirectory(dir);
    switch (inspection.state) {
        case Directory::kPrivate:
            found = dir;
            return true;
        case Directory::kMissing:
            error = Failure(ControlFailure::kNotRunning,
                            "no simulator is running: " + dir + " does not exist");
            return false;
        case Directory::kUninspectable:
            errno = inspection.error;
            error = Failure(ControlFailure::kNoChannel, ErrnoText("cannot inspect", dir));
            return false;
        case Directory::kNotADirectory:
        case Directory::kOtherUser:
        case Directory::kOpen:
            break;
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", inspection.mode);
    error = Failure(ControlFailure::kNoChannel,
                    "refusing the control channel " + dir +
                        ": it must be a directory of this user with mode 0700 (it has mode " +
                        mode + "); remove it and start the simulator again");
    return false;
}

bool ControlClient::State::WaitUntilRead(Deadline deadline, ControlError& error) {
    auto pause = std::chrono::duration_cast<std::chrono::microseconds>(kFirstUnreadPause);
    for (;;) {
        int unread = 0;
        if (ioctl(sender.Get(), SIOCOUTQ, &unread) != 0) {
            error = Failure(ControlFailure::kLocal, "cannot see the socket's queue: " + Reason());
            return false;
        }
        if (unread == 0) {
            return true;
        }
        if (SteadyClock::now() >= deadline) {
            error = Failure(ControlFailure::kNotRead,
                            "the simulator at " + SimulatorPath() + " does not read its messages");
            return false;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, kLastUnreadPause);
    }
}

ControlClient::ControlClient() : m_state(std::make_unique<State>()) {}

ControlClient::~ControlClient() {
    Close();
}

bool ControlClient::Connect(ControlError& error) {
    State& s = *m_state;
    if (s.sender.Valid()) {
        error = Failure(ControlFailure::kLocal, "the control client is already connected");
        return false;
    }
    std::string dir;
    if (!State::FindChannel(dir, error)) {
        return false;
    }
    const std::string path = ServerSocketPath(dir);
    sockaddr_un address;
    if (!MakeUnixAddress(path, address)) {
        error = Failure(ControlFailure::kLocal,
                        path + " is too long for a socket address; use a shorter XDG_RUNTIME_DIR");
        return false;
    }
    UniqueFd sender(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!sender.Valid()) {
        error = Failure(ControlFailure::kLocal, "cannot make a socket: " + Reason());
        return false;
    }
    if (connect(sender.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno == ENOENT) {
            error = Failure(ControlFailure::kNotRunning,
                            "no simulator is running: " + path + " does not exist");
        } else if (errno == ECONNREFUSED) {
            error = Failure(ControlFailure::kNotRunning,
                            "no simulator is running: " + path + " was left by one that has ended");
        } else {
            error = Failure(ControlFailure::kUnreachable,
                            "cannot reach the simulator at " + path + ": " + Reason());
        }
        return false;
    }
    s.sender = std::move(sender);
    s.directory = dir;
    return true;
}

bool ControlClient::SendAndWait(uint32_t command, uint64_t argument, Deadline deadline,
                                ControlError& error) {
    State& s = *m_state;
    if (!s.sender.Valid()) {
        error = Failure(ControlFailure::kLocal, "the control client is not connected");
        return false;
    }
    const std::string path = s.SimulatorPath();
    uint8_t bytes[kControlDatagramBytes];
    EncodeControlDatagram(ControlDatagram{command, argument}, bytes);
    auto pause = std::chrono::duration_cast<SteadyClock::duration>(kFirstFullQueuePause);
    for (;;) {
        const ssize_t sent = send(s.sender.Get(), bytes, sizeof bytes, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(sizeof bytes)) {
            break;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        const bool full = sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        // Other clients may fill the queue for a moment: room comes as the simulator reads. A
        // connected datagram socket turns writable when its peer's queue has room.
        if (full && SteadyClock::now() < deadline) {
            short revents = 0;
            const Wait wait =
                WaitReady(s.sender.Get(), POLLOUT, false,
                          std::min(deadline, SteadyClock::now() + pause), revents, error);
            if (wait == Wait::kInterrupted || wait == Wait::kFailed) {
                return false;
            }
            pause = std::min<SteadyClock::duration>(pause * 2, kLastFullQueuePause);
            continue;
        }
        error = SendFailure(path, full, sent);
        return false;
    }
    return s.WaitUntilRead(deadline, error);
}

bool ControlClient::SimulatorEnded() const {
    sockaddr_un address;
    if (m_state->directory.empty() || !MakeUnixAddress(m_state->SimulatorPath(), address)) {
        return false;
    }
    const UniqueFd probe(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Connecting sends nothing; a socket file that nobody holds any more refuses.
    return probe.Valid() &&
           connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
           (errno == ECONNREFUSED || errno == ENOENT);
}

std::string ControlClient::SimulatorPath() const {
    return m_state->SimulatorPath();
}

bool ControlClient::Open(uint64_t handle, ControlError& error) {
    State& s = *m_state;
    if (s.socket.IsOpen()) {
        error = Failure(ControlFailure::kLocal, "the control client is already open");
        return false;
    }
    std::string dir;
    if (!State::FindChannel(dir, error)) {
        return false;
    }
    if (handle == 0) {
        handle = static_cast<uint64_t>(getpid());
    }
    std::string message;
    if (!s.socket.Bind(ClientSocketPath(dir, handle), message)) {
        error = Failure(ControlFailure::kLocal, message);
        return false;
    }
    s.handle = handle;
    s.directory = dir;
    s.buffer.resize(kControlReceiveBufferBytes);
    return true;
}

bool ControlClient::Open(uint64_t handle, std::string& error) {
    ControlError failure;
    if (!Open(handle, failure)) {
        error = failure.message;
        return false;
    }
    return true;
}

void ControlClient::Close() {
    State& s = *m_state;
    s.socket.Close();
    s.sender.Reset();
    s.handle = 0;
    s.directory.clear();
}

uint64_t ControlClient::Handle() const {
    return m_state->handle;
}

// The server sends no reply to a command, so true says nothing about what became of it there.
bool ControlClient::Send(uint32_t command, uint64_t argument) {
    if (!m_state->socket.IsOpen()) {
        return false;
    }
    uint8_t bytes[kControlDatagramBytes];
    EncodeControlDatagram(ControlDatagram{command, argument}, bytes);
    return SendDatagramTo(m_state->socket.Fd(), bytes, sizeof bytes,
                          ServerSocketPath(m_state->directory));
}

bool ControlClient::SendText(const std::string& text, Deadline deadline, ControlError& error) {
    State& s = *m_state;
    if (!s.socket.IsOpen()) {
        error = Failure(ControlFailure::kLocal, "the control client is not open");
        return false;
    }
    if (text.size() > kMaxTextBytes) {
        error =
            Failure(ControlFailure::kLocal,
                    "a command of " + std::to_string(text.size()) + " bytes is longer than the " +
                        std::to_string(kMaxTextBytes) + " the channel carries");
        return false;
    }
    COPYDATASTRUCT record;
    record.dwData = kTextCommandTag;
    record.cbData = static_cast<uint32_t>(text.size());
    record.lpData = text.data();
    std::vector<uint8_t> bytes;
    EncodeCopyDataDatagram(s.handle, record, bytes);
    const std::string path = s.SimulatorPath();
    sockaddr_un address;
    if (!MakeUnixAddress(path, address)) {
        error = Failure(ControlFailure::kLocal, path + " is too long for a socket address");
        return false;
    }
    auto pause = std::chrono::duration_cast<SteadyClock::duration>(kFirstFullQueuePause);
    for (;;) {
        const ssize_t sent =
            sendto(s.socket.Fd(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&address), sizeof address);
        if (sent == static_cast<ssize_t>(bytes.size())) {
            return true;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        const bool full = sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (full && SteadyClock::now() < deadline) {
            // An unconnected socket is not told when room comes: a short pause, doubling.
            std::this_thread::sleep_for(std::min<SteadyClock::duration>(
                pause, std::max<SteadyClock::duration>(deadline - SteadyClock::now(), {})));
            pause = std::min<SteadyClock::duration>(pause * 2, kLastFullQueuePause);
            if (Interrupted()) {
                error = Failure(ControlFailure::kInterrupted, "interrupted");
                return false;
            }
            continue;
        }
        error = SendFailure(path, full, sent);
        return false;
    }
}

ControlClient::Wait ControlClient::Receive(bool forever, Deadline deadline, Received& received,
                                           ControlError& error, uint64_t copyResult) {
    State& s = *m_state;
    received = Received{};
    if (!s.socket.IsOpen()) {
        error = Failure(ControlFailure::kLocal, "the control client is not open");
        return Wait::kFailed;
    }
    const int fd = s.socket.Fd();
    const std::string simulatorPath = s.SimulatorPath();
    for (;;) {
        short revents = 0;
        const Wait wait = WaitReady(fd, POLLIN, forever, deadline, revents, error);
        if (wait != Wait::kGot) {
            return wait;
        }
        if ((revents & POLLIN) == 0) {
            // An error report without data; reading the error clears it.
            int pending = 0;
            socklen_t length = sizeof pending;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length);
            continue;
        }
        ReceivedDatagram datagram;
        const Receipt receipt = ReceiveDatagram(fd, s.buffer.data(), s.buffer.size(), datagram);
        if (receipt == Receipt::kError) {
            error =
                Failure(ControlFailure::kLocal, "cannot receive from the simulator: " + Reason());
            return Wait::kFailed;
        }
        if (receipt != Receipt::kGot || datagram.truncated || !datagram.sameUser) {
            continue;
        }
        received.fromSimulator = datagram.CameFrom(simulatorPath);
        if (ParseControlDatagram(s.buffer.data(), datagram.size, received.control)) {
            received.kind = Received::Kind::kControl;
            return Wait::kGot;
        }
        CopyDataView copy;
        if (ParseCopyDataDatagram(s.buffer.data(), datagram.size, copy)) {
            received.kind = Received::Kind::kCopyData;
            received.sender = copy.sender;
            received.dwData = copy.dwData;
            received.data.assign(reinterpret_cast<const char*>(copy.data), copy.cbData);
            // The exchange's socket is the sender's address; it waits for this alone. The
            // simulator's own socket waits for nothing (a text answer comes from there).
            if (!received.fromSimulator) {
                uint8_t answer[kCopyAnswerBytes];
                EncodeCopyAnswer(copyResult, answer);
                sendto(fd, answer, sizeof answer, MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&datagram.from), datagram.fromLength);
            }
            return Wait::kGot;
        }
        received.fromSimulator = false;
    }
}

ControlClient::Received ControlClient::Receive(int timeoutMs, uint64_t copyResult) {
    const bool forever = timeoutMs < 0;
    const Deadline deadline =
        SteadyClock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
    Received received;
    ControlError ignored;
    Receive(forever, deadline, received, ignored, copyResult);
    return received;
}

void ControlClient::CatchInterrupts() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A reader that goes away (watch | head -1) shows as EPIPE on the next write instead.
    signal(SIGPIPE, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigprocmask(SIG_BLOCK, &blocked, &g_waitMask);
    sigdelset(&g_waitMask, SIGINT);
    sigdelset(&g_waitMask, SIGTERM);
    g_catching = true;
}

bool ControlClient::Interrupted() {
    return g_interrupted != 0;
}

}  // namespace platform
