#pragma once
// Builds bitmap file images byte by byte for the loader tests.

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/framework/DibTypes.h"

namespace bmptest {

inline void PutU16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

inline void PutU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

inline void SetU32(std::vector<uint8_t>& out, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

struct BmpShape {
    uint32_t headerSize = 40;  // 40, 12, 108, 124
    int32_t width = 4;
    int32_t height = 2;
    uint16_t bitCount = 8;
    uint32_t colorsUsed = 0;
    uint32_t tableEntries = 0;  // entries actually written
    uint32_t bitsBytes = 8;
};

// Table entry i is blue 10 + i, green 20 + i, red 30 + i; bits byte k is (k * 7 + 3) & 0xFF.
// The file size field counts every byte written and the bits follow the table.
inline std::vector<uint8_t> MakeBmp(const BmpShape& s) {
    std::vector<uint8_t> out;
    PutU16(out, 0x4D42);
    PutU32(out, 0);  // file size, set below
    PutU16(out, 0);
    PutU16(out, 0);
    PutU32(out, 0);  // offset of the bits, set below
    PutU32(out, s.headerSize);
    if (s.headerSize == 12) {
        PutU16(out, static_cast<uint16_t>(s.width));
        PutU16(out, static_cast<uint16_t>(s.height));
        PutU16(out, 1);
        PutU16(out, s.bitCount);
    } else {
        PutU32(out, static_cast<uint32_t>(s.width));
        PutU32(out, static_cast<uint32_t>(s.height));
        PutU16(out, 1);
        PutU16(out, s.bitCount);
        PutU32(out, BI_RGB);
        PutU32(out, 0);
        PutU32(out, 2835);
        PutU32(out, 2835);
        PutU32(out, s.colorsUsed);
        PutU32(out, 0);
        while (out.size() < 14 + s.headerSize) {
            out.push_back(0);
        }
    }
    for (uint32_t i = 0; i < s.tableEntries; ++i) {
        out.push_back(static_cast<uint8_t>(10 + i));
        out.push_back(static_cast<uint8_t>(20 + i));
        out.push_back(static_cast<uint8_t>(30 + i));
        if (s.headerSize != 12) {
            out.push_back(0);
        }
    }
    SetU32(out, 10, static_cast<uint32_t>(out.size()));
    for (uint32_t k = 0; k < s.bitsBytes; ++k) {
        out.push_back(static_cast<uint8_t>((k * 7 + 3) & 0xFF));
    }
    SetU32(out, 2, static_cast<uint32_t>(out.size()));
    return out;
}

}  // namespace bmptest
