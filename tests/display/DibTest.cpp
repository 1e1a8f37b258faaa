#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "display/BmpBuilder.h"
#include "display/CDib.h"
#include "display/CDibPal.h"
#include "res/Resources.h"

namespace {

using bmptest::BmpShape;
using bmptest::MakeBmp;

// What "the surface is unchanged" compares.
struct DibState {
    const BITMAPINFOHEADER* header;
    std::vector<uint8_t> headerBytes;
    const void* bits;
    bool ownsBits;
    const CDibPal* palette;

    explicit DibState(const CDib& dib)
        : header(dib.Header()), bits(dib.Bits()), ownsBits(dib.OwnsBits()), palette(dib.Palette()) {
        if (header != nullptr) {
            const auto* p = reinterpret_cast<const uint8_t*>(header);
            headerBytes.assign(p, p + sizeof(DibHeaderBlock));
        }
    }
    bool operator==(const DibState&) const = default;
};

BITMAPINFOHEADER InfoHeader(uint16_t bitCount, uint32_t colorsUsed) {
    BITMAPINFOHEADER h{};
    h.biSize = 40;
    h.biWidth = 1;
    h.biHeight = 1;
    h.biPlanes = 1;
    h.biBitCount = bitCount;
    h.biClrUsed = colorsUsed;
    return h;
}

TEST(CDibCountColours, Table) {
    struct Case {
        bool core;
        uint16_t bitCount;
        uint32_t colorsUsed;
        uint32_t expected;
    };
    const Case cases[] = {
        {false, 8, 0, 256}, {false, 8, 20, 20},    {false, 8, 1000, 256}, {true, 4, 0, 16},
        {false, 32, 0, 0},  {false, 24, 5, 5},     {false, 1, 0, 2},      {false, 1, 7, 2},
        {false, 4, 3, 3},   {true, 1, 0, 2},       {true, 8, 0, 256},     {true, 24, 0, 0},
        {false, 16, 0, 0},  {false, 32, 300, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "core " << c.core << " bits " << c.bitCount << " used " << c.colorsUsed);
        if (c.core) {
            // Only the 12 bytes of a core header are there to be read.
            auto core =
                std::make_unique<BITMAPCOREHEADER>(BITMAPCOREHEADER{12, 1, 1, 1, c.bitCount});
            EXPECT_EQ(CDib::CountColours(core.get()), c.expected);
        } else {
            const BITMAPINFOHEADER h = InfoHeader(c.bitCount, c.colorsUsed);
            EXPECT_EQ(CDib::CountColours(&h), c.expected);
        }
    }
}

TEST(CDib, NewSurfaceIsBlack16x16GreyRamp) {
    CDib dib;
    ASSERT_NE(dib.Header(), nullptr);
    EXPECT_EQ(dib.PixelWidth(), 16);
    EXPECT_EQ(dib.PixelHeight(), 16);
    EXPECT_EQ(dib.Header()->biSize, 40u);
    EXPECT_EQ(dib.Header()->biPlanes, 1);
    EXPECT_EQ(dib.Header()->biBitCount, 8);
    EXPECT_EQ(dib.Header()->biClrUsed, 0u);
    EXPECT_TRUE(dib.OwnsBits());
    const auto* bits = static_cast<const uint8_t*>(dib.Bits());
    for (int i = 0; i < 16 * 16; ++i) {
        ASSERT_EQ(bits[i], 0) << "byte " << i;
    }
    ASSERT_NE(dib.Palette(), nullptr);
    ASSERT_EQ(dib.Palette()->GetEntryCount(), 256u);
    PALETTEENTRY entries[256];
    ASSERT_EQ(dib.Palette()->GetPaletteEntries(0, 256, entries), 256u);
    for (int i = 0; i < 256; ++i) {
        const RGBQUAD& q = dib.ColourTable()[i];
        ASSERT_TRUE(q.rgbBlue == i && q.rgbGreen == i && q.rgbRed == i && q.rgbReserved == 0) << i;
        ASSERT_TRUE(entries[i].peRed == i && entries[i].peGreen == i && entries[i].peBlue == i &&
                    entries[i].peFlags == 0)
            << i;
    }
    EXPECT_EQ(entries[255].peRed, 0xFF);
    EXPECT_STREQ(dib.GetRuntimeClass()->m_lpszClassName, "CDib");
    EXPECT_TRUE(dib.IsKindOf(&CObject::kRuntimeClass));
    EXPECT_TRUE(dib.Palette()->IsKindOf(&CPalette::kRuntimeClass));
    EXPECT_STREQ(dib.Palette()->GetRuntimeClass()->m_lpszClassName, "CDibPal");
}

TEST(CDib, CreateBlankSizesAndRefusals) {
    struct Case {
        int32_t width;
        int32_t height;
        bool ok;
    };
    const Case cases[] = {
        {3, -2, true}, {5, 3, true}, {0, 0, true}, {-1, 4, false}, {0x7FFFFFFF, 0x7FFFFFFF, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        CDib dib;
        const DibState before(dib);
        ASSERT_EQ(dib.CreateBlank(c.width, c.height), c.ok);
        if (!c.ok) {
            EXPECT_TRUE(DibState(dib) == before);
            continue;
        }
        EXPECT_EQ(dib.PixelWidth(), c.width);
        EXPECT_EQ(dib.PixelHeight(), c.height);
        EXPECT_TRUE(dib.OwnsBits());
    }
}

TEST(CDib, FreeAllEmptiesAndLeavesOperationsHarmless) {
    CDib dib;
    dib.FreeAll();
    EXPECT_EQ(dib.Header(), nullptr);
    EXPECT_EQ(dib.Bits(), nullptr);
    EXPECT_EQ(dib.Palette(), nullptr);
    EXPECT_TRUE(dib.OwnsBits());
    EXPECT_EQ(dib.PixelWidth(), 0);
    dib.RebuildPalette();
    dib.UseSystemColours();
    EXPECT_EQ(dib.Palette(), nullptr);
    CBitmap target;
    ASSERT_TRUE(target.CreateCompatibleBitmap(4, 4));
    CDC dc(&target);
    dib.DrawAtPoint(&dc, 0, 0);
    EXPECT_EQ(dc.GetPixel(0, 0), 0u);
}

TEST(CDib, AttachBitmapBorrowsAndCopiesTable) {
    struct Info {
        BITMAPINFOHEADER header;
        RGBQUAD table[3];
    } info{InfoHeader(8, 3), {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}}};
    uint8_t bits[4] = {};
    CDib dib;
    ASSERT_TRUE(dib.AttachBitmap(&info.header, bits));
    EXPECT_EQ(dib.Bits(), bits);
    EXPECT_FALSE(dib.OwnsBits());
    EXPECT_EQ(std::memcmp(dib.ColourTable(), info.table, sizeof info.table), 0);
    EXPECT_EQ(dib.Palette()->GetEntryCount(), 3u);
    // Attaching again must not free the borrowed bits (ASan would see a bad free).
    uint8_t other[4] = {};
    ASSERT_TRUE(dib.AttachBitmap(&info.header, other));
    // The surface's own header as the source.
    ASSERT_TRUE(dib.AttachBitmap(dib.Header(), other));
    EXPECT_EQ(std::memcmp(dib.ColourTable(), info.table, sizeof info.table), 0);

    // More than 256 colours do not fit the header block: refused, surface unchanged.
    const BITMAPINFOHEADER big = InfoHeader(24, 300);
    const DibState before(dib);
    EXPECT_FALSE(dib.AttachBitmap(&big, other));
    EXPECT_TRUE(DibState(dib) == before);
}

TEST(CDib, AttachedBitmapWithoutTableHasPaletteObjectWithoutPlatformPalette) {
    const BITMAPINFOHEADER h = InfoHeader(32, 0);
    uint32_t bits = 0;
    CDib dib;
    ASSERT_TRUE(dib.AttachBitmap(&h, &bits));
    ASSERT_NE(dib.Palette(), nullptr);
    EXPECT_EQ(dib.Palette()->GetSafeHandle(), nullptr);
}

TEST(CDib, UseSystemColours) {
    struct Case {
        RGBQUAD in;
        RGBQUAD out;
    };
    // Entries are blue, green, red, reserved; the reserved byte is kept.
    const Case cases[] = {
        {{0x00, 0x00, 0x00, 0x11}, {0x00, 0x00, 0x00, 0x11}},  // button text
        {{0xFF, 0xFF, 0xFF, 0x22}, {0xFF, 0xFF, 0xFF, 0x22}},  // button highlight
        {{0x80, 0x80, 0x80, 0x33}, {0xA0, 0xA0, 0xA0, 0x33}},  // button shadow
        {{0xC0, 0xC0, 0xC0, 0x44}, {0xF0, 0xF0, 0xF0, 0x44}},  // button face
        {{0x81, 0x80, 0x80, 0x00}, {0x81, 0x80, 0x80, 0x00}},
        {{0x80, 0x80, 0x81, 0x00}, {0x80, 0x80, 0x81, 0x00}},
        {{0xC0, 0xC0, 0x00, 0x00}, {0xC0, 0xC0, 0x00, 0x00}},
        {{0x12, 0x34, 0x56, 0x78}, {0x12, 0x34, 0x56, 0x78}},
    };
    constexpr int kN = static_cast<int>(std::size(cases));
    struct Info {
        BITMAPINFOHEADER header;
        RGBQUAD table[kN];
    } info{InfoHeader(8, kN), {}};
    for (int i = 0; i < kN; ++i) {
        info.table[i] = cases[i].in;
    }
    uint8_t bits[4] = {};
    CDib dib;
    ASSERT_TRUE(dib.AttachBitmap(&info.header, bits));
    dib.UseSystemColours();
    PALETTEENTRY entries[kN];
    ASSERT_EQ(dib.Palette()->GetPaletteEntries(0, kN, entries), static_cast<UINT>(kN));
    for (int i = 0; i < kN; ++i) {
        SCOPED_TRACE(testing::Message() << "case " << i);
        const RGBQUAD& got = dib.ColourTable()[i];
        EXPECT_EQ(std::memcmp(&got, &cases[i].out, sizeof got), 0);
        EXPECT_EQ(entries[i].peRed, cases[i].out.rgbRed);
        EXPECT_EQ(entries[i].peBlue, cases[i].out.rgbBlue);
    }
    // Only the counted entries are looked at.
    EXPECT_EQ(dib.ColourTable()[kN].rgbRed, 0);
}

TEST(CDibLoad, InfoHeader8Bit) {
    BmpShape shape;
    shape.colorsUsed = 3;
    shape.tableEntries = 3;
    const std::vector<uint8_t> file = MakeBmp(shape);
    CMemFile stream(file.data(), file.size());
    CDib dib;
    ASSERT_TRUE(dib.LoadFromStream(stream));
    EXPECT_EQ(std::memcmp(dib.Header(), file.data() + 14, 40), 0);
    EXPECT_EQ(std::memcmp(dib.ColourTable(), file.data() + 54, 12), 0);
    EXPECT_EQ(std::memcmp(dib.Bits(), file.data() + 66, 8), 0);
    EXPECT_TRUE(dib.OwnsBits());
    EXPECT_EQ(dib.Palette()->GetEntryCount(), 3u);
}

TEST(CDibLoad, CoreHeader1BitReadsTwoTripleEntries) {
    BmpShape shape;
    shape.headerSize = 12;
    shape.width = 8;
    shape.height = 8;
    shape.bitCount = 1;
    shape.tableEntries = 2;
    shape.bitsBytes = 32;
    const std::vector<uint8_t> file = MakeBmp(shape);
    ASSERT_EQ(file.size(), 14u + 12 + 6 + 32);
    CMemFile stream(file.data(), file.size());
    CDib dib;
    ASSERT_TRUE(dib.LoadFromStream(stream));
    const BITMAPINFOHEADER& h = *dib.Header();
    EXPECT_EQ(h.biSize, 40u);
    EXPECT_EQ(h.biWidth, 8);
    EXPECT_EQ(h.biHeight, 8);
    EXPECT_EQ(h.biPlanes, 1);
    EXPECT_EQ(h.biBitCount, 1);
    EXPECT_EQ(h.biClrUsed, 0u);
    EXPECT_EQ(h.biCompression, 0u);
    EXPECT_EQ(h.biSizeImage, 0u);
    const RGBQUAD expected[2] = {{10, 20, 30, 0}, {11, 21, 31, 0}};
    EXPECT_EQ(std::memcmp(dib.ColourTable(), expected, sizeof expected), 0);
    EXPECT_EQ(std::memcmp(dib.Bits(), file.data() + 32, 32), 0);
    EXPECT_EQ(dib.Palette()->GetEntryCount(), 2u);
}

TEST(CDibLoad, OffsetsCountFromTheStreamPosition) {
    BmpShape shape;
    shape.bitCount = 32;
    shape.width = 2;
    shape.height = 1;
    shape.bitsBytes = 8;
    const std::vector<uint8_t> bmp = MakeBmp(shape);
    std::vector<uint8_t> file(7, 0xEE);
    file.insert(file.end(), bmp.begin(), bmp.end());
    CMemFile stream(file.data(), file.size());
    ASSERT_EQ(stream.Seek(7, CFile::begin), 7);
    CDib dib;
    ASSERT_TRUE(dib.LoadFromStream(stream));
    EXPECT_EQ(std::memcmp(dib.Bits(), bmp.data() + 54, 8), 0);
    EXPECT_EQ(dib.Palette()->GetSafeHandle(), nullptr);
}

// Every refusal must leave the surface exactly as it was, including a loaded one.
void ExpectRefusedUnchanged(const std::vector<uint8_t>& file, std::size_t length) {
    BmpShape shape;
    shape.tableEntries = 256;
    const std::vector<uint8_t> good = MakeBmp(shape);
    CMemFile goodStream(good.data(), good.size());
    CDib dib;
    ASSERT_TRUE(dib.LoadFromStream(goodStream));
    const DibState before(dib);
    CMemFile stream(file.data(), length);
    EXPECT_FALSE(dib.LoadFromStream(stream));
    EXPECT_TRUE(DibState(dib) == before);
}

TEST(CDibLoad, RefusedHeadersLeaveSurfaceUnchanged) {
    struct Case {
        const char* name;
        uint32_t headerSize;
        uint16_t type;
    };
    const Case cases[] = {
        {"108-byte header", 108, 0x4D42}, {"124-byte header", 124, 0x4D42},
        {"64-byte header", 64, 0x4D42},   {"0-byte header", 0, 0x4D42},
        {"type BA", 40, 0x4142},          {"type mb", 40, 0x626D},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BmpShape shape;
        shape.headerSize = c.headerSize < 40 ? 40 : c.headerSize;
        std::vector<uint8_t> file = MakeBmp(shape);
        bmptest::SetU32(file, 14, c.headerSize);
        file[0] = static_cast<uint8_t>(c.type);
        file[1] = static_cast<uint8_t>(c.type >> 8);
        ExpectRefusedUnchanged(file, file.size());
    }
}

TEST(CDibLoad, TruncatedAtEveryOffsetIsRefused) {
    struct Case {
        const char* name;
        BmpShape shape;
    };
    const Case cases[] = {
        {"info 8-bit", {40, 4, 2, 8, 3, 3, 8}},
        {"info 32-bit", {40, 2, 2, 32, 0, 0, 16}},
        {"core 4-bit", {12, 8, 4, 4, 0, 16, 16}},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> file = MakeBmp(c.shape);
        {
            CMemFile whole(file.data(), file.size());
            CDib dib;
            ASSERT_TRUE(dib.LoadFromStream(whole)) << c.name;
        }
        for (std::size_t cut = 0; cut < file.size(); ++cut) {
            SCOPED_TRACE(testing::Message() << c.name << " cut at " << cut);
            ExpectRefusedUnchanged(file, cut);
        }
    }
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Inputs that once made the loader allocate garbage or hand drawing too few bits.
TEST(CDibLoad, MalformedFilesAreRefused) {
    const char* const files[] = {
        "size-below-offset.bmp",   // the bits size would be negative
        "size-4g.bmp",             // a file size field of 0xFFFFFFFF
        "too-many-colours.bmp",    // 24 bits with 300 colours used
        "bits-short-of-rows.bmp",  // 32-bit 128 x 128 with 16 bytes of bits
        "v5-header.bmp",           // 124-byte header
        // Found by the fuzzer while the row check was missing: drawing read past the bits.
        "fuzz-bits-short-of-rows.bmp",
    };
    for (const char* name : files) {
        SCOPED_TRACE(name);
        const std::string path = std::string(QUIBB_TEST_DATA_DIR) + "/display/" + name;
        const std::vector<uint8_t> file = ReadWholeFile(path);
        ASSERT_FALSE(file.empty()) << path;
        ExpectRefusedUnchanged(file, file.size());
        CDib dib;
        EXPECT_FALSE(dib.LoadFromFileName(path.c_str()));
        EXPECT_EQ(dib.PixelWidth(), 16);
    }
}

TEST(CDibLoad, FromFileName) {
    BmpShape shape;
    shape.tableEntries = 256;
    const std::vector<uint8_t> file = MakeBmp(shape);
    const std::string path = testing::TempDir() + "/quibb-dib-load.bmp";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()),
                  static_cast<std::streamsize>(file.size()));
    }
    CDib dib;
    ASSERT_TRUE(dib.LoadFromFileName(path.c_str()));
    EXPECT_EQ(dib.PixelWidth(), 4);
    EXPECT_EQ(std::memcmp(dib.Bits(), file.data() + 14 + 40 + 1024, 8), 0);
    std::remove(path.c_str());

    const DibState before(dib);
    EXPECT_FALSE(dib.LoadFromFileName(path.c_str()));
    EXPECT_FALSE(dib.LoadFromFileName(testing::TempDir().c_str()));  // a directory
    EXPECT_TRUE(DibState(dib) == before);
}

TEST(CDibLoad, FromResource) {
    const ResourceData res = FindResourceData(ResourceKind::BITMAP, kIdbHitMap);
    ASSERT_NE(res.data, nullptr);
    uint32_t offBits;
    std::memcpy(&offBits, res.data + 10, 4);
    BITMAPINFOHEADER info;
    std::memcpy(&info, res.data + 14, 40);

    CDib dib;
    ASSERT_TRUE(dib.LoadFromResourceId(kIdbHitMap));
    EXPECT_EQ(dib.PixelWidth(), info.biWidth);
    EXPECT_EQ(dib.PixelHeight(), info.biHeight);
    EXPECT_EQ(dib.Bits(), res.data + offBits);
    EXPECT_FALSE(dib.OwnsBits());

    const DibState before(dib);
    const char* const missing[] = {"HITMAP", "#", "#184x", "# 184", "#-184", "#99999", "#9999", ""};
    for (const char* name : missing) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(dib.LoadFromResourceName(name));
        EXPECT_TRUE(DibState(dib) == before);
    }
    EXPECT_FALSE(dib.LoadFromResourceId(9999));
    EXPECT_TRUE(dib.LoadFromResourceName("#184"));
}

}  // namespace
