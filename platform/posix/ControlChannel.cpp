/*
 * Carries small commands and larger data copies between a simulator process and its clients, over
 * Unix datagram sockets in one private directory. The server binds a fixed name and a client binds
 * one built from its handle, so each end finds the other by path. ControlServer::Open binds and
 * then starts a thread, which checks incoming datagrams and posts the valid ones to the window;
 * OnMessageTaken gives their slots back. SendCopyData runs each exchange on a socket of its own
 * and waits for the answer that ControlClient::Receive sends. Close stops the thread before it
 * closes the descriptors.
 */
#include "platform/ControlChannel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/Wnd.h"
#include "platform/posix/UnixAddress.h"

namespace platform {
namespace {

constexpr char kServerSocketName[] = "simulator";
constexpr uint32_t kCopyDataCommand = WM_COPYDATA;
constexpr std::size_t kCopyAnswerBytes = 8;
constexpr std::size_t kMaxCopyDataBytes = 65536;
// Room for the largest data copy and then some, so that MSG_TRUNC tells an over-long one apart.
constexpr std::size_t kReceiveBufferBytes = kCopyDataHeaderBytes + kMaxCopyDataBytes + 64;
// Registered numbers end where the message range ends.
constexpr UINT kRegisteredLast = 0xFFFF;
// How long the receiver rests after an error it cannot clear, so that it never spins on it.
constexpr int kErrorPauseMs = 100;
// Descriptors a sender may push at us; they are closed at once.
constexpr std::size_t kMaxPassedFds = 16;

using SteadyClock = std::chrono::steady_clock;

// Writes the lowest byte first whatever the host's byte order, so 0x12345678 becomes 78 56 34 12.
// GetU32 relies on that order.
void PutU32(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

void PutU64(uint8_t* out, uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// Takes the highest byte first and shifts it up: 78 56 34 12 gives 0x12, 0x1234, 0x123456 and at
// last 0x12345678. Going byte by byte also allows an unaligned pointer.
uint32_t GetU32(const uint8_t* in) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | in[i];
    }
    return value;
}

uint64_t GetU64(const uint8_t* in) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | in[i];
    }
    return value;
}

