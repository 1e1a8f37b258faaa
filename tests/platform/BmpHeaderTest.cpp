#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "display/BmpBuilder.h"
#include "platform/BmpHeader.h"
#include "platform/ByteOrder.h"

namespace {

using bmptest::BmpShape;
using bmptest::MakeBmp;
using platform::BmpBitsEnd;
using platform::BmpColourRule;
using platform::BmpHeader;
using platform::BmpRules;
using Bytes = std::vector<uint8_t>;
using Edit = std::function<void(Bytes&)>;

// 8 bits, 4 x 2, three colours: 54 header bytes, a 12-byte table, 8 bytes of bits.
BmpShape Indexed() {
    BmpShape s;
    s.colorsUsed = 3;
    s.tableEntries = 3;
    return s;
}

// 1 bit, 8 x 8, after a core header: 26 header bytes, two 3-byte entries, 32 bytes of bits.
BmpShape Core() {
    BmpShape s;
    s.headerSize = 12;
    s.width = 8;
    s.height = 8;
    s.bitCount = 1;
    s.tableEntries = 2;
    s.bitsBytes = 32;
    return s;
}

// 24 bits, 2 x 2: rows of 8 bytes, no table written.
BmpShape Deep(uint32_t colorsUsed, uint32_t tableEntries) {
    BmpShape s;
    s.width = 2;
    s.bitCount = 24;
    s.colorsUsed = colorsUsed;
    s.tableEntries = tableEntries;
    s.bitsBytes = 16;
    return s;
}

void SetU16(Bytes& b, std::size_t at, uint16_t v) {
    platform::PutU16(b.data() + at, v);
}
void SetU32(Bytes& b, std::size_t at, uint32_t v) {
    platform::PutU32(b.data() + at, v);
}

constexpr BmpRules kLoose{};
constexpr BmpRules kCore{.acceptCoreHeader = true};
constexpr BmpRules kIndexedOnly{.colours = BmpColourRule::kIndexedDepths};
constexpr BmpRules kSizeField{.bitsEnd = BmpBitsEnd::kSizeField};
constexpr BmpRules kAfterTable{.bitsAfterTable = true};
constexpr BmpRules kEightBytes{.maxBitsBytes = 8};
constexpr BmpRules kSevenBytes{.maxBitsBytes = 7};

// What an accepted header reports.
struct Layout {
    uint32_t colours;
    uint64_t tableOffset;
    uint64_t tableBytes;
    uint32_t bitsOffset;
    uint64_t bitsBytes;
    uint64_t rowBytes;
    uint64_t rows;
};

struct HeaderCase {
    const char* name;
    BmpShape shape;
    Edit edit;  // may be empty
    BmpRules rules;
    bool accepted;
    Layout layout;  // when accepted
};

TEST(BmpHeader, ChecksEveryOffsetAndSizeUnderEachRule) {
    const HeaderCase cases[] = {
        {"info header", Indexed(), {}, kLoose, true, {3, 54, 12, 66, 8, 4, 2}},
        {"top-down rows",
         Indexed(),
         [](Bytes& b) { SetU32(b, 22, static_cast<uint32_t>(-2)); },
         kLoose,
         true,
         {3, 54, 12, 66, 8, 4, 2}},
        {"core header refused by default", Core(), {}, kLoose, false, {}},
        {"core header where allowed", Core(), {}, kCore, true, {2, 26, 6, 32, 32, 4, 8}},
        {"core file shorter than an info header",
         [] {
             BmpShape s = Core();
             s.width = 1;
             s.height = 1;
             s.bitsBytes = 4;
             return s;
         }(),
         {},
         kCore,
         false,
         {}},
        {"no magic", Indexed(), [](Bytes& b) { b[1] = 'A'; }, kCore, false, {}},
        {"108-byte header", Indexed(), [](Bytes& b) { SetU32(b, 14, 108); }, kCore, false, {}},
        {"124-byte header", Indexed(), [](Bytes& b) { SetU32(b, 14, 124); }, kCore, false, {}},
        {"0-byte header", Indexed(), [](Bytes& b) { SetU32(b, 14, 0); }, kCore, false, {}},

        // Colour tables.
        {"full 8-bit table past the end",
         Indexed(),
         [](Bytes& b) { SetU32(b, 46, 0); },
         kLoose,
         false,
         {}},
        {"colours used above the depth's table",
         [] {
             BmpShape s = Indexed();
             s.bitCount = 1;
             s.width = 32;
             s.colorsUsed = 7;
             return s;
         }(),
         {},
         kLoose,
         true,
         {2, 54, 8, 66, 8, 4, 2}},
        {"24 bits with a table", Deep(5, 5), {}, kLoose, true, {5, 54, 20, 74, 16, 8, 2}},
        {"24 bits: no table by depth",
         Deep(5, 5),
         {},
         kIndexedOnly,
         true,
         {0, 54, 0, 74, 16, 8, 2}},
        {"24 bits with 300 colours", Deep(300, 0), {}, kLoose, false, {}},
        {"24 bits with 300 colours, no table by depth",
         Deep(300, 0),
         {},
         kIndexedOnly,
         true,
         {0, 54, 0, 54, 16, 8, 2}},
        {"bits inside the table",
         Indexed(),
         [](Bytes& b) { SetU32(b, 10, 58); },
         kLoose,
         true,
         {3, 54, 12, 58, 16, 4, 2}},
        {"bits inside the table, refused after it",
         Indexed(),
         [](Bytes& b) { SetU32(b, 10, 58); },
         kAfterTable,
         false,
         {}},
        {"bits right after the table", Indexed(), {}, kAfterTable, true, {3, 54, 12, 66, 8, 4, 2}},

        // Where the bits end.
        {"bits offset past the end",
         Indexed(),
         [](Bytes& b) { SetU32(b, 10, 0xFFFFFFF0u); },
         kLoose,
         false,
         {}},
        {"size field below the offset",
         Indexed(),
         [](Bytes& b) { SetU32(b, 2, 60); },
         kSizeField,
         false,
         {}},
        {"size field below the offset, bits to the end",
         Indexed(),
         [](Bytes& b) { SetU32(b, 2, 60); },
         kLoose,
         true,
         {3, 54, 12, 66, 8, 4, 2}},
        {"size field past the file",
         Indexed(),
         [](Bytes& b) { SetU32(b, 2, 0xFFFFFFFFu); },
         kSizeField,
         false,
         {}},
        {"size field short of the file",
         Indexed(),
         [](Bytes& b) {
             b.resize(b.size() + 8);
             SetU32(b, 2, 74);
         },
         kSizeField,
         true,
         {3, 54, 12, 66, 8, 4, 2}},
        {"bits at their limit", Indexed(), {}, kEightBytes, true, {3, 54, 12, 66, 8, 4, 2}},
        {"bits over their limit", Indexed(), {}, kSevenBytes, false, {}},

        // Rows.
        {"bits a byte short of the rows",
         Indexed(),
         [](Bytes& b) { b.pop_back(); },
         kLoose,
         false,
         {}},
        {"compressed rows are not counted",
         Indexed(),
         [](Bytes& b) {
             SetU32(b, 30, 1);
             b.pop_back();
         },
         kLoose,
         true,
         {3, 54, 12, 66, 7, 4, 2}},
        {"zero width",
         Indexed(),
         [](Bytes& b) { SetU32(b, 18, 0); },
         kLoose,
         true,
         {3, 54, 12, 66, 8, 0, 2}},
        {"most negative height",
         Indexed(),
         [](Bytes& b) { SetU32(b, 22, 0x80000000u); },
         kLoose,
         false,
         {}},
        {"widest row of the deepest pixels",
         Deep(0, 0),
         [](Bytes& b) {
             SetU32(b, 18, 0x80000000u);
             SetU16(b, 28, 0xFFFF);
         },
         kLoose,
         false,
         {}},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = MakeBmp(c.shape);
        if (c.edit) {
            c.edit(file);
        }
        BmpHeader parsed;
        parsed.colours = 999;
        ASSERT_EQ(platform::ParseBmpHeader(file.data(), file.size(), file.size(), c.rules, parsed),
                  c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(parsed.colours, 999u) << "written although refused";
            continue;
        }
        EXPECT_EQ(parsed.colours, c.layout.colours);
        EXPECT_EQ(parsed.tableOffset, c.layout.tableOffset);
        EXPECT_EQ(parsed.tableBytes, c.layout.tableBytes);
        EXPECT_EQ(parsed.bitsOffset, c.layout.bitsOffset);
        EXPECT_EQ(parsed.bitsBytes, c.layout.bitsBytes);
        EXPECT_EQ(parsed.rowBytes, c.layout.rowBytes);
        EXPECT_EQ(parsed.rows, c.layout.rows);
        EXPECT_EQ(parsed.core, c.shape.headerSize == 12);
        // Copies: the packed fields cannot bind to the references that EXPECT_EQ takes.
        const uint32_t headerSize = parsed.info.biSize;
        const uint16_t bitCount = parsed.info.biBitCount;
        EXPECT_EQ(headerSize, 40u);
        EXPECT_EQ(bitCount, platform::GetU16(file.data() + (parsed.core ? 24 : 28)));
    }
}

// A stream loader hands over the first bytes only, and the file's size.
TEST(BmpHeader, ReadsOnlyTheHeadItIsGiven) {
    const Bytes file = MakeBmp(Indexed());
    // Exactly the head, so that a read past it shows under the sanitizers.
    const Bytes head(file.begin(), file.begin() + platform::kBmpHeadBytes);
    BmpHeader whole;
    BmpHeader fromHead;
    ASSERT_TRUE(platform::ParseBmpHeader(file.data(), file.size(), file.size(), kLoose, whole));
    ASSERT_TRUE(platform::ParseBmpHeader(head.data(), head.size(), file.size(), kLoose, fromHead));
    EXPECT_EQ(fromHead.bitsOffset, whole.bitsOffset);
    EXPECT_EQ(fromHead.bitsBytes, whole.bitsBytes);

    struct Refusal {
        const char* name;
        const uint8_t* head;
        std::size_t headBytes;
        uint64_t fileBytes;
    };
    const Refusal refusals[] = {
        {"no head", nullptr, platform::kBmpHeadBytes, file.size()},
        {"head one byte short", head.data(), head.size() - 1, file.size()},
        {"file one byte short of a head", head.data(), head.size(), head.size() - 1},
        {"file shorter than its bits", head.data(), head.size(), file.size() - 1},
    };
    for (const Refusal& r : refusals) {
        BmpHeader parsed;
        EXPECT_FALSE(platform::ParseBmpHeader(r.head, r.headBytes, r.fileBytes, kLoose, parsed))
            << r.name;
    }
}

TEST(BmpHeader, ColourEntriesByRule) {
    struct Case {
        uint16_t bitCount;
        uint32_t coloursUsed;
        uint32_t indexedDepths;
        uint32_t usedField;
    };
    const Case cases[] = {
        {1, 0, 2, 2},  {1, 7, 2, 2},      {2, 0, 4, 0},        {2, 9, 4, 9},
        {4, 3, 3, 3},  {8, 0, 256, 256},  {8, 1000, 256, 256}, {16, 5, 0, 5},
        {24, 0, 0, 0}, {32, 300, 0, 300}, {0, 0, 0, 0},        {0, 4, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bitCount << " bits, " << c.coloursUsed << " used");
        EXPECT_EQ(
            platform::BmpColourEntries(c.bitCount, c.coloursUsed, BmpColourRule::kIndexedDepths),
            c.indexedDepths);
        EXPECT_EQ(platform::BmpColourEntries(c.bitCount, c.coloursUsed, BmpColourRule::kUsedField),
                  c.usedField);
    }
}

}  // namespace
