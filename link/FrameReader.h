#pragma once
// Splits the gateway's byte stream into messages, reading ahead as far as one receive gives.
//
// Once the reader has refused a length word or seen the stream end, it hands out nothing more
// (not even frames that were already buffered) until Reset.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wire {

class IByteSource {
  public:
    virtual ~IByteSource() = default;
    // Up to count bytes into buffer: the number read (> 0), 0 at the end of the stream, -1 on
    // an error. May block.
    virtual int32_t Read(uint8_t* buffer, int32_t count) = 0;
};

class FrameReader {
  public:
    enum class Result { Frame, Closed, Error, Refused };

    static constexpr std::size_t kDefaultBufferSize = std::size_t{64} * 1024;

    explicit FrameReader(std::size_t bufferSize = kDefaultBufferSize);

    // The next whole message (without its length word). message points into the reader and is
    // valid until the next call of Next or Reset.
    Result Next(IByteSource& source, const uint8_t*& message, uint16_t& size);

    // Forgets buffered bytes and an earlier end, for a new stream.
    void Reset();

    // After Refused: the bytes from the refused length word to the last one received, which no
    // frame will take; empty otherwise. Valid until the next Reset.
    const uint8_t* RefusedBytes() const {
        return m_ended == Result::Refused ? m_buffer.data() + m_begin : nullptr;
    }
    std::size_t RefusedSize() const { return m_ended == Result::Refused ? m_end - m_begin : 0; }

    // Reads the source has been asked for since construction.
    uint64_t ReadCalls() const { return m_readCalls; }

  private:
    // Makes at least count bytes available from m_begin; a failure result otherwise.
    Result Fill(IByteSource& source, std::size_t count);

    std::vector<uint8_t> m_buffer;
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    Result m_ended = Result::Frame;
    uint64_t m_readCalls = 0;
};

}  // namespace wire