// Reads errno, so it has to run before close or any other call that may change it. Callers build
// the text first and clean up afterwards.
std::string ErrnoText(const char* what, const std::string& path) {
    return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// The name ends at the first zero byte or at the stored length, whichever comes first, because the
// kernel's length need not cover a terminator. An unnamed sender has no path bytes and an abstract
// one starts with a zero, so neither matches a real path.
bool AddressIs(const sockaddr_un& address, socklen_t length, const std::string& path) {
    const std::size_t pathOffset = offsetof(sockaddr_un, sun_path);
    if (length <= pathOffset || address.sun_family != AF_UNIX) {
        return false;
    }
    const std::size_t stored = length - pathOffset;
    const std::size_t named = strnlen(address.sun_path, std::min(stored, sizeof address.sun_path));
    return named == path.size() && std::memcmp(address.sun_path, path.data(), named) == 0;
}

// The directory must be the user's alone: anybody who could write there could stand in for
// either end.
bool CheckDirectory(const std::string& dir, std::string& error) {
    struct stat info {};
    // lstat judges a symbolic link as itself, so a link fails the directory test below even when
    // it points to a directory.
    if (lstat(dir.c_str(), &info) != 0) {
        error = ErrnoText("cannot inspect", dir);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        error = dir + " is not a directory";
        return false;
    }
    if (info.st_uid != getuid()) {
        error = dir + " belongs to another user";
        return false;
    }
    // Mode 0700 leaves 0 here and passes; 0750 leaves 0050 and is refused.
    if ((info.st_mode & 0077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        error = dir + " is open to other users (mode " + mode + ")";
        return false;
    }
    return true;
}

// The server's way to the directory. One that already exists keeps its mode, so a directory with
// group or other bits is reported rather than changed.
bool MakeDirectory(std::string& dir, std::string& error) {
    dir = ControlDirectory();
    if (dir.empty()) {
        error = "XDG_RUNTIME_DIR is not set";
        return false;
    }
    if (mkdir(dir.c_str(), 0700) == 0) {
        // The umask may have taken bits we need; the mode is ours to set on a fresh directory.
        if (chmod(dir.c_str(), 0700) != 0) {
            error = ErrnoText("cannot set the mode of", dir);
            return false;
        }
    } else if (errno != EEXIST) {
        error = ErrnoText("cannot create", dir);
        return false;
    }
    // Needed after EEXIST above all, since mkdir reports that for a plain file or a link of the
    // same name too.
    return CheckDirectory(dir, error);
}

// A bound socket file, remembered by inode so that closing never removes a successor's file.
struct BoundPath {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;

    // Has to run right after bind, while the path still names the file just made. The fields
    // change only on success.
    bool Record(const std::string& boundPath) {
        struct stat info {};
        if (lstat(boundPath.c_str(), &info) != 0) {
            return false;
        }
        path = boundPath;
        device = info.st_dev;
        inode = info.st_ino;
        return true;
    }
    // Clearing path turns a second call into a no-op. There is no destructor, so owners call this
    // themselves, and the local copy in ControlServer::Open removes nothing when it goes out of
    // scope.
    void Remove() {
        if (path.empty()) {
            return;
        }
        struct stat info {};
        if (lstat(path.c_str(), &info) == 0 && info.st_dev == device && info.st_ino == inode) {
            unlink(path.c_str());
        }
        path.clear();
    }
};

// Whether a socket is bound at address now: one left behind by a dead process refuses.
bool SomeoneBound(const sockaddr_un& address) {
    // Connecting a datagram socket sends nothing, so the program that owns the path gets no
    // message from this probe.
    const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    const bool bound =
        connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(probe);
    return bound;
}

// A datagram socket at path that learns every sender's credentials. A file left there by a dead
// process is replaced; a socket still in use is not. -1 on failure, with error set.
int BindSocket(const std::string& path, BoundPath& bound, std::string& error) {
    sockaddr_un address;
    if (!MakeUnixAddress(path, address)) {
        error = path + " is too long for a socket address";
        return -1;
    }
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = ErrnoText("cannot make a socket for", path);
        return -1;
    }
    const int on = 1;
    // Set before bind, so the option is on by the time anyone can reach the socket by its path.
    // Without credentials ReceiveDatagram leaves sameUser false and the message is ignored.
    if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        error = ErrnoText("cannot ask for credentials on", path);
        close(fd);
        return -1;
    }
    if (SomeoneBound(address)) {
        error = path + " is in use by another running program";
        close(fd);
        return -1;
    }
    // bind fails on an existing file, even a dead socket, so the name is freed first. The result
    // is ignored because there may be no file, and bind reports whatever still stands in the way.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = ErrnoText("cannot bind", path);
        close(fd);
        return -1;
    }
    // Remove cannot tell this file from a successor's without the inode, so a failed Record undoes
    // the bind.
    if (!bound.Record(path)) {
        error = ErrnoText("cannot inspect", path);
        unlink(path.c_str());
        close(fd);
        return -1;
    }
    return fd;
}

// True means the kernel queued the whole datagram for the receiver, not that anyone has read it. A
// full queue or an absent receiver gives false at once; only an interrupted call is repeated.
bool SendTo(int fd, const uint8_t* bytes, std::size_t size, const std::string& path) {
    sockaddr_un address;
    if (!MakeUnixAddress(path, address)) {
        return false;
    }
    for (;;) {
        const ssize_t sent = sendto(fd, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL,
                                    reinterpret_cast<const sockaddr*>(&address), sizeof address);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        return sent == static_cast<ssize_t>(size);
    }
}

// size is the length the sender used and can exceed the buffer, so callers test truncated before
// they parse.
struct Datagram {
    std::size_t size = 0;
    bool truncated = false;
    bool sameUser = false;
    sockaddr_un from{};
    socklen_t fromLength = 0;
};

// kAgain covers an empty queue and an interrupted call, after which callers simply wait again.
// kError ends the wait, or makes Serve pause.
enum class Receipt { kGot, kAgain, kError };

