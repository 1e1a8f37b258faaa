#include "link/WireFormat.h"

#include "link/MessageTable.h"

namespace wire {

// Writes exactly 16 bytes, so out must have room for them. It points at the message, behind the
// length word.
void PutHeader(uint8_t* out, const Header& header) {
    PutU16(out + 0, kMagic);
    PutU16(out + 2, header.sequence);
    PutU16(out + 4, header.unsequenced);
    PutU16(out + 6, 0);
    out[8] = header.kind;
    out[9] = header.subKind;
    PutU16(out + 10, header.value);
    PutU32(out + 12, header.timeStamp);
}

KeyMessageFrame BuildKeyMessage(uint16_t sequence, uint16_t keyMask, uint32_t timeStamp) {
    KeyMessageFrame frame{};
    // The length word counts itself as well as the message, so it is the size of the whole frame.
    PutU16(frame.data(), static_cast<uint16_t>(frame.size()));
    PutHeader(frame.data() + kLengthWordSize, {sequence, 0, kKindKey, 0, keyMask, timeStamp});
    return frame;
}

ProbeReplyFrame BuildProbeReply() {
    ProbeReplyFrame frame{};
    PutU16(frame.data(), static_cast<uint16_t>(frame.size()));
    PutHeader(frame.data() + kLengthWordSize,
              {0, 1, kKindProbe, kSubProbeReply, kProbeReplyValue, 0});
    return frame;
}

const ConnectRequestFrame& ConnectRequest() {
    // Built on the first call and shared from then on. C++ makes this initialisation thread-safe,
    // and the returned reference stays valid until the program's statics are destroyed.
    static const ConnectRequestFrame frame = [] {
        ConnectRequestFrame f{};
        PutU16(f.data(), static_cast<uint16_t>(f.size()));
        uint8_t* m = f.data() + kLengthWordSize;
        PutHeader(m, {0, 1, kKindConnect, 0, 1, 5});
        PutU32(m + 16, 0);
        PutU32(m + 20, 1);
        PutU32(m + 24, 0);
        PutU16(m + 28, 0);
        PutU16(m + 30, 558);
        PutU32(m + 32, 0);
        PutU16(m + 36, 0);
        PutU16(m + 38, 1);
        // The last field ends 42 bytes into the message, so the frame type must hold at least that
        // much behind its length word.
        PutU16(m + 40, 39);
        return f;
    }();
    return frame;
}

AudioUploadHead BuildAudioUploadHead(uint16_t sequence, uint16_t audioMode, uint32_t timeStamp,
                                     int32_t pcmCount) {
    AudioUploadHead head{};
    // The length word already covers the PCM bytes, which are not part of the head, so exactly
    // pcmCount bytes must follow it on the wire. The sum is cut to 16 bits, so head and PCM
    // together must not exceed 65535.
    PutU16(head.data(), static_cast<uint16_t>(head.size() + static_cast<uint32_t>(pcmCount)));
    PutHeader(head.data() + kLengthWordSize,
              {sequence, 0, kKindAudio, kSubAudioData, audioMode, timeStamp});
    return head;
}

namespace {
constexpr std::size_t kFlagWordOffset = 22;
constexpr std::size_t kLevelOffset = 28;
constexpr std::size_t kLevelTimeOffset = 36;
}  // namespace

StatusRecord::StatusRecord() {
    // The first eight bytes are left to Stamp, so a record has to be stamped before it is sent.
    m_bytes[8] = kKindStatus;
    PutU16(&m_bytes[10], 4);
    PutU16(&m_bytes[14], 4000);
    PutU16(&m_bytes[16], 250);
    // The casts carry the negative number over as its 16-bit two's complement, 0xFFEC.
    PutU16(&m_bytes[18], static_cast<uint16_t>(int16_t{-20}));
    PutU16(&m_bytes[kFlagWordOffset], 0x001F);
}

// Touches only the first eight bytes, so the kind, flags and level set earlier carry over into the
// next report.
void StatusRecord::Stamp(uint16_t sequence) {
    PutU16(&m_bytes[0], kMagic);
    PutU16(&m_bytes[2], sequence);
    PutU16(&m_bytes[4], 0);
    PutU16(&m_bytes[6], 0);
}

void StatusRecord::SetFlagWord(uint16_t flagWord) {
    PutU16(&m_bytes[kFlagWordOffset], flagWord);
}

void StatusRecord::SetPlaybackLevel(int16_t level, uint32_t timeStamp) {
    PutU16(&m_bytes[kLevelOffset], static_cast<uint16_t>(level));
    PutU32(&m_bytes[kLevelTimeOffset], timeStamp);
}

uint16_t StatusRecord::FlagWord() const {
    return GetU16(&m_bytes[kFlagWordOffset]);
}

// Copies the record as it stands, including the sequence from the last Stamp; later changes to the
// record don't reach a frame already built.
StatusReportFrame BuildStatusReport(const StatusRecord& record) {
    StatusReportFrame frame{};
    PutU16(frame.data(), static_cast<uint16_t>(frame.size()));
    const auto& bytes = record.Bytes();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        frame[kLengthWordSize + i] = bytes[i];
    }
    return frame;
}

Received Classify(const uint8_t* message, std::size_t size) {
    if (size < kMinMessageSize) {
        return Received::TooShort;
    }
    const MessageRow* row =
        FindMessage(FrameDirection::ToHandset, message[kKindOffset], message[kSubKindOffset]);
    if (row == nullptr) {
        return Received::Ignored;
    }
    return size >= row->minSize ? row->received : Received::TooShort;
}

const char* ToString(Received received) {
    switch (received) {
        case Received::Ignored:
            return "Ignored";
        case Received::TooShort:
            return "TooShort";
        default:
            break;
    }
    for (const MessageRow& row : kMessages) {
        if (row.direction == FrameDirection::ToHandset && row.received == received) {
            return row.name;
        }
    }
    return "?";
}

}  // namespace wire
