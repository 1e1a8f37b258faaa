#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "display/CBitmapDisplay.h"
#include "platform/null/NullPlatform.h"

namespace {

class DrawableDisplay : public CBitmapDisplay {
  public:
    using CBitmapDisplay::DrawItem;
};

constexpr ColorRef kSentinel = 0x0000FF00;

// Every pixel of the display a different colour, written through the writers.
void FillWithPattern(CBitmapDisplay& display) {
    std::vector<uint8_t> line(256);
    for (int y = 0; y < 128; ++y) {
        for (int x = 0; x < 128; ++x) {
            const int v = (y * 131 + x * 17) & 0xFFFF;
            line[2 * x] = static_cast<uint8_t>(v >> 8);
            line[2 * x + 1] = static_cast<uint8_t>(v);
        }
        display.WriteLines(static_cast<uint8_t>(y), line.data(), 256);
    }
}

ColorRef DisplayPixel(CBitmapDisplay& display, int x, int y) {
    const uint8_t* p = display.GetFramebuffer() + (127 - y) * 512 + 4 * x;
    return RGB(p[2], p[1], p[0]);
}

void Draw(DrawableDisplay& display, CBitmap& target, const Rect& rect) {
    CDC dc(&target);
    DRAWITEMSTRUCT item;
    item.hDC = &dc;
    item.rcItem = rect;
    display.DrawItem(&item);
}

TEST(DisplayDraw, ScaleOneIsPixelForPixel) {
    DrawableDisplay display;
    FillWithPattern(display);
    struct Case {
        const char* name;
        Rect rect;
    };
    const Case cases[] = {{"origin", {0, 0, 128, 128}}, {"offset", {5, 9, 133, 137}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CBitmap target;
        ASSERT_TRUE(target.CreateCompatibleBitmap(140, 140));
        CDC(&target).FillSolidRect({0, 0, 140, 140}, kSentinel);
        Draw(display, target, c.rect);
        for (int y = 0; y < 140; ++y) {
            for (int x = 0; x < 140; ++x) {
                const bool inside = c.rect.Contains(x, y);
                const ColorRef want =
                    inside ? DisplayPixel(display, x - c.rect.left, y - c.rect.top) : kSentinel;
                ASSERT_EQ(target.Pixel(x, y), want) << "x " << x << " y " << y;
            }
        }
    }
}

TEST(DisplayDraw, CDibDrawAtPointIsPixelForPixel) {
    DrawableDisplay display;
    FillWithPattern(display);
    CBitmap target;
    ASSERT_TRUE(target.CreateCompatibleBitmap(128, 128));
    CDC dc(&target);
    CDib dib;
    ASSERT_TRUE(dib.AttachBitmap(display.Surface().Header(), display.GetFramebuffer()));
    dib.DrawAtPoint(&dc, 0, 0);
    for (int y = 0; y < 128; ++y) {
        for (int x = 0; x < 128; ++x) {
            ASSERT_EQ(target.Pixel(x, y), DisplayPixel(display, x, y)) << "x " << x << " y " << y;
        }
    }
}

// Line 0 red, the rest blue: the picture must fill the rectangle, no more, top line on top.
TEST(DisplayDraw, ScaledPictureFillsTheRectangleExactly) {
    DrawableDisplay display;
    std::vector<uint8_t> red(256), blue(256);
    for (int x = 0; x < 128; ++x) {
        red[2 * x] = 0xF8;
        blue[2 * x + 1] = 0x1F;
    }
    display.WriteLines(0, red.data(), 256);
    for (int y = 1; y < 128; ++y) {
        display.WriteLines(static_cast<uint8_t>(y), blue.data(), 256);
    }
    const ColorRef kRed = 0x00F80000;
    const ColorRef kBlue = 0x000000F8;
    for (int size : {141, 192}) {
        SCOPED_TRACE(testing::Message() << size << " x " << size);
        const Rect rect{3, 4, 3 + size, 4 + size};
        const int extent = size + 10;
        CBitmap target;
        ASSERT_TRUE(target.CreateCompatibleBitmap(extent, extent));
        CDC(&target).FillSolidRect({0, 0, extent, extent}, kSentinel);
        Draw(display, target, rect);
        for (int y = 0; y < extent; ++y) {
            for (int x = 0; x < extent; ++x) {
                const ColorRef got = target.Pixel(x, y);
                if (!rect.Contains(x, y)) {
                    ASSERT_EQ(got, kSentinel) << "outside at x " << x << " y " << y;
                } else {
                    // A mix of red and blue only: averaging never brings in the green sentinel.
                    ASSERT_EQ(GetGValue(got), 0) << "inside at x " << x << " y " << y;
                }
            }
        }
        for (int x = rect.left; x < rect.right; ++x) {
            const ColorRef top = target.Pixel(x, rect.top);
            ASSERT_GT(GetRValue(top), GetBValue(top)) << "top row at x " << x;
            ASSERT_EQ(target.Pixel(x, rect.bottom - 1), kBlue) << "bottom row at x " << x;
        }
        EXPECT_EQ(target.Pixel(rect.left, rect.top), kRed);
    }
}

// Extents that do not fit 32 bits draw nothing, and computing them must not overflow.
TEST(DisplayDraw, ExtremeRectanglesDrawNothing) {
    DrawableDisplay display;
    FillWithPattern(display);
    struct Case {
        const char* name;
        int32_t left;
        int32_t top;
        int32_t right;
        int32_t bottom;
    };
    const Case cases[] = {
        {"widest", INT32_MIN, 0, INT32_MAX, 4},
        {"tallest", 0, INT32_MIN, 4, INT32_MAX},
        {"reversed widest", INT32_MAX, 0, INT32_MIN, 4},
        {"reversed", 4, 4, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CBitmap target;
        ASSERT_TRUE(target.CreateCompatibleBitmap(8, 8));
        CDC dc(&target);
        dc.FillSolidRect({0, 0, 8, 8}, kSentinel);
        CDib dib;
        ASSERT_TRUE(dib.AttachBitmap(display.Surface().Header(), display.GetFramebuffer()));
        dib.DrawStretched(&dc, c.left, c.top, c.right, c.bottom);
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 8; ++x) {
                ASSERT_EQ(target.Pixel(x, y), kSentinel) << "x " << x << " y " << y;
            }
        }
    }
}

TEST(DisplayDraw, DrawItemDrawsInHalftoneMode) {
    DrawableDisplay display;
    CBitmap target;
    ASSERT_TRUE(target.CreateCompatibleBitmap(200, 200));
    CDC dc(&target);
    DRAWITEMSTRUCT item;
    item.hDC = &dc;
    item.rcItem = {0, 0, 192, 192};
    display.DrawItem(&item);
    EXPECT_EQ(dc.GetStretchBltMode(), HALFTONE);
}

// The control inside a real window: writes before the window exists change only the
// framebuffer; afterwards every write asks for one drawing without erasing, from any thread,
// and a burst of writes is drawn once with the latest pixels.
constexpr int kDisplayId = 1030;
const DialogTemplate kDisplayTemplate{
    80, 80, {{kDisplayId, Rect{10, 10, 74, 74}, true, true, u""}}};

class DisplayDialog : public CDialog {
  public:
    DisplayDialog() : CDialog(&kDisplayTemplate, nullptr) {}
    CBitmapDisplay display;

