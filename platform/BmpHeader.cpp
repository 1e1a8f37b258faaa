/*
 * Turns the front of a bitmap file into one common header form and refuses it unless the table and
 * bits it describes fit the file. ParseBmpHeader reads the fields, derives the table's place, then
 * the extent of the bits, and last measures the rows against them. Each step uses values that
 * earlier ones have checked, so their order matters.
 */
#include "platform/BmpHeader.h"

#include <algorithm>

#include "platform/ByteOrder.h"

namespace platform {
namespace {

// Negates in unsigned 64 bits, because -2147483648 has no positive int32_t; here it gives
// 2147483648.
uint64_t Magnitude(int32_t v) {
    return v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

uint32_t FullTable(uint16_t bitCount) {
    switch (bitCount) {
        case 1:
            return 2;
        case 4:
            return 16;
        case 8:
            return 256;
        default:
            return 0;
    }
}

BITMAPINFOHEADER ReadInfoHeader(const uint8_t* p) {
    BITMAPINFOHEADER h{};
    h.biSize = GetU32(p);
    h.biWidth = GetI32(p + 4);
    h.biHeight = GetI32(p + 8);
    h.biPlanes = GetU16(p + 12);
    h.biBitCount = GetU16(p + 14);
    h.biCompression = GetU32(p + 16);
    h.biSizeImage = GetU32(p + 20);
    h.biXPelsPerMeter = GetI32(p + 24);
    h.biYPelsPerMeter = GetI32(p + 28);
    h.biClrUsed = GetU32(p + 32);
    h.biClrImportant = GetU32(p + 36);
    return h;
}

BITMAPINFOHEADER WidenCoreHeader(const uint8_t* p) {
    BITMAPINFOHEADER h{};
    h.biSize = kBmpInfoHeaderBytes;
    h.biWidth = GetU16(p + 4);
    h.biHeight = GetU16(p + 6);
    h.biPlanes = GetU16(p + 8);
    h.biBitCount = GetU16(p + 10);
    return h;
}

}  // namespace

uint32_t BmpColourEntries(uint16_t bitCount, uint32_t coloursUsed, BmpColourRule rule) {
    if (rule == BmpColourRule::kIndexedDepths) {
        if (bitCount < 1 || bitCount > 8) {
            return 0;
        }
        const uint32_t full = uint32_t{1} << bitCount;
        return coloursUsed == 0 ? full : std::min(coloursUsed, full);
    }
    const uint32_t full = FullTable(bitCount);
    const uint32_t count = coloursUsed != 0 ? coloursUsed : full;
    // A full of 0 means no cap at this depth: 24 bits with 300 colours used gives 300, which
    // ParseBmpHeader then refuses.
    return full != 0 ? std::min(count, full) : count;
}

bool ParseBmpHeader(const uint8_t* head, std::size_t headBytes, uint64_t fileBytes,
                    const BmpRules& rules, BmpHeader& out) {
    if (head == nullptr || headBytes < kBmpHeadBytes || fileBytes < kBmpHeadBytes ||
        GetU16(head) != kBmpFileType) {
        return false;
    }
    BmpHeader h;
    h.fileSize = GetU32(head + 2);
    h.bitsOffset = GetU32(head + 10);
    const uint8_t* info = head + kBmpFileHeaderBytes;
    const uint32_t headerSize = GetU32(info);
    // Where the rules refuse a core header, core stays false and size 12 fails the next test.
    h.core = headerSize == kBmpCoreHeaderBytes && rules.acceptCoreHeader;
    if (!h.core && headerSize != kBmpInfoHeaderBytes) {
        return false;
    }
    h.info = h.core ? WidenCoreHeader(info) : ReadInfoHeader(info);

    h.colours = BmpColourEntries(h.info.biBitCount, h.info.biClrUsed, rules.colours);
    if (h.colours > kBmpMaxColours) {
        return false;
    }
    h.tableOffset = kBmpFileHeaderBytes + headerSize;
    h.tableBytes = uint64_t{h.colours} * (h.core ? sizeof(RGBTRIPLE) : sizeof(RGBQUAD));
    const uint64_t tableEnd = h.tableOffset + h.tableBytes;
    if (tableEnd > fileBytes || (rules.bitsAfterTable && h.bitsOffset < tableEnd)) {
        return false;
    }

    const uint64_t bitsEnd = rules.bitsEnd == BmpBitsEnd::kSizeField ? h.fileSize : fileBytes;
    // The first test keeps the subtraction below from wrapping; the second matters only when the
    // end comes from the file's size field.
    if (h.bitsOffset > bitsEnd || bitsEnd > fileBytes) {
        return false;
    }
    h.bitsBytes = bitsEnd - h.bitsOffset;
    if (h.bitsBytes > rules.maxBitsBytes) {
        return false;
    }

    // At most 2^31 pixels of 65535 bits: far inside 64 bits. Rows are compared by division.
    h.rowBytes = (Magnitude(h.info.biWidth) * h.info.biBitCount + 31) / 32 * 4;
    h.rows = Magnitude(h.info.biHeight);
    // A row of 3 pixels at 24 bits takes 12 bytes, so 100 bytes hold 8 rows and a height of 9 is
    // refused. A width or depth of 0 gives empty rows, which must skip the division.
    if (h.info.biCompression == BI_RGB && h.rowBytes != 0 && h.rows > h.bitsBytes / h.rowBytes) {
        return false;
    }
    out = h;
    return true;
}

}  // namespace platform