// Reads one datagram without blocking. Descriptors passed along with it are closed.
Receipt ReceiveDatagram(int fd, uint8_t* buffer, std::size_t capacity, Datagram& out) {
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
    // MSG_TRUNC makes recvmsg return the datagram's full length, which the comparison with
    // capacity below needs. MSG_CMSG_CLOEXEC keeps a passed descriptor out of a program started
    // before the loop closes it.
    const ssize_t got = recvmsg(fd, &message, MSG_TRUNC | MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (got < 0) {
        return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ? Receipt::kAgain
                                                                         : Receipt::kError;
    }
    out.size = static_cast<std::size_t>(got);
    out.fromLength = message.msg_namelen;
    out.truncated = out.size > capacity || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
    // Stays false unless a credentials record proves otherwise, so a datagram without one counts
    // as foreign.
    out.sameUser = false;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET) {
            continue;
        }
        if (header->cmsg_type == SCM_CREDENTIALS && header->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred sender;
            std::memcpy(&sender, CMSG_DATA(header), sizeof sender);
            out.sameUser = sender.uid == getuid();
        } else if (header->cmsg_type == SCM_RIGHTS) {
            // cmsg_len includes the header, so with 4-byte ints 8 bytes beyond CMSG_LEN(0) mean
            // two descriptors. Left open, they would use up this process's descriptor limit.
            const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int passed;
                std::memcpy(&passed, CMSG_DATA(header) + i * sizeof(int), sizeof passed);
                close(passed);
            }
        }
    }
    return Receipt::kGot;
}

// Milliseconds to the deadline for poll(), never negative.
int RemainingMs(SteadyClock::time_point deadline) {
    // With 2.7 ms left the cast gives 2 and the function returns 3.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    // Rounding down would wake a millisecond early and poll once more with 0.
    return left.count() <= 0 ? 0 : static_cast<int>(left.count()) + 1;
}

// Waits for events on fd until the deadline, or for ever. Returns the events, 0 at the
// deadline, -1 on an error.
int WaitUntil(int fd, short events, bool forever, SteadyClock::time_point deadline) {
    for (;;) {
        if (!forever && SteadyClock::now() >= deadline) {
            return 0;
        }
        pollfd entry{fd, events, 0};
        // The deadline is a fixed point in time, so the remainder is worked out afresh on each
        // turn and signals do not lengthen the wait.
        const int ready = poll(&entry, 1, forever ? -1 : RemainingMs(deadline));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (ready > 0) {
            // poll can add POLLERR or POLLHUP unasked, so a positive result does not prove that
            // the wanted event came; callers that read test POLLIN themselves.
            return entry.revents;
        }
    }
}

// Closes the descriptor on every way out of SendCopyData. A negative value stands for none, so the
// result of a failed BindSocket can be stored directly. Copying is off because two owners would
// close the same number twice.
class ScopedFd {
  public:
    explicit ScopedFd(int fd) : m_fd(fd) {}
    ~ScopedFd() {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int Get() const { return m_fd; }

  private:
    int m_fd;
};

}  // namespace

UINT RegisterWindowMessage(const char* name) {
    if (name == nullptr || name[0] == '\0') {
        return 0;
    }
    // Lookup and insertion share one lock, so two threads that register the same name get the same
    // number. The table belongs to this process; another process numbers names in its own order.
    static std::mutex lock;
    static std::map<std::string, UINT> numbers;
    std::lock_guard<std::mutex> guard(lock);
    const auto found = numbers.find(name);
    if (found != numbers.end()) {
        return found->second;
    }
    // Entries are never erased, so the size is the next free offset: the first name gets
    // WM_REGISTERED_FIRST, the second that plus 1. Once the range is used up new names get 0,
    // while known ones keep their numbers.
    const UINT next = WM_REGISTERED_FIRST + static_cast<UINT>(numbers.size());
    if (next > kRegisteredLast) {
        return 0;
    }
    numbers.emplace(name, next);
    return next;
}

// Only builds the path; the directory may not exist yet. An empty result is the sign that the
// variable is missing, and callers turn it into their error text.
std::string ControlDirectory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] == '\0') {
        return "";
    }
    return std::string(runtime) + "/" + kControlChannelName;
}

// The command fills bytes 0 to 3, zero fills 4 to 7 and the argument 8 to 15. ParseControlDatagram
// rejects anything but zero in the middle word, so that word cannot carry data without changing
// both.
void EncodeControlDatagram(const ControlDatagram& message, uint8_t out[kControlDatagramBytes]) {
    PutU32(out, message.command);
    PutU32(out + 4, 0);
    PutU64(out + 8, message.argument);
}

