#include "link/FrameText.h"

#include <cstdio>

#include "link/WireFormat.h"

namespace wire {

namespace {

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
    if (size < kValueOffset) {
        std::snprintf(text, sizeof text, "%s short len=%zu", arrow, lengthWord);
        return text;
    }
    const uint8_t kind = message[kKindOffset];
    const uint8_t subKind = message[kSubKindOffset];
    const MessageRow* row = FindMessage(direction, kind, subKind);
    const uint16_t sequence = GetU16(message + 2);
    std::string line = std::string(arrow) + " " + Letter(kind) + "/" + Letter(subKind) + " " +
                       (row != nullptr ? row->name : "unknown");
    if (size < kValueOffset + 2) {
        std::snprintf(text, sizeof text, " seq=%u len=%zu short", sequence, lengthWord);
        return line + text;
    }
    const uint16_t value = GetU16(message + kValueOffset);
    const bool hex = row != nullptr && row->hexValue;
    std::snprintf(text, sizeof text,
                  hex ? " seq=%u value=0x%04X len=%zu" : " seq=%u value=%u len=%zu", sequence,
                  value, lengthWord);
    line += text;
    if (row == nullptr || row->payload == Payload::None) {
        return line;
    }
    const std::size_t payloadAt = PayloadOffset(row->payload);
    if (size < payloadAt) {
        return line + " short";
    }
    if (row->payload == Payload::DisplayPixels) {
        std::snprintf(text, sizeof text, " line=%u pixels=%zu", message[kValueOffset],
                      (size - payloadAt) / 2);
    } else {
        std::snprintf(text, sizeof text, " bytes=%zu", size - payloadAt);
    }
    line += text;
    return line;
}

}  // namespace wire
