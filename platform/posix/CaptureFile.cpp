#include "platform/CaptureFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

std::unique_ptr<CaptureFile> CaptureFile::Create(const char* path) {
    if (path == nullptr || *path == '\0') {
        return nullptr;
    }
    // Non-blocking so that a FIFO fails here instead of waiting for a reader; the type is
    // checked before anything is emptied.
    int fd;
    do {
        fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return nullptr;
    }
    // An older file keeps its mode through open; what comes now may be microphone audio.
    ::fchmod(fd, 0600);
    return std::unique_ptr<CaptureFile>(new CaptureFile(fd));
}

CaptureFile::~CaptureFile() {
    ::close(m_fd);
}

bool CaptureFile::Append(const void* data, std::size_t size) {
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

uint64_t WallClockUs() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace platform