// out is written only after every check has passed, so ControlClient::Receive can go on to try the
// same bytes as a data copy.
bool ParseControlDatagram(const uint8_t* bytes, std::size_t size, ControlDatagram& out) {
    if (bytes == nullptr || size != kControlDatagramBytes || GetU32(bytes + 4) != 0) {
        return false;
    }
    out.command = GetU32(bytes);
    out.argument = GetU64(bytes + 8);
    return true;
}

// out.data points into bytes and owns nothing, so the view is valid only until the buffer is
// reused or freed.
bool ParseCopyDataDatagram(const uint8_t* bytes, std::size_t size, CopyDataView& out) {
    if (bytes == nullptr || size < kCopyDataHeaderBytes || GetU32(bytes) != kCopyDataCommand ||
        GetU32(bytes + 4) != 0) {
        return false;
    }
    // The stated length must match what arrived: 5 bytes after the header need a cbData of 5,
    // neither 4 nor 6. The size test above keeps the subtraction from wrapping.
    const uint32_t cbData = GetU32(bytes + 20);
    if (cbData != size - kCopyDataHeaderBytes) {
        return false;
    }
    out.sender = GetU64(bytes + 8);
    out.dwData = GetU32(bytes + 16);
    out.cbData = cbData;
    out.data = bytes + kCopyDataHeaderBytes;
    return true;
}

// The receiver reads fd, wakeFd, window and message without the lock. That works because Open sets
// them before the thread starts and Close joins the thread before changing them.
struct ControlServer::State {
    // Guards fd and directory for Post and SendCopyData against Close.
    std::mutex lock;
    int fd = -1;
    int wakeFd = -1;
    std::string directory;
    BoundPath bound;
    CWnd* window = nullptr;
    UINT message = 0;
    std::thread receiver;
    // Messages posted to the window and not yet reported through OnMessageTaken.
    std::atomic<int> postsInFlight{0};
    // Counts valid messages lost to the limit or to a failed PostMessage. Foreign and malformed
    // datagrams are not counted.
    std::atomic<uint64_t> dropped{0};

    void Serve();
    // False when Close woke the pause.
    bool Pause();
};

bool ControlServer::State::Pause() {
    // Waiting on wakeFd instead of sleeping lets Close cut the rest short.
    pollfd entry{wakeFd, POLLIN, 0};
    return poll(&entry, 1, kErrorPauseMs) <= 0 || entry.revents == 0;
}

void ControlServer::State::Serve() {
    std::vector<uint8_t> buffer(kReceiveBufferBytes);
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno != EINTR && !Pause()) {
                return;
            }
            continue;
        }
        // Tested before the data socket, so Close wins even while datagrams are queued. Nothing
        // reads the event counter back, so a wake-up stays visible to every later poll.
        if (fds[1].revents != 0) {
            return;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            // An error report without data; reading the error clears it.
            int pending = 0;
            socklen_t length = sizeof pending;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length);
            if (!Pause()) {
                return;
            }
            continue;
        }
        // One datagram per wake keeps Close prompt under a flood.
        Datagram datagram;
        const Receipt receipt = ReceiveDatagram(fd, buffer.data(), buffer.size(), datagram);
        if (receipt == Receipt::kError) {
            if (!Pause()) {
                return;
            }
            continue;
        }
        ControlDatagram control;
        if (receipt != Receipt::kGot || datagram.truncated || !datagram.sameUser ||
            !ParseControlDatagram(buffer.data(), datagram.size, control)) {
            continue;
        }
        // fetch_add returns the old count, so a value already at the limit means there was no free
        // slot and the increment is taken back. The slot is claimed before posting because the
        // window's thread may call OnMessageTaken before PostMessage returns.
        if (postsInFlight.fetch_add(1) >= kMaxPostsInFlight) {
            postsInFlight.fetch_sub(1);
            dropped.fetch_add(1);
            continue;
        }
        // Runs on the receiver thread, so the window must stay alive until Close has joined it.
        if (!window->PostMessage(message, control.command, static_cast<LPARAM>(control.argument))) {
            postsInFlight.fetch_sub(1);
            dropped.fetch_add(1);
        }
    }
}

