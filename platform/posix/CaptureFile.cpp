#include "platform/CaptureFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

class PosixCaptureFile final : public CaptureFile {
  public:
    explicit PosixCaptureFile(int fd) : m_fd(fd) {}
    ~PosixCaptureFile() override { ::close(m_fd); }

    bool Append(const void* data, std::size_t size) override;

  private:
    const int m_fd;
};

bool PosixCaptureFile::Append(const void* data, std::size_t size) {
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t done = ::write(m_fd, at, size);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            return false;
        }
        at += done;
        size -= static_cast<std::size_t>(done);
    }
    return true;
}

// Closes fd and sets errno to error; errno 0 is the mark of "not a regular file".
std::nullptr_t Refuse(int fd, int error) {
    if (fd >= 0) {
        ::close(fd);
    }
    errno = error;
    return nullptr;
}

int OpenWithoutFollowing(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        // Non-blocking so that a FIFO put there after the check below fails here instead of
        // waiting for a reader.
        fd = ::open(path, flags | O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

std::unique_ptr<CaptureFile> CaptureFile::Create(const char* path) {
    if (path == nullptr || *path == '\0') {
        return Refuse(-1, ENOENT);
    }
    // A FIFO or a device is not even opened: opening one may wake or end its reader.
    struct stat st {};
    if (::lstat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        return Refuse(-1, S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : 0);
    }
    // O_EXCL tells a file made here from one that was there: only a new file gets the owner's
    // mode; an older one keeps the mode its owner gave it.
    bool created = false;
    int fd = -1;
    // Twice, for a file removed between the two opens.
    for (int round = 0; round < 2 && fd < 0; ++round) {
        fd = OpenWithoutFollowing(path, O_CREAT | O_EXCL, 0600);
        created = fd >= 0;
        if (fd < 0 && errno == EEXIST) {
            fd = OpenWithoutFollowing(path, 0);
        }
        if (fd < 0 && errno != ENOENT) {
            break;
        }
    }
    if (fd < 0) {
        return Refuse(-1, errno);
    }
    // The file may have been replaced since the check; this is the one that counts.
    if (::fstat(fd, &st) != 0) {
        return Refuse(fd, errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return Refuse(fd, 0);
    }
    if (created) {
        // What comes now may be microphone audio: exactly 0600, whatever the umask.
        ::fchmod(fd, 0600);
    } else if (::ftruncate(fd, 0) != 0) {
        return Refuse(fd, errno);
    }
    return std::make_unique<PosixCaptureFile>(fd);
}

uint64_t WallClockUs() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace platform