  protected:
    void DoDataExchange(CDataExchange* pDX) override { DDX_Control(pDX, kDisplayId, display); }
};

class DisplayInWindow : public ::testing::Test {
  protected:
    void SetUp() override { platform::SetCurrentPlatform(&m_platform); }
    void TearDown() override { platform::SetCurrentPlatform(nullptr); }
    platform::NullBackend& Backend() { return *m_platform.LastBackend(); }

    platform::NullPlatform m_platform;
};

TEST_F(DisplayInWindow, WritesRequestOneDrawingOnceTheWindowExists) {
    DisplayDialog dlg;
    std::vector<uint8_t> red(256);
    std::vector<uint8_t> blue(256);
    for (int x = 0; x < 128; ++x) {
        red[2 * x] = 0xF8;
        blue[2 * x + 1] = 0x1F;
    }
    dlg.display.OnDisplayData(20, red.data(), 256);  // no window yet: nothing to ask
    EXPECT_EQ(DisplayPixel(dlg.display, 0, 20), 0x00F80000u);

    ASSERT_TRUE(dlg.CreateIndirect());
    dlg.SetWindowPos(0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    dlg.PumpMessages();
    ASSERT_EQ(Backend().Pending(), 0u);
    Rect rect;
    dlg.display.GetWindowRect(&rect);
    ASSERT_EQ(rect, (Rect{20, 20, 148, 148}));
    const CBitmap* back = dlg.BackBuffer();
    EXPECT_EQ(back->Pixel(20 + 5, 20 + 20), 0x00F80000u);

    std::thread worker([&] {
        dlg.display.OnDisplayData(14, blue.data(), 256);  // ignored line: no request
        for (int k = 0; k < 50; ++k) {
            dlg.display.OnDisplayData(30, (k % 2 == 0 ? red : blue).data(), 256);
        }
    });
    worker.join();
    EXPECT_EQ(Backend().Pending(), 1u);
    dlg.PumpMessages();
    EXPECT_EQ(back->Pixel(20 + 7, 20 + 30), 0x000000F8u);
    EXPECT_EQ(Backend().lastPresented.Bounds(), rect);
    dlg.DestroyWindow();
}

TEST(DisplayDraw, UndrawableSurfaceLeavesTheTargetAlone) {
    CDib dib;  // 8 bits per pixel: neither drawing service takes it
    CBitmap target;
    ASSERT_TRUE(target.CreateCompatibleBitmap(20, 20));
    CDC dc(&target);
    dc.FillSolidRect({0, 0, 20, 20}, kSentinel);
    dib.DrawStretched(&dc, 0, 0, 20, 20);
    EXPECT_EQ(target.Pixel(0, 0), kSentinel);
    EXPECT_EQ(target.Pixel(19, 19), kSentinel);
}

}  // namespace
