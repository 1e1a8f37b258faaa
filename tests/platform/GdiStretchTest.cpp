#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "GdiSurface.h"
#include "platform/framework/Gdi.h"

namespace {

using gditest::Surface;

// A picture with detail in every channel, so that a misplaced sample shows.
void FillPattern(CBitmap& b) {
    uint32_t state = 0x9E3779B9u;
    for (int y = 0; y < b.Height(); ++y) {
        for (int x = 0; x < b.Width(); ++x) {
            state = state * 1664525u + 1013904223u;
            b.SetPixel(x, y, (state >> 8) & 0x00FFFFFFu);
        }
    }
}

uint32_t Grey(uint8_t v) {
    return RGB(v, v, v);
}

TEST(GdiStretch, HalftoneAveragesOnTinyImages) {
    struct Case {
        const char* name;
        int srcW;
        int srcH;
        std::vector<uint32_t> src;  // row after row
        int dstW;
        int dstH;
        std::vector<uint32_t> expected;
    };
    const Case cases[] = {
        {"2x2 to 1x1",
         2,
         2,
         {RGB(10, 0, 255), RGB(20, 1, 255), RGB(30, 1, 0), RGB(41, 1, 0)},
         1,
         1,
         {RGB(25, 1, 128)}},  // 101/4 = 25.25, 3/4 rounds up, 510/4 = 127.5 rounds up
        {"4x1 to 2x1", 4, 1, {Grey(0), Grey(100), Grey(7), Grey(8)}, 2, 1, {Grey(50), Grey(8)}},
        {"3x1 to 2x1 weights 2:1", 3, 1, {Grey(30), Grey(0), Grey(90)}, 2, 1, {Grey(20), Grey(60)}},
        {"3x1 to 2x1 rounding", 3, 1, {Grey(1), Grey(0), Grey(2)}, 2, 1, {Grey(1), Grey(1)}},
        {"1x3 to 1x2", 1, 3, {Grey(30), Grey(0), Grey(90)}, 1, 2, {Grey(20), Grey(60)}},
        {"2x1 to 3x1", 2, 1, {Grey(10), Grey(21)}, 3, 1, {Grey(10), Grey(16), Grey(21)}},
        {"1x1 to 3x2", 1, 1, {RGB(1, 2, 3)}, 3, 2, std::vector<uint32_t>(6, RGB(1, 2, 3))},
        {"3x3 to 2x2",
         3,
         3,
         {Grey(90), Grey(0), Grey(0), Grey(0), Grey(0), Grey(0), Grey(0), Grey(0), Grey(9)},
         2,
         2,
         // weights (2/3)^2 and (1/3)^2 for the corner pixels
         {Grey(40), Grey(0), Grey(0), Grey(4)}},
    };
    for (const Case& c : cases) {
        Surface src(c.srcW, c.srcH);
        for (int i = 0; i < c.srcW * c.srcH; ++i) {
            src.bitmap.SetPixel(i % c.srcW, i / c.srcW, c.src[static_cast<std::size_t>(i)]);
        }
        Surface dst(c.dstW, c.dstH);
        dst.dc.SetStretchBltMode(HALFTONE);
        ASSERT_TRUE(dst.dc.StretchBlt(0, 0, c.dstW, c.dstH, &src.dc, 0, 0, c.srcW, c.srcH, SRCCOPY))
            << c.name;
        for (int i = 0; i < c.dstW * c.dstH; ++i) {
            EXPECT_EQ(dst.bitmap.Pixel(i % c.dstW, i / c.dstW),
                      c.expected[static_cast<std::size_t>(i)])
                << c.name << " pixel " << i;
        }
    }
}

TEST(GdiStretch, NearestSamplesThePixelUnderTheCentre) {
    struct Case {
        const char* name;
        std::vector<uint32_t> src;
        int dstW;
        std::vector<uint32_t> expected;
    };
    const Case cases[] = {
        {"4 to 2", {1, 2, 3, 4}, 2, {2, 4}},
        {"3 to 2", {1, 2, 3}, 2, {1, 3}},
        {"2 to 4", {1, 2}, 4, {1, 1, 2, 2}},
        {"2 to 3, centre on the edge", {1, 2}, 3, {1, 2, 2}},
    };
    for (const Case& c : cases) {
        for (int mode : {BLACKONWHITE, COLORONCOLOR}) {
            Surface src(static_cast<int>(c.src.size()), 1);
            src.SetRow(0, c.src);
            Surface dst(c.dstW, 1);
            dst.dc.SetStretchBltMode(mode);
            ASSERT_TRUE(dst.dc.StretchBlt(0, 0, c.dstW, 1, &src.dc, 0, 0,
                                          static_cast<int>(c.src.size()), 1, SRCCOPY));
            EXPECT_EQ(dst.Row(0), c.expected) << c.name << " mode " << mode;
        }
    }
    // Vertically the same rule holds.
    Surface src(1, 4);
    for (int y = 0; y < 4; ++y) {
        src.bitmap.SetPixel(0, y, static_cast<uint32_t>(y + 1));
    }
    Surface dst(1, 2);
    dst.dc.StretchBlt(0, 0, 1, 2, &src.dc, 0, 0, 1, 4, SRCCOPY);
    EXPECT_EQ(dst.bitmap.Pixel(0, 0), 2u);
    EXPECT_EQ(dst.bitmap.Pixel(0, 1), 4u);
}

TEST(GdiStretch, EqualSizesCopyExactlyInEveryMode) {
    Surface src(37, 23);
    FillPattern(src.bitmap);
    for (int mode : {BLACKONWHITE, COLORONCOLOR, HALFTONE}) {
        Surface dst(37, 23);
        dst.dc.SetStretchBltMode(mode);
        ASSERT_TRUE(dst.dc.StretchBlt(0, 0, 37, 23, &src.dc, 0, 0, 37, 23, SRCCOPY));
        for (int y = 0; y < 23; ++y) {
            ASSERT_EQ(dst.Row(y), src.Row(y)) << "mode " << mode << " row " << y;
        }
    }
}

TEST(GdiStretch, HalftoneKeepsAUniformPicture) {
    Surface src(225, 573);
    for (int y = 0; y < 573; ++y) {
        for (int x = 0; x < 225; ++x) {
            src.bitmap.SetPixel(x, y, RGB(13, 200, 77));
        }
    }
    for (const auto& size : {std::pair{224, 572}, std::pair{337, 859}, std::pair{56, 143}}) {
        Surface dst(size.first, size.second);
        dst.dc.SetStretchBltMode(HALFTONE);
        dst.dc.StretchBlt(0, 0, size.first, size.second, &src.dc, 0, 0, 225, 573, SRCCOPY);
        for (int y = 0; y < size.second; ++y) {
            for (int x = 0; x < size.first; ++x) {
                ASSERT_EQ(dst.bitmap.Pixel(x, y), RGB(13, 200, 77))
                    << size.first << "x" << size.second << " at " << x << "," << y;
            }
        }
    }
}

// Against a direct computation: the exact area-weighted mean of the covered source pixels,
// rounded half up, per channel.
TEST(GdiStretch, HalftoneMatchesTheExactAreaAverage) {
    struct Case {
        int srcW;
        int srcH;
        int dstW;
        int dstH;
    };
    const Case cases[] = {{225, 573, 224, 572}, {225, 573, 112, 286}, {7, 5, 3, 2},
                          {5, 3, 13, 11},       {128, 128, 192, 192}, {128, 128, 96, 96},
                          {1000, 3, 7, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.srcW << "x" << c.srcH << " -> " << c.dstW << "x" << c.dstH);
        Surface src(c.srcW, c.srcH);
        FillPattern(src.bitmap);
        Surface dst(c.dstW, c.dstH);
        dst.dc.SetStretchBltMode(HALFTONE);
        dst.dc.StretchBlt(0, 0, c.dstW, c.dstH, &src.dc, 0, 0, c.srcW, c.srcH, SRCCOPY);
        // In units of 1/(dstW*dstH) of a source pixel area.
        auto overlap = [](int64_t d, int64_t dstLen, int64_t s, int64_t srcLen) {
            const int64_t lo = std::max(d * srcLen, s * dstLen);
            const int64_t hi = std::min((d + 1) * srcLen, (s + 1) * dstLen);
            return std::max<int64_t>(0, hi - lo);
        };
        for (int y = 0; y < c.dstH; ++y) {
            const int sy0 = static_cast<int>(int64_t{y} * c.srcH / c.dstH);
            const int sy1 = static_cast<int>(((int64_t{y} + 1) * c.srcH - 1) / c.dstH);
            for (int x = 0; x < c.dstW; ++x) {
                const int sx0 = static_cast<int>(int64_t{x} * c.srcW / c.dstW);
                const int sx1 = static_cast<int>(((int64_t{x} + 1) * c.srcW - 1) / c.dstW);
                int64_t sum[3] = {0, 0, 0};
                for (int sy = sy0; sy <= sy1; ++sy) {
                    for (int sx = sx0; sx <= sx1; ++sx) {
                        const int64_t w =
                            overlap(x, c.dstW, sx, c.srcW) * overlap(y, c.dstH, sy, c.srcH);
                        const uint32_t p = src.bitmap.Pixel(sx, sy);
                        sum[0] += w * GetRValue(p);
                        sum[1] += w * GetGValue(p);
                        sum[2] += w * GetBValue(p);
                    }
                }
                const int64_t total = int64_t{c.srcW} * c.srcH;
                uint32_t want = 0;
                for (int64_t channel : sum) {
                    want = (want << 8) | static_cast<uint32_t>((channel + total / 2) / total);
                }
                ASSERT_EQ(dst.bitmap.Pixel(x, y), want) << x << "," << y;
            }
        }
    }
}

// Only the invalid region is composed at paint time, so a clipped stretch must give exactly the
// pixels of the full stretch there and leave everything else alone.
TEST(GdiStretch, ClippedStretchEqualsFullStretchInsideTheClip) {
    struct Case {
        int dstW;
        int dstH;
        int mode;
    };
    const Case cases[] = {{224, 572, HALFTONE},     {224, 572, COLORONCOLOR}, {448, 1144, HALFTONE},
                          {336, 858, COLORONCOLOR}, {150, 380, HALFTONE},     {225, 573, HALFTONE}};
    Surface src(225, 573);
    FillPattern(src.bitmap);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.dstW << "x" << c.dstH << " mode " << c.mode);
        Surface full(c.dstW, c.dstH);
        full.dc.SetStretchBltMode(c.mode);
        full.dc.StretchBlt(0, 0, c.dstW, c.dstH, &src.dc, 0, 0, 225, 573, SRCCOPY);

