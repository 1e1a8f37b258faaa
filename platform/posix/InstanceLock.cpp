#include "platform/InstanceLock.h"
#include "platform/RuntimeDirectory.h"
#include "platform/posix/UnixAddress.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace platform {
namespace {

constexpr char kRaiseRequest[] = "raise";

// The directory of the lock and its socket. Without XDG_RUNTIME_DIR a private directory in /tmp
// stands in. Either must be ours and closed to others' writing, or anybody could hold our lock.
bool LockDirectory(bool create, std::string& dir, std::string& error) {
    const std::string runtime = RuntimeDirectory();
    if (!create) {
        // A raise request only needs the place; the holder checks who sent it.
        dir = !runtime.empty() ? runtime : "/tmp/quibb-" + std::to_string(getuid());
        return true;
    }
    std::string what;
    if (!runtime.empty()) {
        dir = runtime;
        what = "the runtime directory \"" + dir + "\" (" + RuntimeDirectorySource() + ")";
        // A directory named on the command line is made when missing, for this user alone.
        if (RuntimeDirectoryGiven() && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot create " + what + ": " + std::strerror(errno);
            return false;
        }
    } else {
        dir = "/tmp/quibb-" + std::to_string(getuid());
        what = "the directory \"" + dir + "\" (XDG_RUNTIME_DIR is not set)";
        if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot create " + what + ": " + std::strerror(errno);
            return false;
        }
    }
    struct stat info {};
    if (lstat(dir.c_str(), &info) != 0) {
        error = "cannot use " + what + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        error = what + " is not a directory";
        return false;
    }
    if (info.st_uid != getuid()) {
        error = what + " belongs to another user";
        return false;
    }
    if ((info.st_mode & 0022) != 0) {
        // Our own /tmp stand-in is simply closed again; the user's runtime directory is theirs
        // to set up.
        if (runtime.empty()) {
            if (chmod(dir.c_str(), 0700) != 0) {
                error = "cannot close " + what + " to others: " + std::strerror(errno);
                return false;
            }
        } else {
            error = what + " can be written by other users; it must be the user's own (mode 0700)";
            return false;
        }
    }
    return true;
}

// A datagram socket at path whose receiver learns every sender's credentials; -1 on failure.
int BindListener(const std::string& path) {
    sockaddr_un address;
    if (!MakeUnixAddress(path, address)) {
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    int on = 1;
    // Only the lock holder binds here, so a file at path is left over from a holder that died.
    unlink(path.c_str());
    if (setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

enum class Receipt { kFromUs, kFromOther, kClosed };

Receipt ReceiveRequest(int fd) {
    char data[16];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    for (;;) {
        iovec io{data, sizeof data};
        msghdr message{};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        ssize_t n = recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Receipt::kClosed;
        }
        // Every datagram carries the sender's credentials (SO_PASSCRED); an empty read without
        // them is the end that shutdown() brings.
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        if (header == nullptr) {
            return n == 0 ? Receipt::kClosed : Receipt::kFromOther;
        }
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_CREDENTIALS ||
            header->cmsg_len < CMSG_LEN(sizeof(ucred))) {
            return Receipt::kFromOther;
        }
        ucred sender;
        std::memcpy(&sender, CMSG_DATA(header), sizeof sender);
        return sender.uid == getuid() ? Receipt::kFromUs : Receipt::kFromOther;
    }
}

}  // namespace

InstanceLock::~InstanceLock() {
    Release();
}

InstanceLock::Result InstanceLock::Acquire(const std::string& name) {
    assert(!IsHeld());
    if (IsHeld()) {
        return Result::kError;
    }
    m_error.clear();
    std::string dir;
    if (!LockDirectory(true, dir, m_error)) {
        return Result::kError;
    }
    std::string lockPath = dir + "/" + name + ".lock";
    int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        m_error = "cannot open the lock file \"" + lockPath + "\": " + std::strerror(errno);
        return Result::kError;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != getuid()) {
        m_error = "the lock file \"" + lockPath + "\" is not a file of this user's own";
        close(fd);
        return Result::kError;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int reason = errno;
        close(fd);
        if (reason == EWOULDBLOCK) {
            return Result::kHeldByOther;
        }
        m_error = "cannot lock \"" + lockPath + "\": " + std::strerror(reason);
        return Result::kError;
    }
    m_fd = fd;
    // Without the socket the lock still counts; a second start just cannot raise us.
    m_socketPath = dir + "/" + name + ".sock";
    m_listenFd = BindListener(m_socketPath);
    if (m_listenFd < 0) {
        m_socketPath.clear();
    }
    return Result::kAcquired;
}

void InstanceLock::ListenForRaise(std::function<void()> onRaise) {
    if (m_listenFd < 0 || m_listener.joinable()) {
        return;
    }
    // Requests that came before this call wait in the socket and are answered now.
    m_listener = std::thread([fd = m_listenFd, onRaise = std::move(onRaise)] {
        for (;;) {
            Receipt receipt = ReceiveRequest(fd);
            if (receipt == Receipt::kClosed) {
                return;
            }
            if (receipt == Receipt::kFromUs && onRaise) {
                onRaise();
            }
        }
    });
}

void InstanceLock::Release() {
    if (m_listenFd >= 0) {
        shutdown(m_listenFd, SHUT_RDWR);
        if (m_listener.joinable()) {
            m_listener.join();
        }
        close(m_listenFd);
        m_listenFd = -1;
        // Still ours while the lock is held.
        unlink(m_socketPath.c_str());
        m_socketPath.clear();
    }
    if (m_fd >= 0) {
        // The lock file stays: removing it would let two processes lock different files.
        flock(m_fd, LOCK_UN);
        close(m_fd);
        m_fd = -1;
    }
}

bool InstanceLock::SignalHolder(const std::string& name) {
    std::string dir;
    std::string error;
    sockaddr_un address;
    if (!LockDirectory(false, dir, error) ||
        !MakeUnixAddress(dir + "/" + name + ".sock", address)) {
        return false;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    ssize_t sent = sendto(fd, kRaiseRequest, sizeof kRaiseRequest - 1, MSG_DONTWAIT | MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&address), sizeof address);
    close(fd);
    return sent == static_cast<ssize_t>(sizeof kRaiseRequest - 1);
}

bool InstanceLock::WriteHolderNote(const std::string& note) {
    if (m_fd < 0) {
        return false;
    }
    const std::string line = note + "\n";
    return ftruncate(m_fd, 0) == 0 &&
           pwrite(m_fd, line.data(), line.size(), 0) == static_cast<ssize_t>(line.size());
}

std::string InstanceLock::ReadHolderNote(const std::string& name) {
    std::string dir;
    std::string error;
    if (!LockDirectory(false, dir, error)) {
        return "";
    }
    const std::string lockPath = dir + "/" + name + ".lock";
    const int fd = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return "";
    }
    struct stat info {};
    char text[64];
    ssize_t n = -1;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == getuid()) {
        n = pread(fd, text, sizeof text - 1, 0);
    }
    close(fd);
    if (n <= 0) {
        return "";
    }
    std::string note(text, static_cast<std::size_t>(n));
    const std::size_t end = note.find('\n');
    return end == std::string::npos ? "" : note.substr(0, end);
}

std::string InstanceLock::LockDirectoryPath() {
    std::string dir;
    std::string error;
    LockDirectory(false, dir, error);
    return dir;
}

}  // namespace platform