// Must be called once for each control message the window takes. Otherwise the count climbs to
// kMaxPostsInFlight and Serve drops everything after that.
void ControlServer::OnMessageTaken() {
    // Never below zero, even for a message posted by someone else.
    int inFlight = m_state->postsInFlight.load();
    // A failed exchange reloads inFlight, so the loop retries with the current count and stops
    // once that is zero.
    while (inFlight > 0 && !m_state->postsInFlight.compare_exchange_weak(inFlight, inFlight - 1)) {
    }
}

uint64_t ControlServer::DroppedMessages() const {
    return m_state->dropped.load();
}

ControlServer::ControlServer() : m_state(std::make_unique<State>()) {}

ControlServer::~ControlServer() {
    Close();
}

// Each step is undone when a later one fails, so after false no socket stays bound, though a
// directory made on the way remains.
bool ControlServer::Open(CWnd* window, UINT message, std::string& error) {
    State& s = *m_state;
    if (s.fd >= 0) {
        error = "the control channel is already open";
        return false;
    }
    if (window == nullptr) {
        error = "the control channel needs a window";
        return false;
    }
    std::string dir;
    if (!MakeDirectory(dir, error)) {
        return false;
    }
    BoundPath bound;
    const int fd = BindSocket(dir + "/" + kServerSocketName, bound, error);
    if (fd < 0) {
        return false;
    }
    const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        error = std::string("cannot make an event descriptor: ") + std::strerror(errno);
        bound.Remove();
        close(fd);
        return false;
    }
    {
        // Post and SendCopyData may run on other threads; under the lock they see the descriptor
        // and its directory change together.
        std::lock_guard<std::mutex> guard(s.lock);
        s.fd = fd;
        s.wakeFd = wakeFd;
        s.directory = dir;
        s.bound = bound;
        s.window = window;
        s.message = message;
    }
    try {
        // Started last, since Serve uses the fields set above. If the thread cannot start,
        // receiver is not joinable and Close just releases the rest.
        s.receiver = std::thread([&s] { s.Serve(); });
    } catch (const std::system_error& e) {
        error = std::string("cannot start the control receiver: ") + e.what();
        Close();
        return false;
    }
    return true;
}

void ControlServer::Close() {
    State& s = *m_state;
    // The thread must end before its descriptors close: a freed number could be given to another
    // file, which the receiver would then poll. A repeated call, such as the destructor's, finds
    // nothing left to do.
    if (s.receiver.joinable()) {
        const uint64_t one = 1;
        // The counter only has to become non-zero; a full one is just as good.
        [[maybe_unused]] const ssize_t written = write(s.wakeFd, &one, sizeof one);
        s.receiver.join();
    }
    // Waits for a Post in progress, which holds the lock while it uses fd.
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.fd >= 0) {
        close(s.fd);
        s.fd = -1;
    }
    if (s.wakeFd >= 0) {
        close(s.wakeFd);
        s.wakeFd = -1;
    }
    s.bound.Remove();
    s.directory.clear();
    s.window = nullptr;
}

// Reaches the client that opened with the same handle: 42 goes to the socket client-42. The lock
// is held across the send so that Close cannot close fd meanwhile, and the send never waits, so it
// is held only briefly.
bool ControlServer::Post(uint64_t handle, uint32_t command, uint64_t argument) {
    if (handle == 0) {
        return false;
    }
    uint8_t bytes[kControlDatagramBytes];
    EncodeControlDatagram(ControlDatagram{command, argument}, bytes);
    std::lock_guard<std::mutex> guard(m_state->lock);
    if (m_state->fd < 0) {
        return false;
    }
    return SendTo(m_state->fd, bytes, sizeof bytes,
                  m_state->directory + "/client-" + std::to_string(handle));
}

