#pragma once
// The front of a bitmap file: the 14-byte file header, then a 40-byte info header or, where the
// rules allow it, a 12-byte core header. The parse checks every offset and size these give
// against the file, so that a loader may read the colour table and the rows that the header
// describes without further bounds checks. Pure; no arithmetic here can overflow.
//
// The loaders differ in what they accept; BmpRules names each difference.

#include <cstddef>
#include <cstdint>
#include <limits>

#include "platform/framework/DibTypes.h"

namespace platform {

inline constexpr uint16_t kBmpFileType = 0x4D42;  // "BM"
inline constexpr std::size_t kBmpFileHeaderBytes = 14;
inline constexpr uint32_t kBmpInfoHeaderBytes = 40;
inline constexpr uint32_t kBmpCoreHeaderBytes = 12;
// What every parse reads: the file header and an info header's room, even before a core header.
inline constexpr std::size_t kBmpHeadBytes = kBmpFileHeaderBytes + kBmpInfoHeaderBytes;
// A table larger than this is refused.
inline constexpr uint32_t kBmpMaxColours = 256;

enum class BmpColourRule {
    // Only 1 to 8 bits per pixel have a table: colours-used entries, or 2^depth when that field
    // is 0, at most 2^depth.
    kIndexedDepths,
    // Colours-used entries at any depth when the field is not 0, at most 2, 16 or 256 for 1, 4
    // or 8 bits; with the field 0, those full tables for those depths and none for the others.
    kUsedField,
};

enum class BmpBitsEnd {
    // The bits run to the end of the file.
    kFileEnd,
    // The bits end where the file header's size field says, which must lie inside the file.
    kSizeField,
};

struct BmpRules {
    bool acceptCoreHeader = false;
    BmpColourRule colours = BmpColourRule::kUsedField;
    BmpBitsEnd bitsEnd = BmpBitsEnd::kFileEnd;
    // The bits may not begin before the colour table's end.
    bool bitsAfterTable = false;
    uint64_t maxBitsBytes = std::numeric_limits<uint64_t>::max();
};

struct BmpHeader {
    uint32_t fileSize = 0;    // the file header's size field
    uint32_t bitsOffset = 0;  // from the start of the file
    bool core = false;        // the file has a core header
    // A core header is widened to this form: size 40, the fields it lacks 0.
    BITMAPINFOHEADER info{};
    uint32_t colours = 0;      // colour-table entries
    uint64_t tableOffset = 0;  // from the start of the file
    uint64_t tableBytes = 0;   // 4 bytes an entry; 3 after a core header
    uint64_t rowBytes = 0;     // one row's bits, padded to 4 bytes
    uint64_t rows = 0;         // the height's magnitude
    uint64_t bitsBytes = 0;    // from bitsOffset to where the rules end the bits
};

// head holds the file's first headBytes bytes; the whole file has fileBytes. Refused: fewer than
// kBmpHeadBytes of either, another type than "BM", a header size other than 40 (or 12 where
// allowed), more than kBmpMaxColours colours, a colour table past the file's end, bits that
// begin past their end, more than maxBitsBytes of bits, and uncompressed bits too few for the
// rows. Rows of compressed bits are not counted. out is written only on success.
bool ParseBmpHeader(const uint8_t* head, std::size_t headBytes, uint64_t fileBytes,
                    const BmpRules& rules, BmpHeader& out);

// Colour-table entries for a depth and a colours-used field.
uint32_t BmpColourEntries(uint16_t bitCount, uint32_t coloursUsed, BmpColourRule rule);

}  // namespace platform
