#pragma once
// Unix datagram sockets for the POSIX services: an owned descriptor, a socket bound at a path
// that learns every sender's credentials, and receiving, sending and waiting on it.

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// What failed on which path, and the system's reason (errno).
std::string ErrnoText(const char* what, const std::string& path);

// A descriptor that its owner closes.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : m_fd(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return m_fd; }
    bool Valid() const { return m_fd >= 0; }
    int Release();
    // Closes the descriptor held, then holds fd.
    void Reset(int fd = -1);

  private:
    int m_fd = -1;
};

// A datagram socket bound at a path. Its file is remembered by inode, so that closing never
// removes a file that a successor has bound there since.
class UnixDatagramSocket {
  public:
    UnixDatagramSocket() = default;
    ~UnixDatagramSocket() { Close(); }
    UnixDatagramSocket(UnixDatagramSocket&& other) noexcept;
    UnixDatagramSocket& operator=(UnixDatagramSocket&& other) noexcept;
    UnixDatagramSocket(const UnixDatagramSocket&) = delete;
    UnixDatagramSocket& operator=(const UnixDatagramSocket&) = delete;

    // A socket file left at path by a program that has ended is replaced; one that a running
    // program still holds is not. False, with error set, on any failure.
    bool Bind(const std::string& path, std::string& error);
    // Closes the socket and removes its file. Safe to call twice.
    void Close();

    bool IsOpen() const { return m_fd.Valid(); }
    int Fd() const { return m_fd.Get(); }
    // The path bound; empty while closed.
    const std::string& Path() const { return m_path; }

  private:
    void Swap(UnixDatagramSocket& other) noexcept;

    UniqueFd m_fd;
    std::string m_path;
    dev_t m_device = 0;
    ino_t m_inode = 0;
};

// One datagram as received.
struct ReceivedDatagram {
    std::size_t size = 0;
    // Longer than the buffer, or its descriptors or credentials did not all fit.
    bool truncated = false;
    // Sent by a process of this user.
    bool sameUser = false;
    sockaddr_un from{};
    socklen_t fromLength = 0;

    // Whether it came from the socket bound at path.
    bool CameFrom(const std::string& path) const;
};

enum class Receipt { kGot, kAgain, kError };

// Reads one datagram without blocking; kAgain when none waits or a signal came first.
// Descriptors passed along with it are closed at once.
Receipt ReceiveDatagram(int fd, uint8_t* buffer, std::size_t capacity, ReceivedDatagram& out);

// Sends the bytes to the socket at path without blocking. False unless they all went.
bool SendDatagramTo(int fd, const uint8_t* bytes, std::size_t size, const std::string& path);

using SteadyClock = std::chrono::steady_clock;

// Waits for events on fd until the deadline, or for ever. Returns the events, 0 at the
// deadline, -1 on an error.
int WaitForEvents(int fd, short events, bool forever, SteadyClock::time_point deadline);

}  // namespace platform
