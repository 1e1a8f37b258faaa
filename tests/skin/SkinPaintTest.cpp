#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "skin/SkinTestSupport.h"

namespace {

using skintest::Access;
using skintest::kLegend;

// Nobody listens here; these windows never connect.
constexpr const char* kNoGateway = "127.27.3.1";
constexpr ColorRef kMarker = RGB(0x12, 0x34, 0x56);

// A picture stretched onto width x height as a paint stretches it.
CBitmap Stretched(CBitmap& source, int width, int height, int mode) {
    CBitmap out;
    out.CreateCompatibleBitmap(width, height);
    CDC sourceDc;
    sourceDc.SelectObject(&source);
    CDC dc;
    dc.SelectObject(&out);
    dc.SetStretchBltMode(mode);
    dc.StretchBlt(0, 0, width, height, &sourceDc, 0, 0, source.Width(), source.Height(), SRCCOPY);
    return out;
}

class SkinPaint : public skintest::SkinWindowTest {
  protected:
    // The window's picture as it should be with key lit (0 for none): the stretched lit skin
    // where the stretched hit map has key's legend colour, the stretched skin elsewhere.
    CBitmap ExpectedPicture(int key) {
        Rect client;
        m_dlg->GetClientRect(&client);
        const int w = client.Width();
        const int h = client.Height();
        CBitmap skin = Stretched(Access::Skin(*m_dlg), w, h, HALFTONE);
        if (key == 0) {
            return skin;
        }
        const CBitmap lit = Stretched(Access::SkinLit(*m_dlg), w, h, HALFTONE);
        const CBitmap map = Stretched(Access::HitMap(*m_dlg), w, h, COLORONCOLOR);
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                if (map.Pixel(x, y) == kLegend[key]) {
                    skin.SetPixel(x, y, lit.Pixel(x, y));
                }
            }
        }
        return skin;
    }

    // The back buffer is the framework's; tests mark it to see what a paint leaves alone.
    CBitmap& BackBuffer() { return *const_cast<CBitmap*>(m_dlg->BackBuffer()); }

    void Fill(const Rect& r, ColorRef c) {
        CDC dc(&BackBuffer());
        dc.FillSolidRect(r, c);
    }

    void RepaintAll() {
        Rect client;
        m_dlg->GetClientRect(&client);
        m_dlg->InvalidateRect(&client, true);
        m_dlg->PumpMessages();
    }

    // Counts the pixels inside area (outside except) where the back buffer and expected
    // differ, and describes the first.
    int Differences(const CBitmap& expected, const Rect& area, const Rect& except,
                    std::string& first) {
        const CBitmap& actual = *m_dlg->BackBuffer();
        int count = 0;
        for (int y = area.top; y < area.bottom; ++y) {
            for (int x = area.left; x < area.right; ++x) {
                if (except.Contains(x, y) || actual.Pixel(x, y) == expected.Pixel(x, y)) {
                    continue;
                }
                if (count++ == 0) {
                    first = testing::PrintToString(x) + ", " + testing::PrintToString(y) + ": " +
                            testing::PrintToString(actual.Pixel(x, y)) + " instead of " +
                            testing::PrintToString(expected.Pixel(x, y));
                }
            }
        }
        return count;
    }

    Rect Client() {
        Rect client;
        m_dlg->GetClientRect(&client);
        return client;
    }

    // Puts the pointer over key of the tests' hit map (0: leaves it off the keys) and lets the
    // repaint of the change run. The close button's point lies on the program's own too.
    void Hover(int key, double scale) {
        if (key != 0) {
            const Point p = skintest::SyntheticKeyPoint(key, scale);
            Move(p.x, p.y);
            m_dlg->PumpMessages();
        }
        ASSERT_EQ(Access::KeypadOf(*m_dlg).HoveredKey(), key);
    }
};