// Blocks the caller until the client answers or the time runs out. Every failure returns 0, and so
// does a client that answers 0, so the two cannot be told apart.
LRESULT ControlServer::SendCopyData(uint64_t handle, uint64_t sender, const COPYDATASTRUCT& record,
                                    uint32_t timeoutMs) {
    if (handle == 0 || record.cbData > kMaxCopyDataBytes ||
        (record.cbData > 0 && record.lpData == nullptr)) {
        return 0;
    }
    // One deadline covers sending and answering: of 1000 ms, 300 spent waiting for room leave 700
    // for the answer.
    const SteadyClock::time_point deadline =
        SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    std::string dir;
    {
        // Held only to copy the directory, so a slow client does not hold up Post or Close.
        std::lock_guard<std::mutex> guard(m_state->lock);
        if (m_state->fd < 0) {
            return 0;
        }
        dir = m_state->directory;
    }
    const std::string clientPath = dir + "/client-" + std::to_string(handle);
    sockaddr_un clientAddress;
    if (!MakeUnixAddress(clientPath, clientAddress)) {
        return 0;
    }
    static std::atomic<uint64_t> exchanges{0};
    // The process id and a running counter keep parallel exchanges apart: the third one in process
    // 1200 uses copy-1200-2. With its own socket, the answer never lands in the receiver thread's
    // queue.
    const std::string copyPath =
        dir + "/copy-" + std::to_string(getpid()) + "-" + std::to_string(exchanges.fetch_add(1));
    BoundPath bound;
    std::string error;
    ScopedFd socketFd(BindSocket(copyPath, bound, error));
    // Declared after socketFd and so destroyed before it: the file goes first, then the descriptor
    // closes. After a failed bind the path is empty and nothing is removed.
    struct RemoveOnExit {
        BoundPath& bound;
        ~RemoveOnExit() { bound.Remove(); }
    } removeOnExit{bound};
    const int fd = socketFd.Get();
    if (fd < 0) {
        return 0;
    }

    // Has to match the offsets in ParseCopyDataDatagram: command at 0, zero at 4, sender at 8,
    // dwData at 16, cbData at 20, then the data.
    std::vector<uint8_t> bytes(kCopyDataHeaderBytes + record.cbData);
    PutU32(bytes.data(), kCopyDataCommand);
    PutU32(bytes.data() + 4, 0);
    PutU64(bytes.data() + 8, sender);
    PutU32(bytes.data() + 16, record.dwData);
    PutU32(bytes.data() + 20, record.cbData);
    if (record.cbData > 0) {
        std::memcpy(bytes.data() + kCopyDataHeaderBytes, record.lpData, record.cbData);
    }
    // A datagram larger than the send buffer is refused outright, not queued.
    const int wantedBytes = static_cast<int>(bytes.size() + 4096);
    int sendBufferBytes = 0;
    socklen_t length = sizeof sendBufferBytes;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBufferBytes, &length) != 0 ||
        sendBufferBytes < wantedBytes) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wantedBytes, sizeof wantedBytes);
    }
    // Connected, the socket takes answers from the client alone, and POLLOUT waits for room in
    // the client's queue.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&clientAddress), sizeof clientAddress) != 0) {
        return 0;
    }
    for (;;) {
        const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(bytes.size())) {
            break;
        }
        // Only an interrupted call or a full queue is worth another try; other errors, such as a
        // client that has gone, end the exchange.
        if (sent >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            return 0;
        }
        if (errno != EINTR && WaitUntil(fd, POLLOUT, false, deadline) <= 0) {
            return 0;
        }
    }

    // Larger than the 8 bytes expected, so a longer datagram shows its real size and fails the
    // test below.
    uint8_t answer[64];
    for (;;) {
        // An error report without data would wake poll at once for ever.
        const int events = WaitUntil(fd, POLLIN, false, deadline);
        if (events <= 0 || (events & POLLIN) == 0) {
            return 0;
        }
        Datagram datagram;
        const Receipt receipt = ReceiveDatagram(fd, answer, sizeof answer, datagram);
        if (receipt == Receipt::kError) {
            return 0;
        }
        // The address is checked although the socket is connected, because a datagram may have
        // arrived between bind and connect. Anything that does not fit is skipped, and the wait
        // goes on under the same deadline.
        if (receipt == Receipt::kGot && !datagram.truncated && datagram.sameUser &&
            datagram.size == kCopyAnswerBytes &&
            AddressIs(datagram.from, datagram.fromLength, clientPath)) {
            // Two's complement keeps a value above LRESULT's range non-zero.
            return static_cast<LRESULT>(GetU64(answer));
        }
    }
}

// The same number that ControlClient::Open picks in this process when it is given 0.
uint64_t ControlServer::OwnHandle() {
    return static_cast<uint64_t>(getpid());
}

