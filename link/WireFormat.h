#pragma once
// The frames exchanged with the gateway, byte for byte.
//
// A frame is a little-endian u16 length word that counts itself, then one message. Every message
// the handset sends begins with a 16-byte header: magic, sequence number, unsequenced marker,
// reserved word, kind and sub-kind letters, a 16-bit value and a time stamp. All functions here
// are pure; the link decides when and under which lock they run.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/ByteOrder.h"

namespace wire {

inline constexpr uint16_t kMagic = 0x5ADA;
inline constexpr std::size_t kLengthWordSize = 2;
inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::size_t kStatusRecordSize = 40;
inline constexpr std::size_t kConnectRequestSize = 42;

// Limits of a received message (the length word less 2).
inline constexpr uint16_t kMinMessageSize = 10;
inline constexpr uint16_t kMaxMessageSize = 560;
inline constexpr std::size_t kMaxFrameSize = kLengthWordSize + kMaxMessageSize;

// The most PCM bytes one AudioUpload can carry while its length word still tells the truth.
inline constexpr int32_t kMaxUploadBytes =
    0xFFFF - static_cast<int32_t>(kLengthWordSize + kHeaderSize);

inline constexpr uint8_t kKindAudio = 'a';
inline constexpr uint8_t kKindConnect = 'c';
inline constexpr uint8_t kKindDisplay = 'd';
inline constexpr uint8_t kKindStatus = 'e';
inline constexpr uint8_t kKindKey = 'k';
inline constexpr uint8_t kKindClose = 'r';
inline constexpr uint8_t kKindProbe = 'u';

inline constexpr uint8_t kSubAudioMode = 'c';
inline constexpr uint8_t kSubAudioData = 's';
inline constexpr uint8_t kSubVolume = 'v';
inline constexpr uint8_t kSubDisplayLines = 'f';
inline constexpr uint8_t kSubProbeReply = 19;
inline constexpr uint16_t kProbeReplyValue = 4;

// Offsets of the received fields.
inline constexpr std::size_t kKindOffset = 8;
inline constexpr std::size_t kSubKindOffset = 9;
inline constexpr std::size_t kValueOffset = 10;
inline constexpr std::size_t kDisplayPixelsOffset = 12;
inline constexpr std::size_t kAudioPcmOffset = 16;

// The link, the gateway's tools and the tests know these as wire::PutU16 and so on.
using platform::GetU16;
using platform::PutU16;
using platform::PutU32;

// Microseconds with millisecond resolution, wrapping after 2^32 us.
constexpr uint32_t TimeStamp(uint32_t tickMs) {
    return tickMs * 1000u;
}

// One counter per link. A sequenced message carries counter + 1 and leaves the counter 2 higher;
// an unsequenced one carries 0 and leaves it 1 higher. Wraps from 65535 to 0.
class SequenceCounter {
  public:
    uint16_t TakeSequenced() {
        const uint16_t carried = ++m_value;
        ++m_value;
        return carried;
    }
    void TakeUnsequenced() { ++m_value; }
    void OnConnected() { m_value = 0; }
    void OnConnectNotice() { m_value = 1; }
    uint16_t Value() const { return m_value; }
    void SetValue(uint16_t value) { m_value = value; }

  private:
    uint16_t m_value = 0;
};

struct Header {
    uint16_t sequence = 0;
    uint16_t unsequenced = 0;
    uint8_t kind = 0;
    uint8_t subKind = 0;
    uint16_t value = 0;
    uint32_t timeStamp = 0;
};

void PutHeader(uint8_t* out, const Header& header);

using KeyMessageFrame = std::array<uint8_t, kLengthWordSize + kHeaderSize>;
using ProbeReplyFrame = std::array<uint8_t, kLengthWordSize + kHeaderSize>;
using AudioUploadHead = std::array<uint8_t, kLengthWordSize + kHeaderSize>;
using ConnectRequestFrame = std::array<uint8_t, kLengthWordSize + kConnectRequestSize>;
using StatusReportFrame = std::array<uint8_t, kLengthWordSize + kStatusRecordSize>;

KeyMessageFrame BuildKeyMessage(uint16_t sequence, uint16_t keyMask, uint32_t timeStamp);
// Its last four bytes carry no meaning; they are sent as zeros.
ProbeReplyFrame BuildProbeReply();
const ConnectRequestFrame& ConnectRequest();
// Length word 18 + pcmCount in 16 bits and the header; the PCM bytes follow on the stream.
AudioUploadHead BuildAudioUploadHead(uint16_t sequence, uint16_t audioMode, uint32_t timeStamp,
                                     int32_t pcmCount);

// The 40-byte content of the StatusReport, one per link, never reset.
class StatusRecord {
  public:
    StatusRecord();

    // Writes the header words (magic, sequence number, two zero words) of the next report.
    void Stamp(uint16_t sequence);
    // The flag word at offset 22, stored as given: its audio bits follow the audio mode, as
    // audio::AudioFlagsAfter works them out; the other bits stay as initialised (0x001F).
    void SetFlagWord(uint16_t flagWord);
    void SetPlaybackLevel(int16_t level, uint32_t timeStamp);
    uint16_t FlagWord() const;
    const std::array<uint8_t, kStatusRecordSize>& Bytes() const { return m_bytes; }

  private:
    std::array<uint8_t, kStatusRecordSize> m_bytes{};
};

StatusReportFrame BuildStatusReport(const StatusRecord& record);

// The message size for a received length word: (word - 2) mod 65536, when it lies within
// 10..560; nothing when the frame, and with it the connection, is refused. Inline: it runs for
// every frame, and a call returned the optional through memory.
constexpr std::optional<uint16_t> AcceptLengthWord(uint16_t lengthWord) {
    // In 16 bits, so that the words 0 and 1 wrap to huge sizes and fail as well.
    const auto size = static_cast<uint16_t>(lengthWord - kLengthWordSize);
    if (size < kMinMessageSize || size > kMaxMessageSize) {
        return std::nullopt;
    }
    return size;
}

enum class Received {
    AudioModeCommand,
    AudioDownload,
    VolumeCommand,
    DisplayLines,
    ConnectNotice,
    StatusRequest,
    CloseRequest,
    ProbeRequest,
    // A kind or sub-kind without meaning: nothing happens.
    Ignored,
    // A known kind whose fields reach past the message's end: ignored like an unknown one.
    TooShort,
};

// By the rows of kMessages (MessageTable.h) for this direction.
Received Classify(const uint8_t* message, std::size_t size);
// The message's name from the same table; "Ignored" and "TooShort" for those two.
const char* ToString(Received received);

}  // namespace wire