TEST_F(SkinPaint, ShowsTheStretchedSkinOrTheLitKeyOutsideTheDisplay) {
    struct Case {
        double scale;
        int key;
    };
    const Case kCases[] = {{1.0, 0}, {1.0, 1}, {1.0, 9},  {1.0, 14},  {1.0, 15},
                           {1.5, 0}, {1.5, 6}, {0.75, 0}, {0.75, 12}, {2.0, 3}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "scale " << c.scale << ", key " << c.key);
        CSIPPHONEDlg& dlg = Open(c.scale, kNoGateway);
        Hover(c.key, c.scale);
        RepaintAll();
        const Rect display = skintest::ChildRect(dlg, IDC_DISPLAY);
        const CBitmap expected = ExpectedPicture(c.key);
        std::string first;
        EXPECT_EQ(Differences(expected, Client(), display, first), 0) << first;
    }
}

TEST_F(SkinPaint, LitRegionLiesOnTheKeysScaledBox) {
    // The comparisons above are only as good as the mask is non-trivial: the lit pixels of
    // key 9 fill its box, scaled by the stretch from 225 x 573 to 336 x 858, and nothing else
    // but the legend pixel.
    CSIPPHONEDlg& dlg = Open(1.5, kNoGateway);
    Hover(9, 1.5);
    RepaintAll();
    const CBitmap& actual = *dlg.BackBuffer();
    const Rect client = Client();
    const CBitmap skin = Stretched(Access::Skin(dlg), client.Width(), client.Height(), HALFTONE);
    const CBitmap lit = Stretched(Access::SkinLit(dlg), client.Width(), client.Height(), HALFTONE);
    const Rect box = skintest::SyntheticKeyBox(9);
    const double sx = client.Width() / 225.0;
    const double sy = client.Height() / 573.0;
    const Rect scaled{static_cast<int>(box.left * sx), static_cast<int>(box.top * sy),
                      static_cast<int>(box.right * sx) + 1, static_cast<int>(box.bottom * sy) + 1};
    int litPixels = 0;
    for (int y = 0; y < client.Height(); ++y) {
        for (int x = 0; x < client.Width(); ++x) {
            const bool showsLit =
                actual.Pixel(x, y) == lit.Pixel(x, y) && actual.Pixel(x, y) != skin.Pixel(x, y);
            if (!showsLit) {
                continue;
            }
            ++litPixels;
            // Legend pixel (9, 0) has the key's colour too; both pictures are alike there in
            // the program's own.
            const bool onLegend =
                static_cast<int>((y + 0.5) / sy) == 0 && static_cast<int>((x + 0.5) / sx) == 9;
            EXPECT_TRUE(scaled.Contains(x, y) || onLegend)
                << "lit outside key 9 at " << x << ", " << y;
        }
    }
    EXPECT_GT(litPixels, (scaled.Width() - 2) * (scaled.Height() - 2));
}

TEST_F(SkinPaint, NeverPaintsTheDisplayControl) {
    for (int key : {0, 9}) {
        CSIPPHONEDlg& dlg = Open(1.1, kNoGateway);
        const Rect display = skintest::ChildRect(dlg, IDC_DISPLAY);
        Fill(display, kMarker);
        Hover(key, 1.1);
        RepaintAll();
        const CBitmap& actual = *dlg.BackBuffer();
        int touched = 0;
        for (int y = display.top; y < display.bottom; ++y) {
            for (int x = display.left; x < display.right; ++x) {
                touched += actual.Pixel(x, y) != kMarker ? 1 : 0;
            }
        }
        EXPECT_EQ(touched, 0) << "key " << key;
        // Its neighbours all round are painted.
        for (Point p :
             {Point{display.left - 1, display.top}, Point{display.right, display.top},
              Point{display.left, display.top - 1}, Point{display.left, display.bottom}}) {
            EXPECT_NE(actual.Pixel(p.x, p.y), kMarker) << "key " << key << " at " << p.x;
        }
    }
}