        Surface part(c.dstW, c.dstH);
        for (int y = 0; y < c.dstH; ++y) {
            for (int x = 0; x < c.dstW; ++x) {
                part.bitmap.SetPixel(x, y, 0xFF000001u);  // never a stretch result
            }
        }
        // A keypad-like rectangle, with the display rectangle cut out of an overlapping band.
        CRgn clip;
        clip.CreateRectRgn(c.dstW / 9, c.dstH / 2, c.dstW - 3, c.dstH - 7);
        clip.UnionRect({c.dstW / 5, c.dstH / 4, c.dstW / 2 + 1, c.dstH / 3});
        part.dc.SelectClipRgn(&clip);
        part.dc.ExcludeClipRect(c.dstW / 4, c.dstH / 2 + 5, c.dstW / 3, c.dstH / 2 + 40);
        part.dc.SetStretchBltMode(c.mode);
        part.dc.StretchBlt(0, 0, c.dstW, c.dstH, &src.dc, 0, 0, 225, 573, SRCCOPY);

        CRgn drawn = clip;  // the clip in force, rebuilt for the check
        drawn.SubtractRect({c.dstW / 4, c.dstH / 2 + 5, c.dstW / 3, c.dstH / 2 + 40});
        for (int y = 0; y < c.dstH; ++y) {
            for (int x = 0; x < c.dstW; ++x) {
                const uint32_t want = drawn.Contains(x, y) ? full.bitmap.Pixel(x, y) : 0xFF000001u;
                ASSERT_EQ(part.bitmap.Pixel(x, y), want) << x << "," << y;
            }
        }
    }
}

