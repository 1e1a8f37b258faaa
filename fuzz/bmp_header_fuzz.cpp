// Parses arbitrary bytes as the front of a bitmap file under every combination of the parser's
// rules, and reads all that an accepted header says lies in the file: the colour table, the
// bits and the last row. The input is copied to a buffer of exactly its size, so a check that
// the parser lacks shows up as a read past it. Accepted headers must also keep the promises of
// their rules, and the head alone (as a stream loader hands it over, with the file's size) must
// give the same answer as the whole file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/BmpHeader.h"

namespace {

using platform::BmpBitsEnd;
using platform::BmpColourRule;
using platform::BmpHeader;
using platform::BmpRules;

void Expect(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "bmp_header_fuzz: %s\n", what);
        std::abort();
    }
}

void Touch(const uint8_t* bytes, uint64_t count) {
    volatile uint8_t sum = 0;
    for (uint64_t i = 0; i < count; ++i) {
        sum = static_cast<uint8_t>(sum + bytes[i]);
    }
}

bool SameHeader(const BmpHeader& a, const BmpHeader& b) {
    return a.fileSize == b.fileSize && a.bitsOffset == b.bitsOffset && a.core == b.core &&
           std::memcmp(&a.info, &b.info, sizeof a.info) == 0 && a.colours == b.colours &&
           a.tableOffset == b.tableOffset && a.tableBytes == b.tableBytes &&
           a.rowBytes == b.rowBytes && a.rows == b.rows && a.bitsBytes == b.bitsBytes;
}

BmpRules RulesFor(unsigned combination, std::size_t size) {
    BmpRules rules;
    rules.acceptCoreHeader = (combination & 1) != 0;
    rules.colours =
        (combination & 2) != 0 ? BmpColourRule::kIndexedDepths : BmpColourRule::kUsedField;
    rules.bitsEnd = (combination & 4) != 0 ? BmpBitsEnd::kSizeField : BmpBitsEnd::kFileEnd;
    rules.bitsAfterTable = (combination & 8) != 0;
    if ((combination & 16) != 0) {
        rules.maxBitsBytes = size / 2;
    }
    return rules;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::vector<uint8_t> file(data, data + size);
    const std::vector<uint8_t> head(
        data, data + (size < platform::kBmpHeadBytes ? size : platform::kBmpHeadBytes));
    for (unsigned combination = 0; combination < 32; ++combination) {
        const BmpRules rules = RulesFor(combination, size);
        BmpHeader parsed;
        const bool accepted =
            platform::ParseBmpHeader(file.data(), file.size(), file.size(), rules, parsed);
        BmpHeader fromHead;
        const bool headAccepted =
            platform::ParseBmpHeader(head.data(), head.size(), file.size(), rules, fromHead);
        Expect(accepted == headAccepted, "the head alone is judged otherwise than the file");
        if (!accepted) {
            continue;
        }
        Expect(SameHeader(parsed, fromHead), "the head alone gives another header");
        Expect(parsed.colours <= platform::kBmpMaxColours, "too many colours");
        Expect(parsed.core ? rules.acceptCoreHeader : parsed.info.biSize == 40,
               "a header size the rules do not take");
        Expect(parsed.bitsBytes <= rules.maxBitsBytes, "more bits than allowed");
        if (rules.bitsAfterTable) {
            Expect(parsed.bitsOffset >= parsed.tableOffset + parsed.tableBytes,
                   "bits inside the table");
        }
        if (rules.bitsEnd == BmpBitsEnd::kSizeField) {
            Expect(parsed.bitsOffset + parsed.bitsBytes == parsed.fileSize,
                   "bits that do not end at the size field");
        }
        Touch(file.data() + parsed.tableOffset, parsed.tableBytes);
        Touch(file.data() + parsed.bitsOffset, parsed.bitsBytes);
        if (parsed.info.biCompression == BI_RGB && parsed.rows > 0 && parsed.rowBytes > 0) {
            Touch(file.data() + parsed.bitsOffset + (parsed.rows - 1) * parsed.rowBytes,
                  parsed.rowBytes);
        }
    }
    return 0;
}
