/*
 * Owns Unix datagram sockets bound to paths, and sends and receives single datagrams without
 * blocking; waiting is left to WaitForEvents. Bind asks the kernel for sender credentials, which
 * ReceiveDatagram turns into sameUser, while CameFrom compares the sender's address with an
 * expected path. Bind also records the identity of the socket file it made, so that Close removes
 * that file and not a successor at the same path.
 */
#include "platform/posix/UnixDatagram.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/posix/UnixAddress.h"

namespace platform {
namespace {

// Descriptors a sender may push at us; they are closed at once.
constexpr std::size_t kMaxPassedFds = 16;

// Whether a socket is bound at address now: one left behind by a dead process refuses.
bool SomeoneBound(const sockaddr_un& address) {
    // Connecting a datagram socket sends nothing, so the probe goes unnoticed by a live owner.
    const UniqueFd probe(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    return probe.Valid() &&
           connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Milliseconds to the deadline for poll(), never negative.
int RemainingMs(SteadyClock::time_point deadline) {
    // With 10.4 ms left the cast gives 10 and the result is 11.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    // Rounding down would wake a millisecond early and poll once more with 0.
    return left.count() <= 0 ? 0 : static_cast<int>(left.count()) + 1;
}

}  // namespace

std::string ErrnoText(const char* what, const std::string& path) {
    // Reads errno, so it must run before any other call that could change it.
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// ---- UniqueFd -------------------------------------------------------------------------------

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        // Release leaves other at -1 before Reset closes our old descriptor, so one descriptor
        // never has two owners.
        Reset(other.Release());
    }
    return *this;
}

int UniqueFd::Release() {
    return std::exchange(m_fd, -1);
}

void UniqueFd::Reset(int fd) {
    if (m_fd >= 0) {
        close(m_fd);
    }
    m_fd = fd;
}

// ---- UnixDatagramSocket ---------------------------------------------------------------------

UnixDatagramSocket::UnixDatagramSocket(UnixDatagramSocket&& other) noexcept {
    Swap(other);
}

UnixDatagramSocket& UnixDatagramSocket::operator=(UnixDatagramSocket&& other) noexcept {
    // Without this test a self-move would close the socket it was meant to keep. Closing before
    // the swap means that other receives an empty state and not our old socket.
    if (this != &other) {
        Close();
        Swap(other);
    }
    return *this;
}

void UnixDatagramSocket::Swap(UnixDatagramSocket& other) noexcept {
    std::swap(m_fd, other.m_fd);
    m_path.swap(other.m_path);
    // Device and inode must travel with the path, because Close compares them with the file found
    // there.
    std::swap(m_device, other.m_device);
    std::swap(m_inode, other.m_inode);
}

bool UnixDatagramSocket::Bind(const std::string& path, std::string& error) {
    if (IsOpen()) {
        error = "a socket is already bound at " + m_path;
        return false;
    }
    sockaddr_un address;
    if (!MakeUnixAddress(path, address)) {
        error = path + " is too long for a socket address";
        return false;
    }
    // Held locally until every step has worked: an early return closes it and leaves the object
    // unbound, ready for another try.
    UniqueFd fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) {
        error = ErrnoText("cannot make a socket for", path);
        return false;
    }
    const int on = 1;
    // Set before bind, so that even the first datagram to arrive carries credentials.
    if (setsockopt(fd.Get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        error = ErrnoText("cannot ask for credentials on", path);
        return false;
    }
    if (SomeoneBound(address)) {
        error = path + " is in use by another running program";
        return false;
    }
    // What is left at the path now has no answering owner, and bind would fail on an existing
    // file. The result is not tested because bind reports a file that could not be removed.
    unlink(path.c_str());
    if (bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = ErrnoText("cannot bind", path);
        return false;
    }
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) {
        // The message is built before unlink, which could overwrite errno.
        error = ErrnoText("cannot inspect", path);
        unlink(path.c_str());
        return false;
    }
    m_fd = std::move(fd);
    m_path = path;
    m_device = info.st_dev;
    m_inode = info.st_ino;
    return true;
}

void UnixDatagramSocket::Close() {
    m_fd.Reset();
    // An empty path means nothing is bound, which makes a repeated Close harmless.
    if (m_path.empty()) {
        return;
    }
    struct stat info {};
    // If another program has since replaced the file, the device or inode differs and its socket
    // file stays.
    if (lstat(m_path.c_str(), &info) == 0 && info.st_dev == m_device && info.st_ino == m_inode) {
        unlink(m_path.c_str());
    }
    m_path.clear();
}

// ---- Receiving, sending, waiting ------------------------------------------------------------

bool ReceivedDatagram::CameFrom(const std::string& path) const {
    const std::size_t pathOffset = offsetof(sockaddr_un, sun_path);
    // A sender that never bound its socket has no path, and its address ends before sun_path.
    if (fromLength <= pathOffset || from.sun_family != AF_UNIX) {
        return false;
    }
    const std::size_t stored = fromLength - pathOffset;
    // The stored length may include the terminating zero: for "/run/a" stored is 7 and named is 6.
    // The limit to the array's size keeps strnlen inside it when no zero is present.
    const std::size_t named = strnlen(from.sun_path, std::min(stored, sizeof from.sun_path));
    return named == path.size() && std::memcmp(from.sun_path, path.data(), named) == 0;
}

Receipt ReceiveDatagram(int fd, uint8_t* buffer, std::size_t capacity, ReceivedDatagram& out) {
    alignas(
        cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * kMaxPassedFds)];
    iovec io{buffer, capacity};
    msghdr message{};
    message.msg_name = &out.from;
    message.msg_namelen = sizeof out.from;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // On input, MSG_TRUNC makes recvmsg return the datagram's full length: 5000 bytes sent into a
    // buffer of 4096 give a size of 5000 with only 4096 stored. Callers must therefore look at
    // truncated before reading size bytes.
    const ssize_t got = recvmsg(fd, &message, MSG_TRUNC | MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got < 0) {
        return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ? Receipt::kAgain
                                                                         : Receipt::kError;
    }
    out.size = static_cast<std::size_t>(got);
    out.fromLength = message.msg_namelen;
    out.truncated = out.size > capacity || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
    // Stays false unless credentials are found below, so a datagram without them does not pass as
    // the user's own.
    out.sameUser = false;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET) {
            continue;
        }
        if (header->cmsg_type == SCM_CREDENTIALS && header->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred sender;
            // Copied out because the control data is a plain byte buffer, not a ucred object.
            std::memcpy(&sender, CMSG_DATA(header), sizeof sender);
            out.sameUser = sender.uid == getuid();
        } else if (header->cmsg_type == SCM_RIGHTS) {
            // cmsg_len counts the header as well; without it, two descriptors leave 8 bytes, and 8
            // / sizeof(int) is 2.
            const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int passed;
                std::memcpy(&passed, CMSG_DATA(header) + i * sizeof(int), sizeof passed);
                // The kernel has already opened these in our process, so each one left open would
                // use up a slot of the descriptor limit.
                close(passed);
            }
        }
    }
    return Receipt::kGot;
}

bool SendDatagramTo(int fd, const uint8_t* bytes, std::size_t size, const std::string& path) {
    sockaddr_un address;
    if (!MakeUnixAddress(path, address)) {
        return false;
    }
    for (;;) {
        // A full queue at the receiver, or nobody bound at the path, gives false at once; the
        // datagram is not kept for later.
        const ssize_t sent = sendto(fd, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL,
                                    reinterpret_cast<const sockaddr*>(&address), sizeof address);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        return sent == static_cast<ssize_t>(size);
    }
}

// Returns the events seen, which can include POLLERR or POLLHUP unasked, 0 once the deadline has
// passed, or -1 when poll fails. With forever set the deadline is ignored.
int WaitForEvents(int fd, short events, bool forever, SteadyClock::time_point deadline) {
    for (;;) {
        // The one place where time runs out: a poll that ends empty comes round to this test, and
        // a deadline already past returns 0 without looking at fd.
        if (!forever && SteadyClock::now() >= deadline) {
            return 0;
        }
        pollfd entry{fd, events, 0};
        const int ready = poll(&entry, 1, forever ? -1 : RemainingMs(deadline));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (ready > 0) {
            return entry.revents;
        }
    }
}

}  // namespace platform
