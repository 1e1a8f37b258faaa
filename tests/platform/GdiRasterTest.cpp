#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "GdiSurface.h"
#include "platform/framework/Gdi.h"

namespace {

constexpr ColorRef kWhite = RGB(255, 255, 255);
constexpr ColorRef kBlack = RGB(0, 0, 0);

using gditest::Surface;

TEST(GdiRaster, RopAndFormatConversion) {
    struct Case {
        const char* name;
        bool srcMono;
        uint32_t src;
        ColorRef srcBk;
        bool dstMono;
        uint32_t dst;
        ColorRef dstBk;
        ColorRef dstText;
        uint32_t rop;
        uint32_t expected;  // raw pixel of the destination
    };
    const Case cases[] = {
        {"colour copy", false, 0x123456, kWhite, false, 0xABCDEF, kWhite, kBlack, SRCCOPY,
         0x123456},
        {"colour and", false, 0x0F0F0F, kWhite, false, 0x3C5AFF, kWhite, kBlack, SRCAND, 0x0C0A0F},
        {"colour paint", false, 0x0F0F0F, kWhite, false, 0x305A00, kWhite, kBlack, SRCPAINT,
         0x3F5F0F},
        {"colour to bit, bk colour", false, 0x102030, 0x102030, true, 0, kWhite, kBlack, SRCCOPY,
         1},
        {"colour to bit, other", false, 0x102031, 0x102030, true, 1, kWhite, kBlack, SRCCOPY, 0},
        {"colour to bit and", false, 0x000001, 0x102030, true, 1, kWhite, kBlack, SRCAND, 0},
        {"colour to bit and keeps", false, 0x102030, 0x102030, true, 1, kWhite, kBlack, SRCAND, 1},
        {"colour to bit paint", false, 0x102030, 0x102030, true, 0, kWhite, kBlack, SRCPAINT, 1},
        {"colour to bit paint keeps", false, 0x777777, 0x102030, true, 1, kWhite, kBlack, SRCPAINT,
         1},
        {"bit 1 to colour is dst bk", true, 1, 0x555555, false, 0, 0x00FF00, 0x0000FF, SRCCOPY,
         0x00FF00},
        {"bit 0 to colour is dst text", true, 0, 0x555555, false, 0, 0x00FF00, 0x0000FF, SRCCOPY,
         0x0000FF},
        {"mask 1 clears (and, bk black)", true, 1, kWhite, false, 0x123456, kBlack, kWhite, SRCAND,
         0x000000},
        {"mask 0 keeps (and, text white)", true, 0, kWhite, false, 0x123456, kBlack, kWhite, SRCAND,
         0x123456},
        {"bit paint", true, 1, kWhite, false, 0x120000, 0x003400, kBlack, SRCPAINT, 0x123400},
        {"bit copy 1", true, 1, kBlack, true, 0, kBlack, kBlack, SRCCOPY, 1},
        {"bit copy 0", true, 0, kWhite, true, 1, kWhite, kWhite, SRCCOPY, 0},
        {"bit and", true, 0, kWhite, true, 1, kWhite, kBlack, SRCAND, 0},
        {"bit paint on bits", true, 1, kWhite, true, 0, kWhite, kBlack, SRCPAINT, 1},
    };
    for (const Case& c : cases) {
        Surface src(1, 1, c.srcMono);
        Surface dst(1, 1, c.dstMono);
        src.bitmap.SetPixel(0, 0, c.src);
        src.dc.SetBkColor(c.srcBk);
        dst.bitmap.SetPixel(0, 0, c.dst);
        dst.dc.SetBkColor(c.dstBk);
        dst.dc.SetTextColor(c.dstText);
        ASSERT_TRUE(dst.dc.BitBlt(0, 0, 1, 1, &src.dc, 0, 0, c.rop)) << c.name;
        EXPECT_EQ(dst.bitmap.Pixel(0, 0), c.expected) << c.name;
        // A stretch that does not change the size gives the same result, in every mode.
        for (int mode : {COLORONCOLOR, HALFTONE}) {
            dst.bitmap.SetPixel(0, 0, c.dst);
            dst.dc.SetStretchBltMode(mode);
            ASSERT_TRUE(dst.dc.StretchBlt(0, 0, 1, 1, &src.dc, 0, 0, 1, 1, c.rop)) << c.name;
            EXPECT_EQ(dst.bitmap.Pixel(0, 0), c.expected) << c.name << " stretch mode " << mode;
        }
    }
}

TEST(GdiRaster, RefusedCallsDrawNothing) {
    Surface src(2, 2);
    Surface dst(2, 2);
    src.Fill(0x111111);
    dst.Fill(0x222222);
    CDC empty;
    struct Case {
        const char* name;
        bool ok;
    };
    const Case cases[] = {
        {"unknown rop", dst.dc.BitBlt(0, 0, 2, 2, &src.dc, 0, 0, 0x00660046)},
        {"no source", dst.dc.BitBlt(0, 0, 2, 2, nullptr, 0, 0, SRCCOPY)},
        {"source without bitmap", dst.dc.BitBlt(0, 0, 2, 2, &empty, 0, 0, SRCCOPY)},
        {"destination without bitmap", empty.BitBlt(0, 0, 2, 2, &src.dc, 0, 0, SRCCOPY)},
        {"negative width", dst.dc.BitBlt(0, 0, -2, 2, &src.dc, 0, 0, SRCCOPY)},
        {"empty source", dst.dc.StretchBlt(0, 0, 2, 2, &src.dc, 0, 0, 0, 2, SRCCOPY)},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.ok) << c.name;
    }
    EXPECT_EQ(dst.bitmap.Pixel(0, 0), 0x222222u);
    EXPECT_EQ(dst.bitmap.Pixel(1, 1), 0x222222u);
}

