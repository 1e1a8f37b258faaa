#pragma once
// Every message of the link, one row each, for both directions. Classification (Classify),
// the names of traces (DescribeFrame, ToString) and the trace's reading of payloads take what
// they know of a message from this table and from nowhere else.
//
// A kind letter alone names StatusRequest, CloseRequest and ProbeRequest whatever their
// sub-kind; the other messages need their sub-kind too. The first row that matches counts, and
// no two rows of one direction match the same message (a test holds the table to that).

#include <cstddef>
#include <cstdint>

#include "link/WireFormat.h"

namespace wire {

enum class FrameDirection { ToHandset, FromHandset };

// What follows the header fields, and where it begins.
enum class Payload : uint8_t {
    None,
    DisplayPixels,  // RGB565 pixels from kDisplayPixelsOffset, two bytes each
    Pcm,            // PCM bytes from kAudioPcmOffset
};

constexpr std::size_t PayloadOffset(Payload payload) {
    return payload == Payload::DisplayPixels ? kDisplayPixelsOffset
           : payload == Payload::Pcm         ? kAudioPcmOffset
                                             : 0;
}

inline constexpr int16_t kAnySubKind = -1;

struct MessageRow {
    FrameDirection direction;
    uint8_t kind;
    int16_t subKind;  // a sub-kind byte, or kAnySubKind
    const char* name;
    // The fewest bytes that hold every field its receiver reads: a shorter one that reaches the
    // handset is TooShort.
    uint16_t minSize;
    Payload payload;
    // A trace shows the value word in hex (a mask or a volume word), otherwise in decimal.
    bool hexValue;
    // What Classify makes of it; Ignored for what only the handset sends.
    Received received;
};

// DisplayLines comes first: it is most of what the handset receives.
inline constexpr MessageRow kMessages[] = {
    // direction, kind, sub-kind, name, minimum size, payload, hex value, classified as
    {FrameDirection::ToHandset, kKindDisplay, kSubDisplayLines, "DisplayLines",
     kDisplayPixelsOffset, Payload::DisplayPixels, false, Received::DisplayLines},
    {FrameDirection::ToHandset, kKindAudio, kSubAudioData, "AudioDownload", kAudioPcmOffset,
     Payload::Pcm, false, Received::AudioDownload},
    {FrameDirection::ToHandset, kKindAudio, kSubAudioMode, "AudioModeCommand", kValueOffset + 2,
     Payload::None, false, Received::AudioModeCommand},
    {FrameDirection::ToHandset, kKindAudio, kSubVolume, "VolumeCommand", kValueOffset + 2,
     Payload::None, true, Received::VolumeCommand},
    {FrameDirection::ToHandset, kKindConnect, 0, "ConnectNotice", kMinMessageSize, Payload::None,
     false, Received::ConnectNotice},
    {FrameDirection::ToHandset, kKindStatus, kAnySubKind, "StatusRequest", kMinMessageSize,
     Payload::None, false, Received::StatusRequest},
    {FrameDirection::ToHandset, kKindClose, kAnySubKind, "CloseRequest", kMinMessageSize,
     Payload::None, false, Received::CloseRequest},
    {FrameDirection::ToHandset, kKindProbe, kAnySubKind, "ProbeRequest", kMinMessageSize,
     Payload::None, false, Received::ProbeRequest},

    {FrameDirection::FromHandset, kKindKey, kAnySubKind, "KeyMessage", kValueOffset + 2,
     Payload::None, true, Received::Ignored},
    {FrameDirection::FromHandset, kKindAudio, kSubAudioData, "AudioUpload", kAudioPcmOffset,
     Payload::Pcm, false, Received::Ignored},
    {FrameDirection::FromHandset, kKindStatus, kAnySubKind, "StatusReport", kStatusRecordSize,
     Payload::None, false, Received::Ignored},
    {FrameDirection::FromHandset, kKindConnect, kAnySubKind, "ConnectRequest", kMinMessageSize,
     Payload::None, false, Received::Ignored},
    {FrameDirection::FromHandset, kKindProbe, kSubProbeReply, "ProbeReply", kMinMessageSize,
     Payload::None, false, Received::Ignored},
};

// The row of a message with this kind and sub-kind travelling in direction; null for what no
// row names. Inline: the link looks up every frame it receives.
constexpr const MessageRow* FindMessage(FrameDirection direction, uint8_t kind, uint8_t subKind) {
    for (const MessageRow& row : kMessages) {
        if (row.direction == direction && row.kind == kind &&
            (row.subKind == kAnySubKind || row.subKind == subKind)) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace wire
