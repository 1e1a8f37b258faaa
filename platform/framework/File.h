#pragma once
// Read-only byte streams: a file on disk (CFile) or a block of memory (CMemFile). Readers take a
// CFile& and work with either. Nothing throws; failures are results.

#include <cstddef>
#include <cstdint>

#include "platform/framework/Messages.h"

class CFile {
  public:
    // Open flags. Only reading is offered. Share modes are accepted but not enforced: POSIX has
    // no mandatory way to keep other processes from writing a file.
    static constexpr UINT modeRead = 0x0000;
    static constexpr UINT shareDenyWrite = 0x0020;

    // Seek origins.
    static constexpr UINT begin = 0;
    static constexpr UINT current = 1;
    static constexpr UINT end = 2;

    CFile() = default;
    CFile(const CFile&) = delete;
    CFile& operator=(const CFile&) = delete;
    virtual ~CFile();

    // False when the file cannot be opened for reading or is not a regular file (a FIFO, a
    // device or a directory); the open never waits. A file opened before is closed first.
    bool Open(const char* path, UINT openFlags);

    // Reads up to count bytes; fewer only at the end of the stream or on an error.
    virtual UINT Read(void* buffer, UINT count);
    // The new position from the start, or -1 (position unchanged) when the result would be
    // negative or the stream is closed. Positions past the end are allowed; reads there give 0.
    virtual int64_t Seek(int64_t offset, UINT from);
    virtual uint64_t GetPosition() const;
    virtual uint64_t GetLength() const;
    virtual void Close();
    virtual bool IsOpen() const { return m_fd >= 0; }

  private:
    int m_fd = -1;
};

// A stream over bytes that the caller keeps alive and unchanged while the stream is open.
class CMemFile : public CFile {
  public:
    CMemFile(const uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    ~CMemFile() override = default;

    UINT Read(void* buffer, UINT count) override;
    int64_t Seek(int64_t offset, UINT from) override;
    uint64_t GetPosition() const override { return m_position; }
    uint64_t GetLength() const override { return m_size; }
    void Close() override;
    bool IsOpen() const override { return m_data != nullptr; }

  private:
    const uint8_t* m_data;
    std::size_t m_size;
    uint64_t m_position = 0;
};