TEST(GdiRaster, GetPixel) {
    Surface colour(3, 2);
    colour.bitmap.SetPixel(2, 1, 0x123456);
    Surface mono(2, 1, true);
    mono.bitmap.SetPixel(1, 0, 1);
    CDC none;
    EXPECT_EQ(colour.dc.GetPixel(2, 1), 0x123456u);
    EXPECT_EQ(colour.dc.GetPixel(0, 0), kBlack);
    EXPECT_EQ(colour.dc.GetPixel(3, 0), CLR_INVALID);
    EXPECT_EQ(colour.dc.GetPixel(0, 2), CLR_INVALID);
    EXPECT_EQ(colour.dc.GetPixel(-1, 0), CLR_INVALID);
    EXPECT_EQ(mono.dc.GetPixel(0, 0), kBlack);
    EXPECT_EQ(mono.dc.GetPixel(1, 0), kWhite);
    EXPECT_EQ(none.GetPixel(0, 0), CLR_INVALID);
    colour.dc.SetViewportOrg(1, 1);
    EXPECT_EQ(colour.dc.GetPixel(1, 0), 0x123456u);
    EXPECT_EQ(colour.dc.GetPixel(2, 0), CLR_INVALID);
    EXPECT_EQ(colour.dc.GetPixel(-1, -1), kBlack);
}

TEST(GdiRaster, StateSettersReturnThePreviousValue) {
    CBitmap a;
    CBitmap b;
    CDC dc;
    EXPECT_EQ(dc.SelectObject(&a), nullptr);
    EXPECT_EQ(dc.SelectObject(&b), &a);
    EXPECT_EQ(dc.GetCurrentBitmap(), &b);
    EXPECT_EQ(dc.SetBkColor(0x010203), kWhite);
    EXPECT_EQ(dc.SetBkColor(kBlack), 0x010203u);
    EXPECT_EQ(dc.SetTextColor(0x040506), kBlack);
    EXPECT_EQ(dc.GetTextColor(), 0x040506u);
    EXPECT_EQ(dc.SetStretchBltMode(HALFTONE), BLACKONWHITE);
    EXPECT_EQ(dc.SetStretchBltMode(0), 0);
    EXPECT_EQ(dc.GetStretchBltMode(), HALFTONE);
    EXPECT_EQ(dc.SetViewportOrg(3, -4), (Point{0, 0}));
    EXPECT_EQ(dc.GetViewportOrg(), (Point{3, -4}));
}

TEST(GdiRaster, FillSolidRectClipsToBitmap) {
    Surface s(4, 3);
    s.dc.FillSolidRect({-5, 1, 2, 10}, 0xFF00FF);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 4; ++x) {
            EXPECT_EQ(s.bitmap.Pixel(x, y), (y >= 1 && x < 2) ? 0xFF00FFu : 0u) << x << "," << y;
        }
    }
    Surface mono(2, 1, true);
    mono.dc.FillSolidRect({0, 0, 1, 1}, kWhite);
    mono.dc.FillSolidRect({1, 0, 2, 1}, RGB(100, 100, 100));
    EXPECT_EQ(mono.bitmap.Pixel(0, 0), 1u);
    EXPECT_EQ(mono.bitmap.Pixel(1, 0), 0u);
}

