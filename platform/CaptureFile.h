#pragma once
// An append-only file for capture blocks, and the wall clock their time stamps need.

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

// Each Append is written straight to the file descriptor: nothing waits in a buffer of the
// process, so every block that Append accepted is in the file even when the process is killed
// the next moment. (Surviving a power loss would need a sync per block; that is not promised.)
class CaptureFile {
  public:
    // Creates path or empties the regular file there, readable by its owner only. Null when it
    // cannot be opened for writing or is not a regular file (a directory, a pipe, a device).
    static std::unique_ptr<CaptureFile> Create(const char* path);

    ~CaptureFile();
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    // True when all size bytes were written; after a false result an unknown part may be.
    bool Append(const void* data, std::size_t size);

  private:
    explicit CaptureFile(int fd) : m_fd(fd) {}

    const int m_fd;
};

// Microseconds since 1970-01-01 UTC, as capture files stamp their packets.
uint64_t WallClockUs();

}  // namespace platform
