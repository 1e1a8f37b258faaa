#pragma once
// A scriptable gateway for tests: listens on its own loopback address, port 2502, and lets the
// test read the handset's frames and write its own, one connection at a time.
//
// Not thread-safe: one thread drives it at a time (a test thread, or a gateway thread).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class TcpListener;
class TcpSocket;
}  // namespace platform

namespace testsupport {

using Bytes = std::vector<uint8_t>;

class FakeGateway {
  public:
    // address: a dotted loopback address (127.x.y.z) that no other test uses. A backlog of 0
    // allows FillAcceptQueue.
    explicit FakeGateway(const std::string& address, int32_t backlog = 8);
    ~FakeGateway();
    FakeGateway(const FakeGateway&) = delete;
    FakeGateway& operator=(const FakeGateway&) = delete;

    bool IsListening() const { return m_listener != nullptr; }
    const std::string& AddressText() const { return m_addressText; }
    uint32_t Address() const { return m_address; }

    // Takes the next connection, dropping the current one. False after timeoutMs.
    bool Accept(int32_t timeoutMs = 5000);
    bool HasConnection() const { return m_connection != nullptr; }

    // The next whole frame, length word included; empty when the stream ended, failed or
    // timeoutMs passed while waiting for a byte.
    Bytes ReadFrame(int32_t timeoutMs = 5000);
    // Up to count bytes; fewer when the stream ended or timeoutMs passed between two bytes.
    Bytes ReadBytes(std::size_t count, int32_t timeoutMs = 5000);
    // True when the handset ended the stream within timeoutMs; what arrives before is dropped.
    bool WaitForEnd(int32_t timeoutMs = 5000);
    // The same, telling an orderly end from a reset.
    enum class StreamEnd { kNotYet, kClosed, kReset };
    StreamEnd WaitForStreamEnd(int32_t timeoutMs = 5000);
    // True when not a byte (nor the end) arrives within waitMs.
    bool StaysQuiet(int32_t waitMs);

    bool Write(const Bytes& bytes);
    bool Write(const void* data, std::size_t count);
    // Closes the current connection.
    void CloseConnection();
    // Stops listening; attempts are refused from then on.
    void StopListening();

    // Connects sockets to itself until one gets no answer, so that the handset's attempts hang
    // without a reply. Needs a backlog of 0. False when the queue never filled.
    bool FillAcceptQueue();

  private:
    std::string m_addressText;
    uint32_t m_address = 0;
    std::unique_ptr<platform::TcpListener> m_listener;
    std::shared_ptr<platform::TcpSocket> m_connection;
    std::vector<std::shared_ptr<platform::TcpSocket>> m_fillers;
    Bytes m_pending;  // bytes read ahead of the last frame
};

// Frames as the gateway sends them, built by link/GatewayFrames.h. The message has messageSize
// bytes: magic at 0, kind at 8, sub-kind at 9, value at 10 when there is room, zeros elsewhere.
Bytes GatewayFrame(uint8_t kind, uint8_t subKind, uint16_t value = 0, std::size_t messageSize = 16);
// A frame with the given length word and a message of messageSize bytes (the two may disagree).
Bytes RawFrame(uint16_t lengthWord, const Bytes& message);
Bytes DisplayLinesFrame(uint8_t line, const Bytes& pixels);
Bytes AudioDownloadFrame(const Bytes& pcm);

Bytes Concat(std::initializer_list<Bytes> parts);

// Reads a whole frame's fields (message offsets, after the length word).
uint16_t FrameU16(const Bytes& frame, std::size_t messageOffset);

}  // namespace testsupport
