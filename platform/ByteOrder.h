#pragma once
// Little-endian fields in byte buffers: the wire, the control channel's datagrams and bitmap
// files all store their numbers this way, whatever the machine's own order. Byte by byte, so
// that no alignment or aliasing rule is involved and the functions work in constant
// expressions.

#include <cstdint>

namespace platform {

constexpr uint16_t GetU16(const uint8_t* at) {
    return static_cast<uint16_t>(at[0] | (at[1] << 8));
}

constexpr uint32_t GetU32(const uint8_t* at) {
    return uint32_t{at[0]} | (uint32_t{at[1]} << 8) | (uint32_t{at[2]} << 16) |
           (uint32_t{at[3]} << 24);
}

constexpr uint64_t GetU64(const uint8_t* at) {
    return uint64_t{GetU32(at)} | (uint64_t{GetU32(at + 4)} << 32);
}

// Two's complement, as the formats store signed fields.
constexpr int32_t GetI32(const uint8_t* at) {
    return static_cast<int32_t>(GetU32(at));
}

constexpr void PutU16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
}

constexpr void PutU32(uint8_t* at, uint32_t value) {
    PutU16(at, static_cast<uint16_t>(value));
    PutU16(at + 2, static_cast<uint16_t>(value >> 16));
}

constexpr void PutU64(uint8_t* at, uint64_t value) {
    PutU32(at, static_cast<uint32_t>(value));
    PutU32(at + 4, static_cast<uint32_t>(value >> 32));
}

}  // namespace platform
