// The small platform services the display stands on: streams, palettes, system colours.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "platform/framework/File.h"
#include "platform/framework/Gdi.h"
#include "platform/framework/Palette.h"

namespace {

// Both kinds of stream must behave alike; the loader only sees the CFile interface.
void ExerciseStream(CFile& file) {
    // The stream holds the bytes 0..9.
    EXPECT_EQ(file.GetLength(), 10u);
    EXPECT_EQ(file.GetPosition(), 0u);
    uint8_t buf[16] = {};
    EXPECT_EQ(file.Read(buf, 4), 4u);
    EXPECT_EQ(buf[3], 3);
    EXPECT_EQ(file.GetPosition(), 4u);
    // Seek returns the new position, so 4 - 2 gives 2. The next read asks for 16 bytes, finds
    // bytes 2 to 9 and reports 8.
    EXPECT_EQ(file.Seek(-2, CFile::current), 2);
    EXPECT_EQ(file.Read(buf, 16), 8u);  // short at the end
    EXPECT_EQ(buf[0], 2);
    EXPECT_EQ(file.Read(buf, 1), 0u);
    // From the end the offset is added to the length: 10 - 1 = 9. The position stays 9 through the
    // refused seek that follows.
    EXPECT_EQ(file.Seek(-1, CFile::end), 9);
    EXPECT_EQ(file.Seek(-1, CFile::begin), -1);
    EXPECT_EQ(file.GetPosition(), 9u) << "a failed seek keeps the position";
    // Only a target before the start is refused. A seek past the end succeeds, and a read from
    // there returns 0 bytes.
    EXPECT_EQ(file.Seek(100, CFile::begin), 100);
    EXPECT_EQ(file.Read(buf, 1), 0u);
    file.Close();
    EXPECT_FALSE(file.IsOpen());
    // On a closed stream a read reports 0 bytes, just as at the end, while a seek reports failure
    // with -1.
    EXPECT_EQ(file.Read(buf, 1), 0u);
    EXPECT_EQ(file.Seek(0, CFile::begin), -1);
}

TEST(PlatformStream, MemFile) {
    const uint8_t bytes[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    CMemFile file(bytes, sizeof bytes);
    EXPECT_TRUE(file.IsOpen());
    ExerciseStream(file);
}

TEST(PlatformStream, DiskFile) {
    const std::string path = testing::TempDir() + "/quibb-stream-test.bin";
    {
        std::ofstream out(path, std::ios::binary);
        // The values must match the array in the MemFile test, since ExerciseStream checks both
        // streams against bytes 0 to 9.
        for (char c = 0; c < 10; ++c) {
            out.put(c);
        }
    }
    CFile file;
    ASSERT_TRUE(file.Open(path.c_str(), CFile::modeRead | CFile::shareDenyWrite));
    ExerciseStream(file);
    // The file has to be gone before the next Open, which expects a missing path to fail. A
    // directory and a null path must fail as well.
    std::remove(path.c_str());
    EXPECT_FALSE(file.Open(path.c_str(), CFile::modeRead));
    EXPECT_FALSE(file.Open(testing::TempDir().c_str(), CFile::modeRead));
    EXPECT_FALSE(file.Open(nullptr, CFile::modeRead));
}

TEST(PlatformPalette, CreateHoldAndRelease) {
    auto record = std::make_unique<LOGPALETTE>();
    record->palVersion = 0x300;
    record->palNumEntries = 2;
    record->palPalEntry[0] = {1, 2, 3, 0};
    record->palPalEntry[1] = {4, 5, 6, 0};
    CPalette palette;
    EXPECT_EQ(palette.GetEntryCount(), 0u);
    ASSERT_TRUE(palette.CreatePalette(record.get()));
    PALETTEENTRY got[4] = {};
    // Four entries are asked for from index 1 of a palette of two, so the count is cut to 1 and
    // got[0] receives entry 1, whose blue is 6.
    EXPECT_EQ(palette.GetPaletteEntries(1, 4, got), 1u);
    EXPECT_EQ(got[0].peBlue, 6);
    EXPECT_EQ(palette.GetPaletteEntries(2, 1, got), 0u);

    // One entry over the limit is refused outright, not cut down to the limit.
    record->palNumEntries = kMaxPaletteEntries + 1;
    EXPECT_EQ(CreatePalette(record.get()), nullptr);
    EXPECT_EQ(CreatePalette(nullptr), nullptr);
    // Attaching null reports false but still takes effect: the palette created above is no longer
    // held.
    EXPECT_FALSE(palette.Attach(nullptr));
    EXPECT_EQ(palette.GetSafeHandle(), nullptr);
}

TEST(PlatformPalette, SelectIntoA32BitContextChangesNothing) {
    CBitmap bitmap;
    ASSERT_TRUE(bitmap.CreateCompatibleBitmap(2, 2));
    CDC dc(&bitmap);
    EXPECT_EQ(SelectPalette(&dc, nullptr, true), nullptr);
    LOGPALETTE record{0x300, 1, {}};
    HPALETTE palette = CreatePalette(&record);
    // The result is the palette selected before this call. Nothing was selected by hand yet, so it
    // is the stock one and not null.
    HPALETTE previous = SelectPalette(&dc, palette, true);
    ASSERT_NE(previous, nullptr);
    // Zero is the number of entries realized, since a 32-bit context needs no palette mapping.
    EXPECT_EQ(RealizePalette(&dc), 0u);
    EXPECT_FALSE(DeleteObject(previous)) << "the stock palette is never freed";
    EXPECT_TRUE(DeleteObject(palette));
}

TEST(PlatformPalette, SystemColours) {
    struct Case {
        int index;
        ColorRef colour;
    };
    // Every colour here has three equal channels, so the table says nothing about the channel
    // order of ColorRef.
    const Case cases[] = {
        {COLOR_BTNTEXT, 0x000000},
        {COLOR_BTNHIGHLIGHT, 0xFFFFFF},
        {COLOR_BTNSHADOW, 0xA0A0A0},
        {COLOR_BTNFACE, 0xF0F0F0},
        {0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetSysColor(c.index), c.colour) << "index " << c.index;
    }
}

}  // namespace