TEST(GdiRaster, ViewportOriginMovesLogicalCoordinates) {
    Surface src(2, 2);
    src.bitmap.SetPixel(1, 1, 0xAAAAAA);
    Surface dst(6, 6);
    dst.dc.SetViewportOrg(3, 2);  // logical (0, 0) is device (3, 2)
    dst.dc.FillSolidRect({0, 0, 1, 1}, 0x111111);
    EXPECT_EQ(dst.bitmap.Pixel(3, 2), 0x111111u);
    src.dc.SetViewportOrg(1, 1);  // source logical (0, 0) is its device (1, 1)
    dst.dc.BitBlt(-3, -2, 1, 1, &src.dc, 0, 0, SRCCOPY);
    EXPECT_EQ(dst.bitmap.Pixel(0, 0), 0xAAAAAAu);
    Rect box;
    EXPECT_EQ(dst.dc.GetClipBox(box), SIMPLEREGION);
    EXPECT_EQ(box, (Rect{-3, -2, 3, 4}));
}

TEST(GdiRaster, OverlappingCopyWithinOneBitmap) {
    Surface s(5, 1);
    for (int x = 0; x < 5; ++x) {
        s.bitmap.SetPixel(x, 0, static_cast<uint32_t>(x + 1));
    }
    ASSERT_TRUE(s.dc.BitBlt(1, 0, 4, 1, &s.dc, 0, 0, SRCCOPY));
    const uint32_t expected[] = {1, 1, 2, 3, 4};
    for (int x = 0; x < 5; ++x) {
        EXPECT_EQ(s.bitmap.Pixel(x, 0), expected[x]) << x;
    }
}

TEST(GdiRaster, SourceOutsideItsBitmapLeavesDestination) {
    Surface src(2, 2);
    src.Fill(0x333333);
    Surface dst(4, 4);
    dst.Fill(0x999999);
    ASSERT_TRUE(dst.dc.BitBlt(0, 0, 4, 4, &src.dc, -1, -1, SRCCOPY));
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            const bool fromSource = x >= 1 && x <= 2 && y >= 1 && y <= 2;
            EXPECT_EQ(dst.bitmap.Pixel(x, y), fromSource ? 0x333333u : 0x999999u) << x << "," << y;
        }
    }
}

// Clipping with a paint-like context: a clip region, then a rectangle removed from it.
class GdiClip : public ::testing::Test {
  protected:
    GdiClip() : m_target(10, 8), m_src(10, 8) { m_src.Fill(0x5A5A5A); }

    bool Painted(int x, int y) const { return m_target.bitmap.Pixel(x, y) != 0; }

    Surface m_target;
    Surface m_src;
};

TEST_F(GdiClip, ExcludedRectangleStaysUntouchedByEveryOperation) {
    CRgn invalid;
    invalid.CreateRectRgn(1, 1, 9, 7);
    m_target.dc.SelectClipRgn(&invalid);
    EXPECT_EQ(m_target.dc.ExcludeClipRect(3, 2, 6, 5), COMPLEXREGION);
    Rect box;
    EXPECT_EQ(m_target.dc.GetClipBox(box), COMPLEXREGION);
    EXPECT_EQ(box, (Rect{1, 1, 9, 7}));

    const uint32_t dib[4] = {0x777777, 0x777777, 0x777777, 0x777777};
    BITMAPINFOHEADER info{};
    info.biSize = 40;
    info.biWidth = 2;
    info.biHeight = 2;
    info.biPlanes = 1;
    info.biBitCount = 32;
    for (int op = 0; op < 4; ++op) {
        SCOPED_TRACE(op);
        m_target.Fill(0);
        switch (op) {
            case 0:
                m_target.dc.FillSolidRect({0, 0, 10, 8}, 0x010101);
                break;
            case 1:
                m_target.dc.BitBlt(0, 0, 10, 8, &m_src.dc, 0, 0, SRCCOPY);
                break;
            case 2:
                m_target.dc.SetStretchBltMode(HALFTONE);
                m_target.dc.StretchBlt(0, 0, 10, 8, &m_src.dc, 0, 0, 5, 4, SRCCOPY);
                break;
            case 3:
                m_target.dc.StretchDIBits(0, 0, 10, 8, 0, 0, 2, 2, dib, info, DIB_RGB_COLORS,
                                          SRCCOPY);
                break;
        }
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 10; ++x) {
                const bool inClip =
                    x >= 1 && x < 9 && y >= 1 && y < 7 && !(x >= 3 && x < 6 && y >= 2 && y < 5);
                ASSERT_EQ(Painted(x, y), inClip) << x << "," << y;
            }
        }
    }
}

