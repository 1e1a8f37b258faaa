#include "platform/CaptureFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace platform {

namespace {

class PosixCaptureFile final : public CaptureFile {
  public:
    PosixCaptureFile(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
    ~PosixCaptureFile() override { ::close(m_fd); }

    int Append(const void* data, std::size_t size) override;
    const std::string& Path() const override { return m_path; }

  private:
    const int m_fd;
    const std::string m_path;
    // Where the last whole Append ended.
    off_t m_end = 0;
};

int PosixCaptureFile::Append(const void* data, std::size_t size) {
    const auto* at = static_cast<const char*>(data);
    std::size_t left = size;
    while (left > 0) {
        const ssize_t done = ::write(m_fd, at, left);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        if (done <= 0) {
            // A full disk often takes part of a block first and fails on the rest.
            const int error = done < 0 ? errno : ENOSPC;
            if (left < size && ::ftruncate(m_fd, m_end) == 0) {
                ::lseek(m_fd, m_end, SEEK_SET);
            }
            return error;
        }
        at += done;
        left -= static_cast<std::size_t>(done);
    }
    m_end += static_cast<off_t>(size);
    return 0;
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
    return std::make_unique<PosixCaptureFile>(fd, path);
}

uint64_t WallClockUs() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace platform