TEST_F(SkinPaint, KeypadRepaintEqualsTheSameAreaOfAFullPaint) {
    for (double scale : {1.0, 1.1, 1.5, 0.75}) {
        SCOPED_TRACE(testing::Message() << "scale " << scale);
        CSIPPHONEDlg& dlg = Open(scale, kNoGateway);
        const Rect keypad = skintest::ChildRect(dlg, IDC_KEYPAD);
        const Rect client = Client();
        // Mark the whole window, then let a hover change repaint the keypad area alone.
        Fill(client, kMarker);
        const Point key = skintest::SyntheticKeyPoint(10, scale);
        Move(key.x, key.y);
        dlg.PumpMessages();
        ASSERT_EQ(Access::KeypadOf(dlg).HoveredKey(), 10);
        EXPECT_EQ(Backend().lastPresented.Bounds(), keypad);

        const CBitmap expected = ExpectedPicture(10);
        std::string first;
        EXPECT_EQ(Differences(expected, keypad, Rect{}, first), 0) << first;
        // Nothing outside the keypad area was drawn.
        const CBitmap& actual = *dlg.BackBuffer();
        int outside = 0;
        for (int y = 0; y < client.Height(); ++y) {
            for (int x = 0; x < client.Width(); ++x) {
                outside += !keypad.Contains(x, y) && actual.Pixel(x, y) != kMarker ? 1 : 0;
            }
        }
        EXPECT_EQ(outside, 0);
    }
}

TEST_F(SkinPaint, ARegionOfAnyShapeIsComposedAsTheWholeWindowWouldBe) {
    // Two rectangles whose bounds cover the display control's corner: only the rectangles
    // are drawn, exactly as a whole-window paint would draw them.
    CSIPPHONEDlg& dlg = Open(1.5, kNoGateway);
    const Rect client = Client();
    const Rect display = skintest::ChildRect(dlg, IDC_DISPLAY);
    Hover(2, 1.5);
    Fill(client, kMarker);
    const Rect first{10, 200, 90, 480};
    const Rect second{60, 440, 170, 520};
    dlg.InvalidateRect(&first, false);
    dlg.InvalidateRect(&second, false);
    dlg.PumpMessages();
    const CBitmap expected = ExpectedPicture(2);
    const CBitmap& actual = *dlg.BackBuffer();
    int wrong = 0;
    for (int y = 0; y < client.Height(); ++y) {
        for (int x = 0; x < client.Width(); ++x) {
            const bool painted =
                (first.Contains(x, y) || second.Contains(x, y)) && !display.Contains(x, y);
            const ColorRef want = painted ? expected.Pixel(x, y) : kMarker;
            if (actual.Pixel(x, y) != want && wrong++ == 0) {
                ADD_FAILURE() << "first difference at " << x << ", " << y;
            }
        }
    }
    EXPECT_EQ(wrong, 0);
}