TEST_F(GdiClip, ClipIsTakenInLogicalCoordinatesAtTheTimeOfTheCall) {
    m_target.dc.SetViewportOrg(2, 1);
    CRgn rgn;
    rgn.CreateRectRgn(0, 0, 2, 2);  // device (2, 1) .. (4, 3)
    m_target.dc.SelectClipRgn(&rgn);
    m_target.dc.SetViewportOrg(0, 0);
    m_target.dc.ExcludeClipRect(3, 1, 4, 2);
    m_target.dc.FillSolidRect({0, 0, 10, 8}, 0x010101);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 10; ++x) {
            const bool inClip = x >= 2 && x < 4 && y >= 1 && y < 3 && !(x == 3 && y == 1);
            EXPECT_EQ(Painted(x, y), inClip) << x << "," << y;
        }
    }
}

TEST_F(GdiClip, ClipBoxAndRemoval) {
    Rect box;
    EXPECT_EQ(m_target.dc.GetClipBox(box), SIMPLEREGION);
    EXPECT_EQ(box, (Rect{0, 0, 10, 8}));
    // Removing a rectangle without a clip region removes it from the whole bitmap.
    EXPECT_EQ(m_target.dc.ExcludeClipRect(0, 0, 10, 4), SIMPLEREGION);
    m_target.dc.GetClipBox(box);
    EXPECT_EQ(box, (Rect{0, 4, 10, 8}));
    EXPECT_EQ(m_target.dc.IntersectClipRect(2, 0, 5, 6), SIMPLEREGION);
    m_target.dc.GetClipBox(box);
    EXPECT_EQ(box, (Rect{2, 4, 5, 6}));
    EXPECT_EQ(m_target.dc.IntersectClipRect(20, 20, 30, 30), NULLREGION);
    m_target.dc.FillSolidRect({0, 0, 10, 8}, 0x010101);
    EXPECT_FALSE(Painted(3, 5));
    EXPECT_EQ(m_target.dc.SelectClipRgn(nullptr), SIMPLEREGION);
    m_target.dc.FillSolidRect({0, 0, 10, 8}, 0x010101);
    EXPECT_TRUE(Painted(0, 0));
    EXPECT_TRUE(Painted(9, 7));
}