struct ControlClient::State {
    int fd = -1;
    uint64_t handle = 0;
    std::string directory;
    BoundPath bound;
    std::vector<uint8_t> buffer;
};

ControlClient::ControlClient() : m_state(std::make_unique<State>()) {}

ControlClient::~ControlClient() {
    Close();
}

// Unlike the server, a client never creates the directory. A handle of 0 means the process id, so
// a second client in one process needs a handle of its own or finds the path in use.
bool ControlClient::Open(uint64_t handle, std::string& error) {
    State& s = *m_state;
    if (s.fd >= 0) {
        error = "the control client is already open";
        return false;
    }
    const std::string dir = ControlDirectory();
    if (dir.empty()) {
        error = "XDG_RUNTIME_DIR is not set";
        return false;
    }
    struct stat info {};
    // Only a missing directory gets the hint about the simulator; CheckDirectory repeats the lstat
    // and reports other failures.
    if (lstat(dir.c_str(), &info) != 0 && errno == ENOENT) {
        error = dir + " does not exist; is the simulator running?";
        return false;
    }
    if (!CheckDirectory(dir, error)) {
        return false;
    }
    if (handle == 0) {
        handle = static_cast<uint64_t>(getpid());
    }
    const int fd = BindSocket(dir + "/client-" + std::to_string(handle), s.bound, error);
    if (fd < 0) {
        return false;
    }
    s.fd = fd;
    s.handle = handle;
    s.directory = dir;
    s.buffer.resize(kReceiveBufferBytes);
    return true;
}

// The buffer keeps its memory for a later Open. Handle returns 0 from here on.
void ControlClient::Close() {
    State& s = *m_state;
    if (s.fd >= 0) {
        close(s.fd);
        s.fd = -1;
    }
    s.bound.Remove();
    s.handle = 0;
    s.directory.clear();
}

uint64_t ControlClient::Handle() const {
    return m_state->handle;
}

// True means the message reached the server's queue; the window may still never get it, for
// instance when the server is at its limit.
bool ControlClient::Send(uint32_t command, uint64_t argument) {
    if (m_state->fd < 0) {
        return false;
    }
    uint8_t bytes[kControlDatagramBytes];
    EncodeControlDatagram(ControlDatagram{command, argument}, bytes);
    return SendTo(m_state->fd, bytes, sizeof bytes, m_state->directory + "/" + kServerSocketName);
}

// A negative timeout waits for ever. copyResult is fixed before any record is seen, so it answers
// whichever data copy comes first.
ControlClient::Received ControlClient::Receive(int timeoutMs, uint64_t copyResult) {
    State& s = *m_state;
    Received result;
    if (s.fd < 0) {
        return result;
    }
    const bool forever = timeoutMs < 0;
    const SteadyClock::time_point deadline =
        SteadyClock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
    for (;;) {
        const int events = WaitUntil(s.fd, POLLIN, forever, deadline);
        if (events <= 0 || (events & POLLIN) == 0) {
            return result;
        }
        Datagram datagram;
        const Receipt receipt = ReceiveDatagram(s.fd, s.buffer.data(), s.buffer.size(), datagram);
        if (receipt == Receipt::kError) {
            return result;
        }
        if (receipt != Receipt::kGot || datagram.truncated || !datagram.sameUser) {
            continue;
        }
        if (ParseControlDatagram(s.buffer.data(), datagram.size, result.control)) {
            result.kind = Received::Kind::kControl;
            return result;
        }
        CopyDataView copy;
        if (ParseCopyDataDatagram(s.buffer.data(), datagram.size, copy)) {
            result.kind = Received::Kind::kCopyData;
            result.sender = copy.sender;
            result.dwData = copy.dwData;
            // Copied out because the next Receive overwrites the buffer.
            result.data.assign(reinterpret_cast<const char*>(copy.data), copy.cbData);
            uint8_t answer[kCopyAnswerBytes];
            PutU64(answer, copyResult);
            // The reply goes to the address the record came from. A failed send is ignored here,
            // and the sender then runs into its own deadline.
            sendto(s.fd, answer, sizeof answer, MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&datagram.from), datagram.fromLength);
            return result;
        }
    }
}

}  // namespace platform
