#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/framework/Gdi.h"

namespace {

void Put16(std::vector<uint8_t>& b, std::size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// A bitmap file image. Pixels are given top line first, as palette indices for 1, 4 and 8
// bits and as 0x00RRGGBB otherwise; rows are written bottom-up unless topDown.
std::vector<uint8_t> MakeBmp(int bpp, int width, int height, const std::vector<uint32_t>& pixels,
                             const std::vector<uint32_t>& palette = {}, bool topDown = false) {
    const std::size_t stride = ((static_cast<std::size_t>(width) * bpp + 31) / 32) * 4;
    const std::size_t offBits = 54 + 4 * palette.size();
    std::vector<uint8_t> b(offBits + stride * static_cast<std::size_t>(height), 0);
    b[0] = 'B';
    b[1] = 'M';
    Put32(b, 2, static_cast<uint32_t>(b.size()));
    Put32(b, 10, static_cast<uint32_t>(offBits));
    Put32(b, 14, 40);
    Put32(b, 18, static_cast<uint32_t>(width));
    Put32(b, 22, static_cast<uint32_t>(topDown ? -height : height));
    Put16(b, 26, 1);
    Put16(b, 28, static_cast<uint16_t>(bpp));
    Put32(b, 46, static_cast<uint32_t>(bpp <= 8 ? palette.size() : 0));
    for (std::size_t i = 0; i < palette.size(); ++i) {
        Put32(b, 54 + 4 * i, palette[i]);
    }
    for (int y = 0; y < height; ++y) {
        const std::size_t row = static_cast<std::size_t>(topDown ? y : height - 1 - y);
        uint8_t* line = b.data() + offBits + row * stride;
        for (int x = 0; x < width; ++x) {
            const uint32_t v = pixels[static_cast<std::size_t>(y * width + x)];
            switch (bpp) {
                case 1:
                    line[x / 8] |= static_cast<uint8_t>((v & 1) << (7 - x % 8));
                    break;
                case 4:
                    line[x / 2] |= static_cast<uint8_t>((v & 0xF) << (x % 2 == 0 ? 4 : 0));
                    break;
                case 8:
                    line[x] = static_cast<uint8_t>(v);
                    break;
                case 24:
                    line[3 * x] = GetBValue(v);
                    line[3 * x + 1] = GetGValue(v);
                    line[3 * x + 2] = GetRValue(v);
                    break;
                default:
                    line[4 * x] = GetBValue(v);
                    line[4 * x + 1] = GetGValue(v);
                    line[4 * x + 2] = GetRValue(v);
                    line[4 * x + 3] = 0xEE;  // unused byte; must not reach the pixel
                    break;
            }
        }
    }
    return b;
}

std::vector<uint32_t> PixelsOf(const CBitmap& b) {
    std::vector<uint32_t> out;
    for (int y = 0; y < b.Height(); ++y) {
        for (int x = 0; x < b.Width(); ++x) {
            out.push_back(b.Pixel(x, y));
        }
    }
    return out;
}

TEST(GdiBmp, LoadsEveryDepthBothWaysUp) {
    const std::vector<uint32_t> grey16 = [] {
        std::vector<uint32_t> p;
        for (uint32_t i = 0; i < 16; ++i) {
            p.push_back(0xFF000000u | (i * 0x111111u));  // reserved byte set: ignored
        }
        return p;
    }();
    struct Case {
        const char* name;
        int bpp;
        int width;
        int height;
        std::vector<uint32_t> pixels;
        std::vector<uint32_t> palette;
        std::vector<uint32_t> expected;
    };
    const Case cases[] = {
        {"1 bit, 9 wide (two bytes a row)",
         1,
         9,
         2,
         {1, 0, 1, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0},
         {0x000000, 0x00FF8000},
         {0xFF8000, 0, 0xFF8000, 0xFF8000, 0, 0, 0, 0, 0xFF8000, 0, 0xFF8000, 0, 0, 0, 0, 0, 0, 0}},
        {"4 bit, odd width",
         4,
         3,
         2,
         {0, 15, 7, 8, 1, 2},
         grey16,
         {0x000000, 0xFFFFFF, 0x777777, 0x888888, 0x111111, 0x222222}},
        {"8 bit, short colour table",
         8,
         2,
         2,
         {0, 1, 2, 1},
         {0x010203, 0x040506, 0x070809},
         {0x010203, 0x040506, 0x070809, 0x040506}},
        {"24 bit, padded rows",
         24,
         3,
         2,
         {0x123456, 0xABCDEF, 0x010203, 0, 0xFFFFFF, 0x808080},
         {},
         {0x123456, 0xABCDEF, 0x010203, 0, 0xFFFFFF, 0x808080}},
        {"32 bit",
         32,
         2,
         3,
         {1, 2, 3, 0xFFFFFF, 0xFF0000, 0x00FF00},
         {},
         {1, 2, 3, 0xFFFFFF, 0xFF0000, 0x00FF00}},
    };
    for (const Case& c : cases) {
        for (bool topDown : {false, true}) {
            const std::vector<uint8_t> file =
                MakeBmp(c.bpp, c.width, c.height, c.pixels, c.palette, topDown);
            CBitmap b;
            ASSERT_TRUE(b.LoadFromBmpData(file.data(), file.size()))
                << c.name << (topDown ? " top-down" : " bottom-up");
            EXPECT_EQ(b.BitsPerPixel(), 32);
            EXPECT_EQ(b.Width(), c.width);
            EXPECT_EQ(b.Height(), c.height);
            EXPECT_EQ(PixelsOf(b), c.expected) << c.name << (topDown ? " top-down" : " bottom-up");
        }
    }
}

TEST(GdiBmp, EightBitWithoutColourCountUsesAFullTable) {
    std::vector<uint32_t> palette(256);
    palette[255] = 0x00ABCDEF;
    std::vector<uint8_t> file = MakeBmp(8, 1, 1, {255}, palette);
    Put32(file, 46, 0);
    CBitmap b;
    ASSERT_TRUE(b.LoadFromBmpData(file.data(), file.size()));
    EXPECT_EQ(b.Pixel(0, 0), 0xABCDEFu);
}

TEST(GdiBmp, RefusesMalformedImagesAndKeepsThePicture) {
    const std::vector<uint32_t> pixels = {0, 1, 1, 0};
    const std::vector<uint32_t> palette = {0x111111, 0x222222};
    using Edit = std::function<void(std::vector<uint8_t>&)>;
    struct Case {
        const char* name;
        Edit edit;
    };
    const Case cases[] = {
        {"no magic", [](auto& b) { b[1] = 'A'; }},
        {"core header", [](auto& b) { Put32(b, 14, 12); }},
        {"v4 header", [](auto& b) { Put32(b, 14, 108); }},
        {"v5 header", [](auto& b) { Put32(b, 14, 124); }},
        {"zero width", [](auto& b) { Put32(b, 18, 0); }},
        {"negative width", [](auto& b) { Put32(b, 18, 0xFFFFFFFEu); }},
        {"zero height", [](auto& b) { Put32(b, 22, 0); }},
        {"most negative height", [](auto& b) { Put32(b, 22, 0x80000000u); }},
        {"huge width", [](auto& b) { Put32(b, 18, 0x7FFFFFFFu); }},
        {"huge height", [](auto& b) { Put32(b, 22, 0x40000000u); }},
        {"two planes", [](auto& b) { Put16(b, 26, 2); }},
        {"16 bits", [](auto& b) { Put16(b, 28, 16); }},
        {"0 bits", [](auto& b) { Put16(b, 28, 0); }},
        {"run-length coded", [](auto& b) { Put32(b, 30, 1); }},
        {"bitfields", [](auto& b) { Put32(b, 30, 3); }},
        {"bits past the end", [](auto& b) { Put32(b, 10, static_cast<uint32_t>(b.size() - 4)); }},
        {"bits offset far away", [](auto& b) { Put32(b, 10, 0xFFFFFFF0u); }},
        {"bits inside the colour table", [](auto& b) { Put32(b, 10, 58); }},
        {"bits inside the header", [](auto& b) { Put32(b, 10, 20); }},
        {"index past the colour table", [](auto& b) { Put32(b, 46, 1); }},
        {"colour table past the end", [](auto& b) { b.resize(58); }},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> file = MakeBmp(8, 2, 2, pixels, palette);
        c.edit(file);
        CBitmap b;
        b.CreateMonoBitmap(3, 1);
        b.SetPixel(2, 0, 1);
        EXPECT_FALSE(b.LoadFromBmpData(file.data(), file.size())) << c.name;
        EXPECT_EQ(b.BitsPerPixel(), 1) << c.name;
        EXPECT_EQ(b.Width(), 3) << c.name;
        EXPECT_EQ(b.Pixel(2, 0), 1u) << c.name;
    }
    CBitmap b;
    EXPECT_FALSE(b.LoadFromBmpData(nullptr, 100));
    EXPECT_TRUE(b.IsNull());
}

// Every cut short image is refused; one byte more than the header promises is fine.
TEST(GdiBmp, RefusesEveryTruncation) {
    struct Case {
        int bpp;
        std::vector<uint32_t> palette;
    };
    const Case cases[] = {{1, {0, 0xFFFFFF}},
                          {4, std::vector<uint32_t>(16)},
                          {8, std::vector<uint32_t>(256)},
                          {24, {}},
                          {32, {}}};
    for (const Case& c : cases) {
        const std::vector<uint8_t> file =
            MakeBmp(c.bpp, 5, 3, std::vector<uint32_t>(15, 1), c.palette);
        for (std::size_t size = 0; size < file.size(); ++size) {
            // A copy of exactly that length, so a read past it shows under the sanitizers.
            std::vector<uint8_t> cut(file.begin(),
                                     file.begin() + static_cast<std::ptrdiff_t>(size));
            CBitmap b;
            ASSERT_FALSE(b.LoadFromBmpData(cut.data(), cut.size()))
                << c.bpp << " bits cut to " << size << " of " << file.size();
            ASSERT_TRUE(b.IsNull());
        }
        std::vector<uint8_t> longer = file;
        longer.push_back(0);
        CBitmap b;
        EXPECT_TRUE(b.LoadFromBmpData(longer.data(), longer.size())) << c.bpp << " bits";
    }
}

}  // namespace
