#pragma once
// A thin wrapper around the one TCP socket of the gateway link.
//
// Close may be called from any thread while another thread is blocked in Connect or a receive
// on the held socket; that call then fails at once. The descriptor is released only when the
// last call using it has returned, so a closed socket is never confused with a newer file.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace platform {
class TcpSocket;
}

class CVelkSocket {
  public:
    CVelkSocket();
    virtual ~CVelkSocket();
    CVelkSocket(const CVelkSocket&) = delete;
    CVelkSocket& operator=(const CVelkSocket&) = delete;

    // Replaces the held socket by a new IPv4 stream socket. False when none could be made; then
    // no socket is held.
    bool Create();
    // Lets go of the held socket and ends any call blocked on it. Takes no lock of the link.
    void Close();
    bool HasSocket() const;

    // 0 once connected to address (network byte order):port, -1 otherwise.
    int32_t Connect(uint32_t address, uint16_t port);
    // Writes all count bytes, completing partial writes. count, or -1 on failure or without a
    // socket.
    int32_t Send(const void* data, int32_t count);
    // count once all count bytes have arrived; 0 when the stream ended first; -1 on an error or
    // without a socket.
    int32_t ReceiveExact(void* buffer, int32_t count);
    // One receive of at most count bytes: > 0 bytes read, 0 at the end, -1 on an error.
    int32_t ReceiveSome(void* buffer, int32_t count);

  private:
    std::shared_ptr<platform::TcpSocket> Held() const;

    // Guards only the swap of m_socket, never a blocking call.
    mutable std::mutex m_handleLock;
    std::shared_ptr<platform::TcpSocket> m_socket;
    // Whether m_socket is set, readable without the lock (the receive loop asks once a frame).
    std::atomic<bool> m_held{false};
};