// The three paint rules at five scales: as opened, once the window's size has changed and
// changed back (the scaled pictures are made again each time), and once the link has
// reconnected. A lit key shows the lit skin exactly inside its mask; no skin paint touches the
// display control; a hover change repaints the keypad area alone, as a full paint would.
TEST_F(SkinPaint, RulesHoldAtEveryScaleAfterASizeChangeAndAReconnect) {
    testsupport::FakeGateway gateway("127.27.3.2");
    // The pictures with keys 9 and 10 lit are the same in every phase at one size.
    auto checkRules = [&](double scale, const CBitmap& lit9, const CBitmap& lit10) {
        CSIPPHONEDlg& dlg = *m_dlg;
        const Rect display = skintest::ChildRect(dlg, IDC_DISPLAY);
        const Rect keypad = skintest::ChildRect(dlg, IDC_KEYPAD);
        std::string first;
        Hover(9, scale);
        RepaintAll();
        EXPECT_EQ(Differences(lit9, Client(), display, first), 0) << first;

        Fill(display, kMarker);
        RepaintAll();
        int touched = 0;
        for (int y = display.top; y < display.bottom; ++y) {
            for (int x = display.left; x < display.right; ++x) {
                touched += dlg.BackBuffer()->Pixel(x, y) != kMarker ? 1 : 0;
            }
        }
        EXPECT_EQ(touched, 0) << "pixels of the display painted";

        Fill(Client(), kMarker);
        Hover(10, scale);
        EXPECT_EQ(Backend().lastPresented.Bounds(), keypad);
        EXPECT_EQ(Differences(lit10, keypad, Rect{}, first), 0) << first;
        int outside = 0;
        for (int y = 0; y < Client().Height(); ++y) {
            for (int x = 0; x < Client().Width(); ++x) {
                outside += !keypad.Contains(x, y) && dlg.BackBuffer()->Pixel(x, y) != kMarker;
            }
        }
        EXPECT_EQ(outside, 0) << "pixels outside the keypad area painted";
    };
    // Connects and lets the display draw a black screen, so no drawing of its own is pending.
    auto connectAndSettle = [&] {
        ASSERT_NO_FATAL_FAILURE(Connect(gateway));
        testsupport::Bytes lines;
        for (int y = 16; y <= 127; ++y) {
            const testsupport::Bytes line =
                testsupport::DisplayLinesFrame(static_cast<uint8_t>(y), testsupport::Bytes(256));
            lines.insert(lines.end(), line.begin(), line.end());
        }
        ASSERT_TRUE(gateway.Write(lines));
        const Rect display = skintest::ChildRect(*m_dlg, IDC_DISPLAY);
        const Point middle{(display.left + display.right) / 2, display.bottom - 2};
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (m_dlg->BackBuffer()->Pixel(middle.x, middle.y) != 0 &&
               std::chrono::steady_clock::now() < end) {
            m_dlg->PumpMessages();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(m_dlg->BackBuffer()->Pixel(middle.x, middle.y), 0u);
    };
    for (double scale : {0.75, 1.0, 1.1, 1.25, 1.5}) {
        SCOPED_TRACE(testing::Message() << "scale " << scale);
        CSIPPHONEDlg& dlg = Open(scale, gateway.AddressText());
        ASSERT_NO_FATAL_FAILURE(connectAndSettle());
        const CBitmap lit9 = ExpectedPicture(9);
        const CBitmap lit10 = ExpectedPicture(10);
        {
            SCOPED_TRACE("as opened");
            checkRules(scale, lit9, lit10);
        }
        const Rect bounds = Backend().bounds;
        dlg.SetWindowPos(0, 0, bounds.Width() + 37, bounds.Height() + 23,
                         SWP_NOMOVE | SWP_NOZORDER);
        dlg.PumpMessages();
        {
            // The whole window at the other size, with key 10 still lit.
            SCOPED_TRACE("at the other size");
            std::string first;
            EXPECT_EQ(Differences(ExpectedPicture(10), Client(),
                                  skintest::ChildRect(dlg, IDC_DISPLAY), first),
                      0)
                << first;
        }
        dlg.SetWindowPos(0, 0, bounds.Width(), bounds.Height(), SWP_NOMOVE | SWP_NOZORDER);
        dlg.PumpMessages();
        {
            SCOPED_TRACE("after a size change");
            checkRules(scale, lit9, lit10);
        }
        gateway.CloseConnection();
        ASSERT_NO_FATAL_FAILURE(connectAndSettle());
        {
            SCOPED_TRACE("after a reconnect");
            checkRules(scale, lit9, lit10);
        }
        Close();
        gateway.CloseConnection();
    }
}

TEST_F(SkinPaint, HeldPcKeyIsLitOverTheHoveredKey) {
    CSIPPHONEDlg& dlg = Open(1.0, kNoGateway);
    const Point hovered = skintest::SyntheticKeyPoint(1, 1.0);
    Move(hovered.x, hovered.y);
    dlg.SendMessage(WM_KEYDOWN, VK_0 + 5, 0);  // OK, key index 9
    dlg.PumpMessages();
    const Rect keypad = skintest::ChildRect(dlg, IDC_KEYPAD);
    std::string first;
    EXPECT_EQ(Differences(ExpectedPicture(9), keypad, Rect{}, first), 0) << first;
    dlg.SendMessage(WM_KEYUP, VK_0 + 5, 0);
    dlg.PumpMessages();
    EXPECT_EQ(Differences(ExpectedPicture(1), keypad, Rect{}, first), 0) << first;
}

TEST_F(SkinPaint, HoveringTheCloseButtonChangesNoPixelOfTheProgramsPictures) {
    // With the program's own pictures the close button looks the same lit and unlit, so
    // hovering it changes no pixel.
    CSIPPHONEDlg& dlg = Open(1.0, kNoGateway, /*synthetic=*/false);
    ASSERT_FALSE(Access::Skin(dlg).IsNull());
    RepaintAll();
    const CBitmap idle = Stretched(Access::Skin(dlg), 224, 572, HALFTONE);
    Hover(kCloseKeyIndex, 1.0);
    RepaintAll();
    std::string first;
    EXPECT_EQ(Differences(idle, Client(), skintest::ChildRect(dlg, IDC_DISPLAY), first), 0)
        << first;
}

}  // namespace
