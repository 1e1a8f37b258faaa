#pragma once
// The gateway's side of the wire: frames it writes to the handset, and the splitting of what the
// handset sends into messages.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

namespace gateway {

// Collects outgoing frames until the session sends them. Each frame is counted and, with a
// trace stream, described on it as one line.
class FrameWriter {
  public:
    explicit FrameWriter(std::FILE* trace = nullptr) : m_trace(trace) {}

    void DisplayLines(uint8_t line, const uint8_t* pixels, std::size_t count);
    void AudioMode(uint16_t mode);
    void Volume(uint16_t word);
    void AudioDownload(const uint8_t* pcm, std::size_t count);
    void StatusRequest();
    void ConnectNotice();
    void ProbeRequest();

    std::vector<uint8_t>& Bytes() { return m_bytes; }
    void Clear() { m_bytes.clear(); }
    uint32_t Frames() const { return m_frames; }

  private:
    // Counts and traces the frame that a builder of link/GatewayFrames.h has just appended at
    // start.
    void Written(std::size_t start);

    std::FILE* m_trace;
    std::vector<uint8_t> m_bytes;
    uint32_t m_frames = 0;
    uint16_t m_sequence = 0;
};

// Cuts the handset's byte stream into messages. A length word below 12 (a message shorter than
// the 10 bytes that carry kind, sub-kind and value) cannot be a frame of the handset's: the
// stream has lost its framing and nothing after it can be trusted.
class StreamReader {
  public:
    void Push(const uint8_t* data, std::size_t count);
    // The next whole message (without its length word); nothing while one is incomplete or
    // after Broken().
    std::optional<std::vector<uint8_t>> Next();
    bool Broken() const { return m_broken; }
    void Reset();

  private:
    std::vector<uint8_t> m_pending;
    std::size_t m_at = 0;
    bool m_broken = false;
};

}  // namespace gateway