TEST(GdiStretch, DestinationOffsetAndPartialSourceRectangle) {
    Surface src(8, 8);
    FillPattern(src.bitmap);
    // Stretch the 4x4 block at (2, 3) onto 8x8 at (1, 1) of a bigger target, and compare with a
    // stretch of a copy of just that block.
    Surface block(4, 4);
    block.dc.BitBlt(0, 0, 4, 4, &src.dc, 2, 3, SRCCOPY);
    for (int mode : {COLORONCOLOR, HALFTONE}) {
        Surface viaBlock(8, 8);
        viaBlock.dc.SetStretchBltMode(mode);
        viaBlock.dc.StretchBlt(0, 0, 8, 8, &block.dc, 0, 0, 4, 4, SRCCOPY);
        Surface direct(10, 10);
        direct.dc.SetStretchBltMode(mode);
        direct.dc.StretchBlt(1, 1, 8, 8, &src.dc, 2, 3, 4, 4, SRCCOPY);
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 8; ++x) {
                ASSERT_EQ(direct.bitmap.Pixel(x + 1, y + 1), viaBlock.bitmap.Pixel(x, y))
                    << "mode " << mode << " at " << x << "," << y;
            }
        }
        EXPECT_EQ(direct.bitmap.Pixel(0, 0), 0u);
        EXPECT_EQ(direct.bitmap.Pixel(9, 9), 0u);
    }
}

