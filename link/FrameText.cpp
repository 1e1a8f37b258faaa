/*
 * Builds the text line for a frame in steps, each taken only once the message is known to be long
 * enough for it. NameOf looks up the name by direction, kind and sub-kind, and Letter makes the
 * two type bytes printable. DescribeFrame joins these with the header fields, then adds the
 * display or audio counts for messages that have a name.
 */
#include "link/FrameText.h"

#include <cstdio>

#include "link/WireFormat.h"

namespace wire {

namespace {

// The name of a message, by the direction it travels in. Null for what no table lists.
const char* NameOf(FrameDirection direction, uint8_t kind, uint8_t subKind) {
    // The names given here match the cases that Classify in WireFormat.cpp accepts, so a new
    // message for the handset needs an entry in both. Status, close and probe requests are named
    // whatever their sub-kind, as Classify does.
    if (direction == FrameDirection::ToHandset) {
        switch (kind) {
            case kKindAudio:
                return subKind == kSubAudioMode   ? "AudioModeCommand"
                       : subKind == kSubAudioData ? "AudioDownload"
                       : subKind == kSubVolume    ? "VolumeCommand"
                                                  : nullptr;
            case kKindConnect:
                return subKind == 0 ? "ConnectNotice" : nullptr;
            case kKindDisplay:
                return subKind == kSubDisplayLines ? "DisplayLines" : nullptr;
            case kKindStatus:
                return "StatusRequest";
            case kKindClose:
                return "CloseRequest";
            case kKindProbe:
                return "ProbeRequest";
            default:
                return nullptr;
        }
    }
    switch (kind) {
        case kKindKey:
            return "KeyMessage";
        case kKindAudio:
            return subKind == kSubAudioData ? "AudioUpload" : nullptr;
        case kKindStatus:
            return "StatusReport";
        case kKindConnect:
            return "ConnectRequest";
        case kKindProbe:
            return subKind == kSubProbeReply ? "ProbeReply" : nullptr;
        default:
            return nullptr;
    }
}

// A letter as itself, any other byte as its number.
std::string Letter(uint8_t byte) {
    // The space, 0x20, is left out so that it can't be mistaken for a separator; it comes out as
    // 32.
    if (byte > 0x20 && byte < 0x7F) {
        return std::string(1, static_cast<char>(byte));
    }
    return std::to_string(byte);
}

}  // namespace

std::string DescribeFrame(FrameDirection direction, const uint8_t* message, std::size_t size) {
    const char* arrow = direction == FrameDirection::ToHandset ? "gw>hs" : "hs>gw";
    const std::size_t lengthWord = size + kLengthWordSize;
    char text[160];
    // Kind, sub-kind and sequence all lie before kValueOffset, so this one check covers the reads
    // of them below.
    if (size < kValueOffset) {
        std::snprintf(text, sizeof text, "%s short len=%zu", arrow, lengthWord);
        return text;
    }
    const uint8_t kind = message[kKindOffset];
    const uint8_t subKind = message[kSubKindOffset];
    const char* name = NameOf(direction, kind, subKind);
    const uint16_t sequence = GetU16(message + 2);
    std::string line = std::string(arrow) + " " + Letter(kind) + "/" + Letter(subKind) + " " +
                       (name != nullptr ? name : "unknown");
    // The type and sequence are still readable here, so a message cut off before its value keeps
    // them in the line.
    if (size < kValueOffset + 2) {
        std::snprintf(text, sizeof text, " seq=%u len=%zu short", sequence, lengthWord);
        return line + text;
    }
    const uint16_t value = GetU16(message + kValueOffset);
    // Masks and volume words read best in hex; lines, modes and counts in decimal.
    const bool hex =
        (kind == kKindKey && direction == FrameDirection::FromHandset) ||
        (kind == kKindAudio && subKind == kSubVolume && direction == FrameDirection::ToHandset);
    std::snprintf(text, sizeof text,
                  hex ? " seq=%u value=0x%04X len=%zu" : " seq=%u value=%u len=%zu", sequence,
                  value, lengthWord);
    line += text;
    // The layout behind the value is known only for named messages, so an unknown one ends here.
    if (name == nullptr) {
        return line;
    }
    if (kind == kKindDisplay) {
        // The line is only the first byte of the value word. For a length word of 526 the message
        // has 524 bytes, 512 of them pixels at two bytes each, which gives 256.
        std::snprintf(text, sizeof text, " line=%u pixels=%zu", message[kValueOffset],
                      (size - kDisplayPixelsOffset) / 2);
        line += text;
    } else if (kind == kKindAudio && subKind == kSubAudioData) {
        // Without this check the unsigned subtraction below would wrap to a huge byte count.
        if (size < kAudioPcmOffset) {
            return line + " short";
        }
        std::snprintf(text, sizeof text, " bytes=%zu", size - kAudioPcmOffset);
        line += text;
    }
    return line;
}

}  // namespace wire
