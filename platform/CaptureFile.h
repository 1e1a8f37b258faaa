#pragma once
// An append-only file for capture blocks, and the wall clock their time stamps need.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// Each Append is written straight to the file descriptor: nothing waits in a buffer of the
// process, so every block that Append accepted is in the file even when the process is killed
// the next moment. (Surviving a power loss would need a sync per block; that is not promised.)
// Append may wait for the disk; callers that must not wait hand it blocks from a thread of
// their own (capture::CaptureFileSink). Tests stand in their own files.
class CaptureFile {
  public:
    // Creates path with mode 0600, or empties the regular file there, whose mode stays as its
    // owner set it. A symbolic link is not followed but refused, as is anything but a regular
    // file (a directory, a FIFO, a device: none of them is opened). Null when refused or when
    // it cannot be opened for writing; errno then holds the reason (ELOOP for a link, EISDIR
    // for a directory, the failing call's own), or 0 for "not a regular file".
    static std::unique_ptr<CaptureFile> Create(const char* path);

    virtual ~CaptureFile() = default;
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    // Writes all size bytes at the end of the file: 0 once they are all in it, otherwise the
    // system's error number (ENOSPC on a full disk). After a failure the file ends where it
    // ended before the call: a part already written is cut off again, so a file of whole
    // blocks stays one.
    virtual int Append(const void* data, std::size_t size) = 0;
    // The path the file was made at, for messages.
    virtual const std::string& Path() const = 0;

  protected:
    CaptureFile() = default;
};

// Microseconds since 1970-01-01 UTC, as capture files stamp their packets.
uint64_t WallClockUs();

}  // namespace platform