// Source pixels beyond the source bitmap do not count: the average is over those inside it.
TEST(GdiStretch, HalftoneAveragesOnlySourcePixelsInsideTheBitmap) {
    Surface src(2, 2);
    src.SetRow(0, {Grey(10), Grey(20)});
    src.SetRow(1, {Grey(30), Grey(41)});
    Surface dst(3, 1);
    dst.dc.SetStretchBltMode(HALFTONE);
    ASSERT_TRUE(dst.dc.StretchBlt(0, 0, 1, 1, &src.dc, -1, -1, 4, 4, SRCCOPY));
    ASSERT_TRUE(dst.dc.StretchBlt(1, 0, 1, 1, &src.dc, 1, 0, 2, 2, SRCCOPY));
    ASSERT_TRUE(dst.dc.StretchBlt(2, 0, 1, 1, &src.dc, 5, 5, 2, 2, SRCCOPY));
    EXPECT_EQ(dst.Row(0), (std::vector<uint32_t>{Grey(25), Grey(31), 0}));
}

// The mask is built with HALFTONE set on the paint context but from a context in its default
// mode; either way a one-bit target takes exact colour matches of sampled pixels.
TEST(GdiStretch, ColourToOneBitSamplesEvenInHalftoneMode) {
    constexpr ColorRef kKey = RGB(0, 0, 200);
    Surface src(4, 1);
    src.SetRow(0, {kKey, RGB(0, 0, 201), kKey, kKey});
    src.dc.SetBkColor(kKey);
    for (int mode : {BLACKONWHITE, HALFTONE}) {
        Surface mask(2, 1, true);
        mask.dc.SetStretchBltMode(mode);
        mask.dc.StretchBlt(0, 0, 2, 1, &src.dc, 0, 0, 4, 1, SRCCOPY);
        EXPECT_EQ(mask.Row(0), (std::vector<uint32_t>{0, 1})) << "mode " << mode;
        Surface wide(8, 1, true);
        wide.dc.SetStretchBltMode(mode);
        wide.dc.StretchBlt(0, 0, 8, 1, &src.dc, 0, 0, 4, 1, SRCCOPY);
        EXPECT_EQ(wide.Row(0), (std::vector<uint32_t>{1, 1, 0, 0, 1, 1, 1, 1})) << "mode " << mode;
    }
}

