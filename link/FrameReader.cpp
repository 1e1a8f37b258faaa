#include "link/FrameReader.h"

#include <cassert>
#include <cstring>

#include "link/WireFormat.h"

namespace wire {

FrameReader::FrameReader(std::size_t bufferSize) : m_buffer(bufferSize) {
    assert(bufferSize >= kMaxFrameSize);
}

void FrameReader::Reset() {
    m_begin = 0;
    m_end = 0;
    m_ended = Result::Frame;
}

FrameReader::Result FrameReader::Fill(IByteSource& source, std::size_t count) {
    if (m_end - m_begin >= count) {
        return Result::Frame;
    }
    // Move the partial frame to the front so that one read can take as much as fits.
    if (m_begin > 0) {
        // The two ranges can overlap, hence memmove. The move overwrites messages handed out
        // earlier, which is why their pointers last only until the next call.
        std::memmove(m_buffer.data(), m_buffer.data() + m_begin, m_end - m_begin);
        m_end -= m_begin;
        m_begin = 0;
    }
    while (m_end < count) {
        ++m_readCalls;
        const int32_t got =
            source.Read(m_buffer.data() + m_end, static_cast<int32_t>(m_buffer.size() - m_end));
        if (got <= 0) {
            return got == 0 ? Result::Closed : Result::Error;
        }
        m_end += static_cast<std::size_t>(got);
    }
    return Result::Frame;
}

FrameReader::Result FrameReader::Next(IByteSource& source, const uint8_t*& message,
                                      uint16_t& size) {
    if (m_ended != Result::Frame) {
        return m_ended;
    }
    Result result = Fill(source, kLengthWordSize);
    if (result == Result::Frame) {
        const std::optional<uint16_t> accepted = AcceptLengthWord(GetU16(&m_buffer[m_begin]));
        if (!accepted) {
            result = Result::Refused;
        } else {
            result = Fill(source, kLengthWordSize + *accepted);
            if (result == Result::Frame) {
                message = &m_buffer[m_begin + kLengthWordSize];
                size = *accepted;
                m_begin += kLengthWordSize + *accepted;
                return Result::Frame;
            }
        }
    }
    m_ended = result;
    // A refused length word and what came with it stay readable (RefusedBytes) until Reset.
    if (result != Result::Refused) {
        m_begin = 0;
        m_end = 0;
    }
    return result;
}

}  // namespace wire