// A clip region reaching the ends of the coordinate range, selected under one origin and read
// under another.
TEST_F(GdiClip, ClipAtTheCoordinateLimits) {
    constexpr int32_t kMax = INT32_MAX;
    constexpr int32_t kMin = INT32_MIN;
    struct Case {
        const char* name;
        bool withBitmap;
        Point selectOrigin;
        Point queryOrigin;
        Rect expectedBox;
    };
    const Case cases[] = {
        {"bitmap, origin right", true, {3, 2}, {3, 2}, {-3, -2, 7, 6}},
        {"bitmap, origin left", true, {-3, -2}, {-3, -2}, {3, 2, 13, 10}},
        {"no bitmap, origin right", false, {3, 2}, {3, 2}, {kMin, kMin, kMax - 3, kMax - 2}},
        {"no bitmap, origin left", false, {-3, -2}, {-3, -2}, {kMin + 3, kMin + 2, kMax, kMax}},
        {"no bitmap, read further left", false, {0, 0}, {-3, -2}, {kMin + 3, kMin + 2, kMax, kMax}},
        {"no bitmap, read further right", false, {0, 0}, {3, 2}, {kMin, kMin, kMax - 3, kMax - 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CDC dc;
        if (c.withBitmap) {
            dc.SelectObject(&m_target.bitmap);
        }
        CRgn everything;
        everything.CreateRectRgn(kMin, kMin, kMax, kMax);
        dc.SetViewportOrg(c.selectOrigin.x, c.selectOrigin.y);
        dc.SelectClipRgn(&everything);
        dc.SetViewportOrg(c.queryOrigin.x, c.queryOrigin.y);
        Rect box;
        dc.GetClipBox(box);
        EXPECT_EQ(box, c.expectedBox);
        if (c.withBitmap) {
            m_target.Fill(0);
            dc.FillSolidRect({kMin, kMin, kMax, kMax}, 0x010101);
            EXPECT_TRUE(Painted(0, 0));
            EXPECT_TRUE(Painted(9, 7));
        }
    }
}

// The skin painter's composition: a colour-keyed mask, then SRCAND twice and SRCPAINT.
TEST(GdiRaster, MaskCompositionSelectsHighlightInsideTheKey) {
    constexpr int kW = 6;
    constexpr int kH = 4;
    constexpr ColorRef kLegend = RGB(0, 200, 0);
    Surface hitMap(kW, kH);
    Surface skin(kW, kH);
    Surface lit(kW, kH);
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            hitMap.bitmap.SetPixel(x, y, (x + y) % 3 == 0 ? kLegend : RGB(0, 199, 0));
            skin.bitmap.SetPixel(x, y, RGB(10, static_cast<uint8_t>(x), static_cast<uint8_t>(y)));
            lit.bitmap.SetPixel(x, y, RGB(250, static_cast<uint8_t>(y), static_cast<uint8_t>(x)));
        }
    }
    Surface mask(kW, kH, true);
    Surface a(kW, kH);
    Surface b(kW, kH);
    const ColorRef previous = hitMap.dc.SetBkColor(kLegend);
    mask.dc.StretchBlt(0, 0, kW, kH, &hitMap.dc, 0, 0, kW, kH, SRCCOPY);
    hitMap.dc.SetBkColor(previous);
    a.dc.SetStretchBltMode(HALFTONE);
    a.dc.StretchBlt(0, 0, kW, kH, &skin.dc, 0, 0, kW, kH, SRCCOPY);
    a.dc.SetBkColor(kBlack);
    a.dc.SetTextColor(kWhite);
    a.dc.BitBlt(0, 0, kW, kH, &mask.dc, 0, 0, SRCAND);
    b.dc.SetBkColor(kWhite);
    b.dc.SetTextColor(kBlack);
    b.dc.SetStretchBltMode(HALFTONE);
    b.dc.StretchBlt(0, 0, kW, kH, &lit.dc, 0, 0, kW, kH, SRCCOPY);
    b.dc.BitBlt(0, 0, kW, kH, &mask.dc, 0, 0, SRCAND);
    a.dc.BitBlt(0, 0, kW, kH, &b.dc, 0, 0, SRCPAINT);
    for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
            const bool key = (x + y) % 3 == 0;
            EXPECT_EQ(mask.bitmap.Pixel(x, y), key ? 1u : 0u) << x << "," << y;
            EXPECT_EQ(a.bitmap.Pixel(x, y), key ? lit.bitmap.Pixel(x, y) : skin.bitmap.Pixel(x, y))
                << x << "," << y;
        }
    }
}

TEST(GdiRaster, BitmapCreation) {
    struct Case {
        int w;
        int h;
        bool ok;
    };
    const Case cases[] = {{1, 1, true},  {224, 572, true}, {0, 5, false},
                          {5, 0, false}, {-1, 5, false},   {1 << 20, 1 << 20, false}};
    for (const Case& c : cases) {
        CBitmap colour;
        CBitmap mono;
        EXPECT_EQ(colour.CreateCompatibleBitmap(c.w, c.h), c.ok) << c.w << "x" << c.h;
        EXPECT_EQ(mono.CreateMonoBitmap(c.w, c.h), c.ok) << c.w << "x" << c.h;
        EXPECT_EQ(colour.BitsPerPixel(), c.ok ? 32 : 0);
        EXPECT_EQ(mono.BitsPerPixel(), c.ok ? 1 : 0);
        if (c.ok) {
            EXPECT_EQ(colour.Pixel(c.w - 1, c.h - 1), 0u);
            EXPECT_EQ(mono.Pixel(c.w - 1, c.h - 1), 0u);
        }
    }
    CBitmap b;
    b.CreateCompatibleBitmap(2, 2);
    b.DeleteObject();
    EXPECT_TRUE(b.IsNull());
    EXPECT_EQ(b.Width(), 0);
}

}  // namespace
