#include "tools/ctl/Channel.h"

#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "control/ControlCommands.h"
#include "platform/ControlChannel.h"
#include "platform/Messages.h"

namespace ctl {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr char kSimulatorSocketName[] = "simulator";
constexpr std::size_t kCopyAnswerBytes = 8;
// A copy comes within milliseconds; after this long another client has likely taken our place.
constexpr auto kCopyWait = std::chrono::milliseconds(250);
// While the simulator's queue is full, a send is tried again after these pauses, doubling.
constexpr auto kFirstFullQueuePause = std::chrono::milliseconds(1);
constexpr auto kLastFullQueuePause = std::chrono::milliseconds(50);
// How often a watcher looks whether the simulator is still there.
constexpr auto kEndedCheckPeriod = std::chrono::milliseconds(500);
constexpr std::size_t kReceiveBufferBytes =
    platform::kCopyDataHeaderBytes + control::kExportBytes + 64;

volatile std::sig_atomic_t g_interrupted = 0;
sigset_t g_waitMask;
bool g_catching = false;

void OnInterrupt(int) {
    g_interrupted = 1;
}

std::string Reason() {
    return std::strerror(errno);
}

bool MakeAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return false;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

Error NoSimulator(const std::string& message) {
    return Error{Failure::kNoSimulator, message};
}

Error NotAnswering(const std::string& message) {
    return Error{Failure::kNotAnswering, message};
}

Error Local(const std::string& message) {
    return Error{Failure::kLocal, message};
}

const char kStartHint[] =
    "start quibb-mini, or set XDG_RUNTIME_DIR to the one the simulator runs with";
const char kStoppedHint[] = "is it stopped (kill -CONT) or hung?";

void PutU64(uint8_t* out, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// ppoll's timeout for the time left, or none when waiting forever.
bool TimeLeft(bool forever, Deadline deadline, timespec& left) {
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

}  // namespace

void CatchInterrupts() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A reader that goes away (watch | head -1) shows as EPIPE on the next write instead.
    signal(SIGPIPE, SIG_IGN);
    // Blocked outside the waits, so a signal cannot slip in between a check and a wait.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    sigprocmask(SIG_BLOCK, &blocked, &g_waitMask);
    sigdelset(&g_waitMask, SIGINT);
    sigdelset(&g_waitMask, SIGTERM);
    g_catching = true;
}

bool Interrupted() {
    return g_interrupted != 0;
}

Channel::~Channel() {
    if (m_sender >= 0) {
        close(m_sender);
    }
    if (m_receiver >= 0) {
        close(m_receiver);
        struct stat info {};
        // Only our own socket file: a successor with the same name stays.
        if (lstat(m_boundPath.c_str(), &info) == 0 && info.st_ino == m_boundInode) {
            unlink(m_boundPath.c_str());
        }
    }
}

bool Channel::Connect(Error& error) {
    m_directory = platform::ControlDirectory();
    if (m_directory.empty()) {
        error = NoSimulator(
            "XDG_RUNTIME_DIR is not set, so there is no control channel; set it to the "
            "simulator's runtime directory");
        return false;
    }
    struct stat info {};
    if (lstat(m_directory.c_str(), &info) != 0) {
        error = errno == ENOENT ? NoSimulator("no simulator is running: " + m_directory +
                                              " does not exist; " + kStartHint)
                                : NoSimulator("cannot inspect " + m_directory + ": " + Reason());
        return false;
    }
    // Someone else who could write there could stand in for the simulator.
    if (!S_ISDIR(info.st_mode) || info.st_uid != getuid() || (info.st_mode & 0077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        error = NoSimulator("refusing the control channel " + m_directory +
                            ": it must be a directory of this user with mode 0700 (it has mode " +
                            mode + "); remove it and start the simulator again");
        return false;
    }
    m_simulatorPath = m_directory + "/" + kSimulatorSocketName;
    sockaddr_un address;
    if (!MakeAddress(m_simulatorPath, address)) {
        error = Local(m_simulatorPath +
                      " is too long for a socket address; use a shorter "
                      "XDG_RUNTIME_DIR");
        return false;
    }
    m_sender = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_sender < 0) {
        error = Local("cannot make a socket: " + Reason());
        return false;
    }
    if (connect(m_sender, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno == ENOENT) {
            error = NoSimulator("no simulator is running: " + m_simulatorPath +
                                " does not exist; " + kStartHint);
        } else if (errno == ECONNREFUSED) {
            error = NoSimulator("no simulator is running: " + m_simulatorPath +
                                " was left by one that has ended; " + kStartHint);
        } else {
            error =
                NoSimulator("cannot reach the simulator at " + m_simulatorPath + ": " + Reason());
        }
        return false;
    }
    return true;
}

bool Channel::WaitUntilRead(Deadline deadline, Error& error) {
    // A datagram stays charged to the sending socket until the receiver has read it.
    auto pause = std::chrono::microseconds(50);
    for (;;) {
        int unread = 0;
        if (ioctl(m_sender, SIOCOUTQ, &unread) != 0) {
            error = Local("cannot see the socket's queue: " + Reason());
            return false;
        }
        if (unread == 0) {
            return true;
        }
        if (SteadyClock::now() >= deadline) {
            error = NotAnswering("the simulator at " + m_simulatorPath +
                                 " does not read its messages; " + kStoppedHint);
            return false;
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::microseconds(2000));
    }
}

bool Channel::Send(uint32_t command, uint64_t argument, Deadline deadline, Error& error) {
    uint8_t bytes[platform::kControlDatagramBytes];
    platform::EncodeControlDatagram(platform::ControlDatagram{command, argument}, bytes);
    auto pause = kFirstFullQueuePause;
    for (;;) {
        const ssize_t sent = send(m_sender, bytes, sizeof bytes, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(sizeof bytes)) {
            break;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        const bool full = sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        // Other clients may fill the queue for a moment: room comes as the simulator reads.
        if (full && SteadyClock::now() < deadline) {
            if (!WaitForRoom(std::min(deadline, SteadyClock::now() + pause), error)) {
                return false;
            }
            pause = std::min(pause * 2, kLastFullQueuePause);
            continue;
        }
        if (full) {
            error = NotAnswering("the simulator at " + m_simulatorPath +
                                 " takes no more messages (its queue is full); " + kStoppedHint);
        } else if (sent < 0 && (errno == ECONNREFUSED || errno == ENOENT)) {
            error = NoSimulator("the simulator at " + m_simulatorPath + " has ended");
        } else {
            error = NoSimulator("cannot send to the simulator at " + m_simulatorPath + ": " +
                                (sent < 0 ? Reason() : std::string("short send")));
        }
        return false;
    }
    return WaitUntilRead(deadline, error);
}

bool Channel::WaitForRoom(Deadline until, Error& error) {
    timespec left{};
    if (!TimeLeft(false, until, left)) {
        return true;
    }
    // A connected datagram socket turns writable when its peer's queue has room.
    pollfd entry{m_sender, POLLOUT, 0};
    if (ppoll(&entry, 1, &left, g_catching ? &g_waitMask : nullptr) < 0 && errno != EINTR) {
        error = Local("cannot wait for the simulator: " + Reason());
        return false;
    }
    if (Interrupted()) {
        error = Local("interrupted");
        return false;
    }
    return true;
}

bool Channel::SimulatorEnded() const {
    sockaddr_un address;
    if (!MakeAddress(m_simulatorPath, address)) {
        return false;
    }
    const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    // Connecting sends nothing; a socket file that nobody holds any more refuses.
    const bool ended =
        connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        (errno == ECONNREFUSED || errno == ENOENT);
    close(probe);
    return ended;
}

bool Channel::Bind(Error& error) {
    if (m_receiver >= 0) {
        return true;
    }
    const std::string path = m_directory + "/client-" + std::to_string(getpid());
    sockaddr_un address;
    if (!MakeAddress(path, address)) {
        error = Local(path + " is too long for a socket address; use a shorter XDG_RUNTIME_DIR");
        return false;
    }
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = Local("cannot make a socket: " + Reason());
        return false;
    }
    // The credentials of each sender come along, so that only this user's datagrams count.
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        error = Local("cannot ask for senders' credentials: " + Reason());
        close(fd);
        return false;
    }
    // A file of this name is left by an earlier process with our id that has ended.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = Local("cannot bind " + path + ": " + Reason());
        close(fd);
        return false;
    }
    struct stat info {};
    lstat(path.c_str(), &info);
    m_receiver = fd;
    m_boundPath = path;
    m_boundInode = info.st_ino;
    return true;
}