class GdiStretchDib : public ::testing::Test {
  protected:
    GdiStretchDib() : m_target(4, 4) {
        m_info.biSize = 40;
        m_info.biWidth = 2;
        m_info.biHeight = 2;
        m_info.biPlanes = 1;
        m_info.biBitCount = 32;
        m_info.biCompression = BI_RGB;
    }

    // Bytes blue, green, red, 0 per pixel.
    static std::vector<uint8_t> Bytes(const std::vector<uint32_t>& pixels) {
        std::vector<uint8_t> out;
        for (uint32_t p : pixels) {
            out.push_back(GetBValue(p));
            out.push_back(GetGValue(p));
            out.push_back(GetRValue(p));
            out.push_back(0);
        }
        return out;
    }

    Surface m_target;
    BITMAPINFOHEADER m_info{};
};

TEST_F(GdiStretchDib, BottomUpRowsPutTheLastLineOnTop) {
    // Memory order: bottom line first.
    const std::vector<uint8_t> bits = Bytes({0x000001, 0x000002, 0x0000A1, 0x0000A2});
    EXPECT_EQ(m_target.dc.StretchDIBits(0, 0, 2, 2, 0, 0, 2, 2, bits.data(), m_info, DIB_RGB_COLORS,
                                        SRCCOPY),
              2);
    EXPECT_EQ(m_target.bitmap.Pixel(0, 0), 0x0000A1u);
    EXPECT_EQ(m_target.bitmap.Pixel(1, 0), 0x0000A2u);
    EXPECT_EQ(m_target.bitmap.Pixel(0, 1), 0x000001u);
    EXPECT_EQ(m_target.bitmap.Pixel(1, 1), 0x000002u);

    m_info.biHeight = -2;  // top-down
    m_target.dc.StretchDIBits(0, 0, 2, 2, 0, 0, 2, 2, bits.data(), m_info, DIB_RGB_COLORS, SRCCOPY);
    EXPECT_EQ(m_target.bitmap.Pixel(0, 0), 0x000001u);
    EXPECT_EQ(m_target.bitmap.Pixel(1, 1), 0x0000A2u);
}

TEST_F(GdiStretchDib, ReservedByteIsIgnoredAndBitsNeedNoAlignment) {
    std::vector<uint8_t> bits = Bytes({0x102030, 0x405060, 0x708090, 0xA0B0C0});
    bits[3] = 0xFF;
    std::vector<uint8_t> shifted(bits.size() + 1);
    std::copy(bits.begin(), bits.end(), shifted.begin() + 1);
    m_target.dc.StretchDIBits(0, 0, 2, 2, 0, 0, 2, 2, shifted.data() + 1, m_info, DIB_RGB_COLORS,
                              SRCCOPY);
    EXPECT_EQ(m_target.bitmap.Pixel(0, 1), 0x102030u);
    EXPECT_EQ(m_target.bitmap.Pixel(1, 0), 0xA0B0C0u);
}

