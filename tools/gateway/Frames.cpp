#include "tools/gateway/Frames.h"

#include "link/FrameText.h"
#include "link/GatewayFrames.h"
#include "link/WireFormat.h"

namespace gateway {

void FrameWriter::Written(std::size_t start) {
    ++m_frames;
    if (m_trace != nullptr) {
        const uint8_t* message = m_bytes.data() + start + wire::kLengthWordSize;
        const std::size_t size = m_bytes.size() - start - wire::kLengthWordSize;
        std::fprintf(m_trace, "%s\n",
                     wire::DescribeFrame(wire::FrameDirection::ToHandset, message, size).c_str());
    }
}

void FrameWriter::DisplayLines(uint8_t line, const uint8_t* pixels, std::size_t count) {
    const std::size_t start = m_bytes.size();
    wire::AppendDisplayLines(m_bytes, line, pixels, count, m_sequence++);
    Written(start);
}

void FrameWriter::AudioMode(uint16_t mode) {
    const std::size_t start = m_bytes.size();
    wire::AppendAudioMode(m_bytes, mode, m_sequence++);
    Written(start);
}

void FrameWriter::Volume(uint16_t word) {
    const std::size_t start = m_bytes.size();
    wire::AppendVolume(m_bytes, word, m_sequence++);
    Written(start);
}

void FrameWriter::AudioDownload(const uint8_t* pcm, std::size_t count) {
    const std::size_t start = m_bytes.size();
    wire::AppendAudioDownload(m_bytes, pcm, count, m_sequence++);
    Written(start);
}

void FrameWriter::StatusRequest() {
    const std::size_t start = m_bytes.size();
    wire::AppendStatusRequest(m_bytes, m_sequence++);
    Written(start);
}

void FrameWriter::ConnectNotice() {
    const std::size_t start = m_bytes.size();
    wire::AppendConnectNotice(m_bytes, m_sequence++);
    Written(start);
}

void FrameWriter::ProbeRequest() {
    const std::size_t start = m_bytes.size();
    wire::AppendProbeRequest(m_bytes, m_sequence++);
    Written(start);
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
