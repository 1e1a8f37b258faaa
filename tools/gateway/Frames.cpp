/*
 * Builds length-prefixed frames in one growing buffer and cuts an incoming byte stream back into
 * messages. The public writer methods choose kind, sub-kind and value, and leave layout,
 * numbering, counting and tracing to Message. For reading, bytes go in through Push and Next is
 * called until it returns nothing; an impossible length word stops both until Reset.
 */
#include "tools/gateway/Frames.h"

#include <cstring>

#include "link/FrameText.h"
#include "link/WireFormat.h"

namespace gateway {

void FrameWriter::Message(uint8_t kind, uint8_t subKind, uint16_t value, std::size_t headerSize,
                          const uint8_t* payload, std::size_t count) {
    const std::size_t size = headerSize + count;
    const std::size_t start = m_bytes.size();
    // Zero-filling settles the header bytes not written below. The resize may move the buffer, so
    // the frame pointer is taken only afterwards.
    m_bytes.resize(start + wire::kLengthWordSize + size, 0);
    uint8_t* frame = m_bytes.data() + start;
    // The length counts its own two bytes: a 10-byte message gives 12. It has 16 bits, so a whole
    // frame must stay within 65535 bytes.
    wire::PutU16(frame, static_cast<uint16_t>(wire::kLengthWordSize + size));
    uint8_t* message = frame + wire::kLengthWordSize;
    // The handset reads neither magic nor sequence; they are filled in for whoever traces the
    // stream.
    wire::PutU16(message, wire::kMagic);
    wire::PutU16(message + 2, m_sequence++);
    message[wire::kKindOffset] = kind;
    message[wire::kSubKindOffset] = subKind;
    wire::PutU16(message + wire::kValueOffset, value);
    // Header-only frames pass a null payload, which memcpy must not be given even for zero bytes.
    if (count > 0) {
        std::memcpy(message + headerSize, payload, count);
    }
    ++m_frames;
    if (m_trace != nullptr) {
        std::fprintf(m_trace, "%s\n",
                     wire::DescribeFrame(wire::FrameDirection::ToHandset, message, size).c_str());
    }
}

void FrameWriter::DisplayLines(uint8_t line, const uint8_t* pixels, std::size_t count) {
    // The line number is the low byte of the value word; byte 11 is not read.
    Message(wire::kKindDisplay, wire::kSubDisplayLines, line, wire::kDisplayPixelsOffset, pixels,
            count);
}

void FrameWriter::AudioMode(uint16_t mode) {
    Message(wire::kKindAudio, wire::kSubAudioMode, mode, wire::kHeaderSize, nullptr, 0);
}

void FrameWriter::Volume(uint16_t word) {
    Message(wire::kKindAudio, wire::kSubVolume, word, wire::kHeaderSize, nullptr, 0);
}

void FrameWriter::AudioDownload(const uint8_t* pcm, std::size_t count) {
    Message(wire::kKindAudio, wire::kSubAudioData, 0, wire::kHeaderSize, pcm, count);
}

void FrameWriter::StatusRequest() {
    Message(wire::kKindStatus, 0, 0, wire::kHeaderSize, nullptr, 0);
}

void FrameWriter::ConnectNotice() {
    Message(wire::kKindConnect, 0, 0, wire::kHeaderSize, nullptr, 0);
}

void StreamReader::Push(const uint8_t* data, std::size_t count) {
    if (m_broken) {
        return;
    }
    // Drop what was handed out before growing, so the buffer stays as small as one frame.
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(m_at));
    m_at = 0;
    m_pending.insert(m_pending.end(), data, data + count);
}

std::optional<std::vector<uint8_t>> StreamReader::Next() {
    if (m_broken || m_pending.size() - m_at < wire::kLengthWordSize) {
        return std::nullopt;
    }
    const uint16_t length = wire::GetU16(&m_pending[m_at]);
    if (length < wire::kLengthWordSize + wire::kMinMessageSize) {
        m_broken = true;
        return std::nullopt;
    }
    // m_at stays put, so the same length word is read again once Push has added more.
    if (m_pending.size() - m_at < length) {
        return std::nullopt;
    }
    const auto first = m_pending.begin() + static_cast<std::ptrdiff_t>(m_at);
    // A copy, because the next Push erases and may reallocate m_pending.
    std::vector<uint8_t> message(first + wire::kLengthWordSize, first + length);
    m_at += length;
    return message;
}

void StreamReader::Reset() {
    m_pending.clear();
    m_at = 0;
    m_broken = false;
}

}  // namespace gateway