TEST_F(GdiStretchDib, SourceRowsOfABottomUpImageCountFromTheBottom) {
    // 1x4 bottom-up: memory rows 0..3 hold 1..4, so the picture reads 4, 3, 2, 1 downwards.
    m_info.biWidth = 1;
    m_info.biHeight = 4;
    const std::vector<uint8_t> bits = Bytes({1, 2, 3, 4});
    // Source rows 0 and 1 from the bottom: memory rows 0 and 1; the upper one (2) on top.
    EXPECT_EQ(m_target.dc.StretchDIBits(0, 0, 1, 2, 0, 0, 1, 2, bits.data(), m_info, DIB_RGB_COLORS,
                                        SRCCOPY),
              2);
    EXPECT_EQ(m_target.bitmap.Pixel(0, 0), 2u);
    EXPECT_EQ(m_target.bitmap.Pixel(0, 1), 1u);
    // Top-down, source rows count from the top line.
    m_info.biHeight = -4;
    m_target.dc.StretchDIBits(0, 0, 1, 2, 0, 1, 1, 2, bits.data(), m_info, DIB_RGB_COLORS, SRCCOPY);
    EXPECT_EQ(m_target.bitmap.Pixel(0, 0), 2u);
    EXPECT_EQ(m_target.bitmap.Pixel(0, 1), 3u);
}

TEST_F(GdiStretchDib, FramebufferStretchMatchesBitmapStretch) {
    // A 128x128 bottom-up picture into a 192x192 control, against the same picture as a bitmap.
    Surface picture(128, 128);
    FillPattern(picture.bitmap);
    std::vector<uint32_t> top;
    for (int y = 127; y >= 0; --y) {
        for (int x = 0; x < 128; ++x) {
            top.push_back(picture.bitmap.Pixel(x, y));
        }
    }
    const std::vector<uint8_t> bits = Bytes(top);
    m_info.biWidth = 128;
    m_info.biHeight = 128;
    for (int mode : {COLORONCOLOR, HALFTONE}) {
        Surface viaDib(200, 200);
        viaDib.dc.SetStretchBltMode(mode);
        viaDib.dc.SetViewportOrg(4, 4);
        EXPECT_EQ(viaDib.dc.StretchDIBits(0, 0, 192, 192, 0, 0, 128, 128, bits.data(), m_info,
                                          DIB_RGB_COLORS, SRCCOPY),
                  128);
        Surface viaBitmap(200, 200);
        viaBitmap.dc.SetStretchBltMode(mode);
        viaBitmap.dc.StretchBlt(4, 4, 192, 192, &picture.dc, 0, 0, 128, 128, SRCCOPY);
        for (int y = 0; y < 200; ++y) {
            ASSERT_EQ(viaDib.Row(y), viaBitmap.Row(y)) << "mode " << mode << " row " << y;
        }
    }
}

TEST_F(GdiStretchDib, RefusesWhatItCannotDraw) {
    const std::vector<uint8_t> bits = Bytes({1, 2, 3, 4});
    struct Case {
        const char* name;
        uint16_t bitCount;
        uint32_t compression;
        int32_t width;
        int32_t height;
        const void* bits;
        uint32_t rop;
    };
    const Case cases[] = {
        {"24 bits", 24, BI_RGB, 2, 2, bits.data(), SRCCOPY},
        {"8 bits", 8, BI_RGB, 2, 2, bits.data(), SRCCOPY},
        {"bitfields", 32, 3, 2, 2, bits.data(), SRCCOPY},
        {"no bits", 32, BI_RGB, 2, 2, nullptr, SRCCOPY},
        {"zero width", 32, BI_RGB, 0, 2, bits.data(), SRCCOPY},
        {"zero height", 32, BI_RGB, 2, 0, bits.data(), SRCCOPY},
        {"unknown rop", 32, BI_RGB, 2, 2, bits.data(), 0x00FF0062},
    };
    for (const Case& c : cases) {
        m_info.biBitCount = c.bitCount;
        m_info.biCompression = c.compression;
        m_info.biWidth = c.width;
        m_info.biHeight = c.height;
        EXPECT_EQ(m_target.dc.StretchDIBits(0, 0, 2, 2, 0, 0, 2, 2, c.bits, m_info, DIB_RGB_COLORS,
                                            c.rop),
                  0)
            << c.name;
    }
    EXPECT_EQ(m_target.bitmap.Pixel(0, 0), 0u);
}

}  // namespace
