#include "platform/Socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace platform {
namespace {

// address is already in network byte order and is stored as it is; only the port is converted.
sockaddr_in MakeAddress(uint32_t address, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = address;
    return addr;
}

uint64_t NowMs() {
    // The monotonic clock keeps timeouts right when the wall clock is set.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// Milliseconds left of timeoutMs since startMs; negative timeouts stay "no limit".
int RemainingMs(int32_t timeoutMs, uint64_t startMs) {
    if (timeoutMs < 0) {
        return -1;
    }
    const uint64_t spent = NowMs() - startMs;
    // The comparison must come first, as the subtraction is unsigned and would wrap. With a
    // timeout of 500, 120 ms spent leaves 380; 600 ms spent gives 0, which makes poll look once
    // without blocking.
    return spent >= static_cast<uint64_t>(timeoutMs) ? 0 : static_cast<int>(timeoutMs - spent);
}

// Waits until fd shows one of events, wakeFd becomes readable or kickFd (when not -1) does.
// Returns fd's events, 0 after the timeout or a kick (which it consumes), -1 when woken or on
// an error.
int WaitFor(int fd, short events, int wakeFd, int32_t timeoutMs, int kickFd = -1) {
    // Taken once, so that a wait restarted after a signal gets only the time that is left.
    const uint64_t startMs = NowMs();
    for (;;) {
        // poll passes over a negative descriptor.
        pollfd fds[3] = {{fd, events, 0}, {wakeFd, POLLIN, 0}, {kickFd, POLLIN, 0}};
        const int ready = poll(fds, 3, RemainingMs(timeoutMs, startMs));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        // Tested before the socket's own events, so a shutdown wins over data that is ready. The
        // counter is left unread to release further waits as well.
        if (fds[1].revents != 0) {
            return -1;
        }
        if (fds[2].revents != 0) {
            // Reading resets the counter to zero, so several kicks before this point count as one.
            // Socket events that came at the same time are still returned below.
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = read(kickFd, &count, sizeof count);
        }
        return fds[0].revents;
    }
}

void Wake(int wakeFd) {
    const uint64_t one = 1;
    // The counter only ever needs to be non-zero; a full counter is just as good.
    [[maybe_unused]] const ssize_t written = write(wakeFd, &one, sizeof one);
}

bool SetNonBlocking(int fd, bool on) {
    // The current flags are read first so that only O_NONBLOCK changes.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        return false;
    }
    return fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

}  // namespace

uint32_t ParseIPv4Address(const char* text) {
    // Text that inet_addr cannot parse gives INADDR_NONE, the same value as 255.255.255.255. It
    // also takes short forms such as "127.1"; ParseDottedIPv4 is the strict reader with a separate
    // failure result.
    return inet_addr(text);
}

uint32_t IPv4Address(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    // For 127, 0, 0, 1 the shifts build 0x7F000001, and htonl puts the 127 first in memory
    // whatever the host's byte order.
    return htonl((uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | uint32_t{d});
}

bool ParsePort(const std::string& text, uint16_t& port) {
    if (text.empty() || text.size() > 5 || text[0] == '0' ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value < 1 || value > 65535) {
        return false;
    }
    port = static_cast<uint16_t>(value);
    return true;
}

bool ParseDottedIPv4(const std::string& text, uint32_t& address) {
    std::array<uint8_t, 4> parts{};
    std::size_t count = 0;
    std::size_t at = 0;
    // The bound includes text.size() so that a trailing dot yields one more, empty part: "1.2.3."
    // comes back with at == 6 and is refused. Empty text is refused the same way.
    while (at <= text.size()) {
        const std::size_t dot = std::min(text.find('.', at), text.size());
        const std::string part = text.substr(at, dot - at);
        // The count is tested before anything is stored, which stops "1.2.3.4.5" at its fifth
        // part. Leading zeros are refused because "010" is read as octal by some parsers,
        // inet_addr among them.
        if (count == parts.size() || part.empty() || part.size() > 3 ||
            part.find_first_not_of("0123456789") != std::string::npos ||
            (part.size() > 1 && part[0] == '0') || std::atoi(part.c_str()) > 255) {
            return false;
        }
        parts[count++] = static_cast<uint8_t>(std::atoi(part.c_str()));
        at = dot + 1;
    }
    if (count != parts.size()) {
        return false;
    }
    address = IPv4Address(parts[0], parts[1], parts[2], parts[3]);
    return true;
}

EndpointProblem ParseEndpoint(const std::string& text, EndpointUse use, uint32_t& address,
                              uint16_t& port) {
    // Two colons or a bracket can only be IPv6 ("::1", "[::1]:2502"); say so rather than
    // quoting the first character as a bad IPv4 address.
    if (text.find('[') != std::string::npos || std::count(text.begin(), text.end(), ':') > 1) {
        return EndpointProblem::kIPv6;
    }
    const std::size_t colon = text.find(':');
    uint32_t parsedAddress = 0;
    if (!ParseDottedIPv4(text.substr(0, colon), parsedAddress)) {
        return EndpointProblem::kNotAnAddress;
    }
    uint16_t parsedPort = port;
    if (colon != std::string::npos) {
        const std::string portText = text.substr(colon + 1);
        // A listener may leave the port to the system: ":0" takes a free one.
        if (use == EndpointUse::kListen && portText == "0") {
            parsedPort = 0;
        } else if (!ParsePort(portText, parsedPort)) {
            return EndpointProblem::kNotAPort;
        }
    }
    const uint32_t hostOrder = ntohl(parsedAddress);
    const bool broadcast = hostOrder == 0xFFFFFFFFu;
    const bool multicast = (hostOrder >> 28) == 0xE;
    const bool unspecified = hostOrder == 0;
    if (broadcast || multicast || (use == EndpointUse::kDial && unspecified)) {
        return EndpointProblem::kNotAHost;
    }
    address = parsedAddress;
    port = parsedPort;
    return EndpointProblem::kNone;
}

std::string QuoteForError(const std::string& text) {
    if (text.size() <= kQuoteLimit) {
        return text;
    }
    return text.substr(0, kQuoteLimit) + "...";
}

// --- TcpSocket ---

TcpSocket::TcpSocket(int fd, int wakeFd, int kickFd)
    : m_fd(fd), m_wakeFd(wakeFd), m_kickFd(kickFd) {}

// Takes ownership of fd at once: when an eventfd cannot be made, fd is closed too. A negative fd
// gives null, which lets Create pass on the result of socket() untested.
std::shared_ptr<TcpSocket> TcpSocket::Adopt(int fd) {
    if (fd < 0) {
        return nullptr;
    }
    const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Staying at -1 when the first eventfd failed lets the single test below cover both.
    const int kickFd = wakeFd < 0 ? -1 : eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (kickFd < 0) {
        if (wakeFd >= 0) {
            close(wakeFd);
        }
        close(fd);
        return nullptr;
    }
    return std::shared_ptr<TcpSocket>(new TcpSocket(fd, wakeFd, kickFd));
}

std::shared_ptr<TcpSocket> TcpSocket::Create() {
    return Adopt(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
}

TcpSocket::~TcpSocket() {
    // Descriptors are closed here and not in Shutdown, so a call still running on another thread
    // that shares this object does not end up on a number the system has given out again.
    close(m_fd);
    close(m_wakeFd);
    close(m_kickFd);
}

int32_t TcpSocket::Connect(uint32_t address, uint16_t port, int32_t timeoutMs) {
    if (IsShutDown() || !SetNonBlocking(m_fd, true)) {
        return -1;
    }
    // Non-blocking, so that a wait for a peer that never answers can be woken by Shutdown.
    const sockaddr_in addr = MakeAddress(address, port);
    if (connect(m_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // An interrupted connect goes on in the background, so it is waited for just like
        // EINPROGRESS and not called again.
        if (errno != EINPROGRESS && errno != EINTR) {
            return -1;
        }
        const int events = WaitFor(m_fd, POLLOUT, m_wakeFd, timeoutMs);
        if (events <= 0) {
            return -1;
        }
        // Becoming writable only says that the attempt has ended; SO_ERROR says whether it
        // succeeded.
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            return -1;
        }
    }
    // Back to blocking mode, which Receive and SendAll count on: they would take EAGAIN for a
    // failure.
    if (IsShutDown() || !SetNonBlocking(m_fd, false)) {
        return -1;
    }
    return 0;
}

bool TcpSocket::SendAll(const void* data, std::size_t count) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (count > 0) {
        if (IsShutDown()) {
            return false;
        }
        // send may take only a part: of 1000 bytes it may accept 600, and the loop goes on with
        // the other 400. MSG_NOSIGNAL turns a vanished peer into an error where SIGPIPE could end
        // the process. After a false return some bytes may already be on their way.
        const ssize_t sent = send(m_fd, bytes, count, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += sent;
        count -= static_cast<std::size_t>(sent);
    }
    return true;
}

int32_t TcpSocket::Receive(void* buffer, std::size_t count) {
    for (;;) {
        if (IsShutDown()) {
            // The same result as the peer's orderly close, so a reading loop ends alike in both
            // cases.
            return 0;
        }
        const ssize_t got = recv(m_fd, buffer, count, 0);
        if (got >= 0) {
            return static_cast<int32_t>(got);
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

bool TcpSocket::WaitReadable(int32_t timeoutMs) {
    // A wake or an error (-1) counts as readable too, so that the caller goes on to Receive and
    // learns of it there. Only a timeout gives false.
    return WaitFor(m_fd, POLLIN, m_wakeFd, timeoutMs) != 0;
}

// Returns how many bytes the kernel took, which may end inside a part: with parts of 8 and 100
// bytes, 50 means the first part and 42 bytes of the second. 0 means there is no room now or
// nothing to send. At most four non-empty parts go out in one call, so the caller must continue
// from the returned count.
int64_t TcpSocket::SendNow(const ConstBuffer* parts, std::size_t partCount) {
    constexpr std::size_t kMaxParts = 4;
    iovec vectors[kMaxParts];
    std::size_t used = 0;
    for (std::size_t i = 0; i < partCount && used < kMaxParts; ++i) {
        if (parts[i].size > 0) {
            vectors[used++] = iovec{const_cast<void*>(parts[i].data), parts[i].size};
        }
    }
    if (used == 0) {
        return 0;
    }
    msghdr message{};
    message.msg_iov = vectors;
    message.msg_iovlen = used;
    for (;;) {
        if (IsShutDown()) {
            return -1;
        }
        const ssize_t sent = sendmsg(m_fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            return sent;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

int32_t TcpSocket::ReceiveNow(void* buffer, std::size_t count) {
    for (;;) {
        if (IsShutDown()) {
            return 0;
        }
        const ssize_t got = recv(m_fd, buffer, count, MSG_DONTWAIT);
        if (got >= 0) {
            return static_cast<int32_t>(got);
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Kept apart from 0, which means the end of the stream or a shutdown.
            return kNothingYet;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

int TcpSocket::WaitIo(bool wantWrite, int32_t timeoutMs, bool wantRead) {
    if (IsShutDown()) {
        return -1;
    }
    const short events = static_cast<short>((wantRead ? POLLIN : 0) | (wantWrite ? POLLOUT : 0));
    // poll reports an error or hang-up even for no events, so the socket is left out then.
    const int revents = WaitFor(events == 0 ? -1 : m_fd, events, m_wakeFd, timeoutMs, m_kickFd);
    if (revents < 0) {
        return -1;
    }
    int bits = 0;
    // An error or hang-up shows as readable: the receive that follows reports it.
    if ((revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        bits |= kIoReadable;
    }
    if ((revents & POLLOUT) != 0) {
        bits |= kIoWritable;
    }
    return bits;
}

void TcpSocket::Kick() {
    // A kick sent while nobody waits stays in the counter and ends the next WaitIo at once, so it
    // is not lost between two waits.
    Wake(m_kickFd);
}

bool TcpSocket::LocalEndpoint(uint32_t& address, uint16_t& port) const {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET) {
        return false;
    }
    address = local.sin_addr.s_addr;
    port = ntohs(local.sin_port);
    return true;
}

void TcpSocket::Shutdown() {
    // The flag goes up before the waking, so a thread that is released and loops round already
    // finds it set.
    m_shutDown.store(true, std::memory_order_release);
    Wake(m_wakeFd);
    // Ends a recv or send that is blocked right now; the flag catches the calls that follow.
    shutdown(m_fd, SHUT_RDWR);
}

void TcpSocket::Reset() {
    const linger abort{1, 0};
    // Best effort: a failure leaves the descriptor to be closed as it is, which still ends it.
    static_cast<void>(setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort));
    // Disconnecting sends the reset now, although other threads may still hold the descriptor;
    // should it fail, closing with SO_LINGER 0 sends it. shutdown would send a FIN first.
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    static_cast<void>(connect(m_fd, &unspecified, sizeof unspecified));
    m_shutDown.store(true, std::memory_order_release);
    Wake(m_wakeFd);
}

// --- TcpListener ---

TcpListener::TcpListener(int fd, int wakeFd) : m_fd(fd), m_wakeFd(wakeFd) {}

std::unique_ptr<TcpListener> TcpListener::Listen(uint32_t address, uint16_t port, int32_t backlog) {
    // Non-blocking, so that accept4 cannot hang when a connection reported by poll is gone by
    // then; Accept goes back to waiting.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) {
        return nullptr;
    }
    const int on = 1;
    // Lets a restarted program bind its port while connections of the earlier run linger in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in addr = MakeAddress(address, port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, backlog) != 0) {
        close(fd);
        return nullptr;
    }
    const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        close(fd);
        return nullptr;
    }
    return std::unique_ptr<TcpListener>(new TcpListener(fd, wakeFd));
}

TcpListener::~TcpListener() {
    close(m_fd);
    close(m_wakeFd);
}

std::shared_ptr<TcpSocket> TcpListener::Accept(int32_t timeoutMs) {
    // Fixed before the loop, so connections lost on the way do not extend the caller's timeout.
    const uint64_t startMs = NowMs();
    for (;;) {
        if (m_shutDown.load(std::memory_order_acquire)) {
            return nullptr;
        }
        const int events = WaitFor(m_fd, POLLIN, m_wakeFd, RemainingMs(timeoutMs, startMs));
        if (events <= 0) {
            return nullptr;
        }
        const int fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // The peer may have gone between poll and accept; wait for the next one.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED ||
                errno == EINTR) {
                continue;
            }
            return nullptr;
        }
        return TcpSocket::Adopt(fd);
    }
}

void TcpListener::Shutdown() {
    m_shutDown.store(true, std::memory_order_release);
    // The wake is enough here: Accept blocks only in WaitFor, so there is no system call on m_fd
    // to break off.
    Wake(m_wakeFd);
}

uint16_t TcpListener::LocalPort() const {
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    if (getsockname(m_fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0 ||
        bound.sin_family != AF_INET) {
        return 0;
    }
    return ntohs(bound.sin_port);
}

}  // namespace platform
