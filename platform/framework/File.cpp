#include "platform/framework/File.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

CFile::~CFile() {
    CFile::Close();
}

bool CFile::Open(const char* path, UINT /*openFlags*/) {
    Close();
    if (path == nullptr) {
        return false;
    }
    // Without waiting: a FIFO in a file's place would block here until a writer came, and is
    // refused below like any other file that is not a regular one.
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

UINT CFile::Read(void* buffer, UINT count) {
    if (m_fd < 0 || buffer == nullptr) {
        return 0;
    }
    auto* out = static_cast<char*>(buffer);
    UINT done = 0;
    while (done < count) {
        const ssize_t got = ::read(m_fd, out + done, count - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        done += static_cast<UINT>(got);
    }
    return done;
}

int64_t CFile::Seek(int64_t offset, UINT from) {
    if (m_fd < 0) {
        return -1;
    }
    const int whence = from == current ? SEEK_CUR : from == end ? SEEK_END : SEEK_SET;
    const off_t pos = ::lseek(m_fd, static_cast<off_t>(offset), whence);
    return pos < 0 ? -1 : static_cast<int64_t>(pos);
}

uint64_t CFile::GetPosition() const {
    if (m_fd < 0) {
        return 0;
    }
    const off_t pos = ::lseek(m_fd, 0, SEEK_CUR);
    return pos < 0 ? 0 : static_cast<uint64_t>(pos);
}

uint64_t CFile::GetLength() const {
    struct stat st {};
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(st.st_size);
}

void CFile::Close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

UINT CMemFile::Read(void* buffer, UINT count) {
    if (m_data == nullptr || buffer == nullptr || m_position >= m_size) {
        return 0;
    }
    const uint64_t left = m_size - m_position;
    const UINT n = left < count ? static_cast<UINT>(left) : count;
    std::memcpy(buffer, m_data + m_position, n);
    m_position += n;
    return n;
}

int64_t CMemFile::Seek(int64_t offset, UINT from) {
    if (m_data == nullptr) {
        return -1;
    }
    const int64_t base = from == current ? static_cast<int64_t>(m_position)
                         : from == end   ? static_cast<int64_t>(m_size)
                                         : 0;
    if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) {
        return -1;
    }
    m_position = static_cast<uint64_t>(base + offset);
    return static_cast<int64_t>(m_position);
}

void CMemFile::Close() {
    m_data = nullptr;
    m_size = 0;
    m_position = 0;
}