Channel::Wait Channel::Receive(bool forever, Deadline deadline, Incoming& incoming, Error& error) {
    incoming.bytes.resize(kReceiveBufferBytes);
    for (;;) {
        if (Interrupted()) {
            return Wait::kInterrupted;
        }
        timespec left{};
        if (!TimeLeft(forever, deadline, left)) {
            return Wait::kTimeout;
        }
        pollfd entry{m_receiver, POLLIN, 0};
        const int ready =
            ppoll(&entry, 1, forever ? nullptr : &left, g_catching ? &g_waitMask : nullptr);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = Local("cannot wait for the simulator: " + Reason());
            return Wait::kFailed;
        }
        if (ready == 0 || (entry.revents & POLLIN) == 0) {
            continue;
        }
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        sockaddr_un from{};
        iovec io{incoming.bytes.data(), incoming.bytes.size()};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t got = recvmsg(m_receiver, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) {
                continue;
            }
            error = Local("cannot receive from the simulator: " + Reason());
            return Wait::kFailed;
        }
        // A truncated datagram or one with descriptors attached is nothing the simulator sends.
        if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
            continue;
        }
        bool sameUser = false;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_CREDENTIALS &&
                header->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                ucred sender;
                std::memcpy(&sender, CMSG_DATA(header), sizeof sender);
                sameUser = sender.uid == getuid();
            }
        }
        if (!sameUser) {
            continue;
        }
        incoming.bytes.resize(static_cast<std::size_t>(got));
        const std::size_t pathOffset = offsetof(sockaddr_un, sun_path);
        incoming.fromPath.clear();
        if (message.msg_namelen > pathOffset && from.sun_path[0] != '\0') {
            incoming.fromPath.assign(
                from.sun_path,
                strnlen(from.sun_path, std::min<std::size_t>(message.msg_namelen - pathOffset,
                                                             sizeof from.sun_path)));
        }
        platform::CopyDataView copy;
        if (platform::ParseCopyDataDatagram(incoming.bytes.data(), incoming.bytes.size(), copy)) {
            // The simulator waits for this answer; 0 or none would make it forget us.
            uint8_t answer[kCopyAnswerBytes];
            PutU64(answer, 1);
            sendto(m_receiver, answer, sizeof answer, MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&from), message.msg_namelen);
        }
        return Wait::kGot;
    }
}

bool Channel::Register(Deadline deadline, uint64_t& simulatorHandle, Error& error) {
    const uint64_t ownHandle = static_cast<uint64_t>(getpid());
    if (!Bind(error) || !Send(control::ControlRegister, ownHandle, deadline, error)) {
        return false;
    }
    for (;;) {
        Incoming incoming;
        switch (Receive(false, deadline, incoming, error)) {
            case Wait::kGot:
                break;
            case Wait::kTimeout:
                error = NotAnswering("the simulator at " + m_simulatorPath +
                                     " did not acknowledge the registration; " + kStoppedHint);
                return false;
            case Wait::kInterrupted:
                error = Local("interrupted");
                return false;
            case Wait::kFailed:
                return false;
        }
        platform::ControlDatagram reply;
        if (incoming.fromPath == m_simulatorPath &&
            platform::ParseControlDatagram(incoming.bytes.data(), incoming.bytes.size(), reply) &&
            reply.command == control::ControlAcknowledge) {
            simulatorHandle = reply.argument;
            return true;
        }
    }
}

bool Channel::FetchDisplay(Deadline deadline, std::vector<uint8_t>& framebuffer, Error& error) {
    // The copy goes to whichever client is registered, and another may register between our
    // registration and our request: then the copy does not come, and we try again.
    for (;;) {
        const Deadline attemptDeadline = std::min(deadline, SteadyClock::now() + kCopyWait);
        uint64_t simulatorHandle = 0;
        if (!Register(deadline, simulatorHandle, error) ||
            !Send(control::ControlSendDisplay, 0, deadline, error)) {
            return false;
        }
        for (;;) {
            Incoming incoming;
            const Wait wait = Receive(false, attemptDeadline, incoming, error);
            if (wait == Wait::kInterrupted) {
                error = Local("interrupted");
                return false;
            }
            if (wait == Wait::kFailed) {
                return false;
            }
            if (wait == Wait::kTimeout) {
                break;
            }
            platform::CopyDataView copy;
            if (platform::ParseCopyDataDatagram(incoming.bytes.data(), incoming.bytes.size(),
                                                copy) &&
                copy.dwData == control::kExportTag && copy.cbData == control::kExportBytes) {
                framebuffer.assign(copy.data, copy.data + copy.cbData);
                return true;
            }
        }
        if (SteadyClock::now() >= deadline) {
            error = NotAnswering("no screen came from the simulator at " + m_simulatorPath + "; " +
                                 kStoppedHint);
            return false;
        }
    }
}

Channel::Wait Channel::NextKeyMask(bool forever, Deadline deadline, uint64_t& mask, Error& error) {
    for (;;) {
        // A simulator that ends sends no word: it is looked for between short waits.
        const Deadline slice = SteadyClock::now() + kEndedCheckPeriod;
        Incoming incoming;
        const Wait wait =
            Receive(false, forever ? slice : std::min(deadline, slice), incoming, error);
        if (wait == Wait::kTimeout && (forever || SteadyClock::now() < deadline)) {
            if (SimulatorEnded()) {
                error = NoSimulator("the simulator at " + m_simulatorPath + " has ended");
                return Wait::kFailed;
            }
            continue;
        }
        if (wait != Wait::kGot) {
            return wait;
        }
        platform::ControlDatagram message;
        if (incoming.fromPath == m_simulatorPath &&
            platform::ParseControlDatagram(incoming.bytes.data(), incoming.bytes.size(), message) &&
            message.command == control::ControlKeyMask) {
            mask = message.argument;
            return Wait::kGot;
        }
    }
}

}  // namespace ctl
