#include <gtest/gtest.h>

#include <vector>

#include "skin/SkinTestSupport.h"

namespace {

using skintest::Access;
using skintest::SyntheticKeyPoint;
using testsupport::FakeGateway;
using Masks = std::vector<uint16_t>;

class SkinInput : public skintest::SkinWindowTest {};

// Points of the tests' own hit map at scale 1.
constexpr Point kBackground{5, 100};
const Point kClose = SyntheticKeyPoint(kCloseKeyIndex, 1.0);

TEST_F(SkinInput, PressAndReleaseOfEveryKeySendMaskThenZero) {
    FakeGateway gateway("127.27.2.1");
    Open(1.0, gateway.AddressText());
    ASSERT_NO_FATAL_FAILURE(Connect(gateway));
    for (int key = 1; key < kCloseKeyIndex; ++key) {
        const Point p = SyntheticKeyPoint(key, 1.0);
        Down(p.x, p.y);
        Up(p.x, p.y);
        EXPECT_EQ(SentKeys(gateway), (Masks{KeyMaskForIndex(key), 0})) << "key " << key;
    }
    EXPECT_FALSE(Access::KeypadOf(*m_dlg).Dragging());
    EXPECT_EQ(CWnd::GetCapture(), nullptr);
}

TEST_F(SkinInput, DoubleClickCountsAsASecondPress) {
    FakeGateway gateway("127.27.2.2");
    Open(2.0, gateway.AddressText());
    ASSERT_NO_FATAL_FAILURE(Connect(gateway));
    const Point p = SyntheticKeyPoint(6, 2.0);
    Down(p.x, p.y);
    Up(p.x, p.y);
    DoubleClick(p.x, p.y);
    Up(p.x, p.y);
    EXPECT_EQ(SentKeys(gateway), (Masks{0x0008, 0, 0x0008, 0}));
}

TEST_F(SkinInput, ReleaseSendsZeroWhateverWasPressed) {
    FakeGateway gateway("127.27.2.3");
    Open(1.0, gateway.AddressText());
    ASSERT_NO_FATAL_FAILURE(Connect(gateway));
    // A press on one key released over another, and a release with no press before.
    const Point from = SyntheticKeyPoint(1, 1.0);
    const Point to = SyntheticKeyPoint(9, 1.0);
    Down(from.x, from.y);
    Up(to.x, to.y);
    Up(to.x, to.y);
    EXPECT_EQ(SentKeys(gateway), (Masks{0x0400, 0, 0}));
}

TEST_F(SkinInput, DragMovesTheWindowByThePointersDisplacementAndSendsNoKey) {
    FakeGateway gateway("127.27.2.4");
    CSIPPHONEDlg& dlg = Open(1.0, gateway.AddressText());
    ASSERT_NO_FATAL_FAILURE(Connect(gateway));
    const Rect display = skintest::ChildRect(dlg, IDC_DISPLAY);
    // Over the display control is background too.
    for (Point start : {kBackground, Point{display.left + 10, display.top + 10}}) {
        SCOPED_TRACE(testing::Message() << "drag from " << start.x << ", " << start.y);
        const Rect before = Backend().bounds;
        const int hoveredBefore = Access::KeypadOf(dlg).HoveredKey();
        Backend().cursor = CursorKind::kArrow;
        Down(start.x, start.y);
        EXPECT_TRUE(Access::KeypadOf(dlg).Dragging());
        EXPECT_EQ(CWnd::GetCapture(), &dlg);
        EXPECT_TRUE(Backend().captured);
        EXPECT_EQ(Backend().cursor, CursorKind::kCross);

        // The window follows the pointer: after the first move the pointer lies over the same
        // skin point again, so a move there changes nothing.
        Move(start.x + 30, start.y + 20);
        Rect expected = before;
        expected.Offset(30, 20);
        EXPECT_EQ(Backend().bounds, expected);
        Move(start.x, start.y);
        EXPECT_EQ(Backend().bounds, expected);
        // Over a key during a drag: no hover, and the window moves left and up.
        const Point key = SyntheticKeyPoint(5, 1.0);
        Move(key.x, key.y);
        expected.Offset(key.x - start.x, key.y - start.y);
        EXPECT_EQ(Backend().bounds, expected);
        EXPECT_EQ(Access::KeypadOf(dlg).HoveredKey(), hoveredBefore);

        // The release ends the drag wherever it happens, and sends nothing.
        Up(key.x, key.y);
        EXPECT_FALSE(Access::KeypadOf(dlg).Dragging());
        EXPECT_EQ(CWnd::GetCapture(), nullptr);
        EXPECT_FALSE(Backend().captured);
        Move(key.x + 5, key.y);
        EXPECT_EQ(Backend().bounds, expected);
        EXPECT_EQ(SentKeys(gateway), Masks{});
    }
}

TEST_F(SkinInput, ReleaseOutsideTheWindowEndsADrag) {
    FakeGateway gateway("127.27.2.5");
    CSIPPHONEDlg& dlg = Open(1.0, gateway.AddressText());
    ASSERT_NO_FATAL_FAILURE(Connect(gateway));
    Down(kBackground.x, kBackground.y);
    Up(-40, -7);
    EXPECT_FALSE(Access::KeypadOf(dlg).Dragging());
    EXPECT_EQ(SentKeys(gateway), Masks{});
}

TEST_F(SkinInput, ReleaseOutsideTheWindowFollowsTheSameRules) {
    FakeGateway gateway("127.30.2.13");
    CSIPPHONEDlg& dlg = Open(1.0, gateway.AddressText());
    ASSERT_NO_FATAL_FAILURE(Connect(gateway));
    struct Case {
        Point press;
        Point release;
        Masks sent;
        const char* what;
    };
    const Point key = SyntheticKeyPoint(5, 1.0);
    const Case kCases[] = {
        {key, {-20, 40}, {0x0002, 0}, "a key press released left of the window"},
        {key, {100, 600}, {0x0002, 0}, "a key press released below the window"},
        {kClose, {-3, -3}, {}, "an armed close released outside"},
        {kClose, {230, 10}, {}, "an armed close released right of the button"},
    };
    for (const Case& c : kCases) {
        Down(c.press.x, c.press.y);
        Up(c.release.x, c.release.y);
        EXPECT_TRUE(dlg.IsWindow()) << c.what;
        EXPECT_EQ(SentKeys(gateway), c.sent) << c.what;
    }
}

TEST_F(SkinInput, CloseButtonClosesOnlyWhenReleasedOverIt) {
    FakeGateway gateway("127.27.2.6");
    CSIPPHONEDlg& dlg = Open(1.0, gateway.AddressText());
    ASSERT_NO_FATAL_FAILURE(Connect(gateway));

    // Released elsewhere: nothing happens, and nothing is sent either way.
    Down(kClose.x, kClose.y);
    EXPECT_TRUE(Access::KeypadOf(dlg).CloseArmed());
    EXPECT_FALSE(Access::KeypadOf(dlg).Dragging());
    Up(kBackground.x, kBackground.y);
    EXPECT_TRUE(dlg.IsWindow());
    EXPECT_TRUE(Access::KeypadOf(dlg).CloseArmed());
    EXPECT_EQ(SentKeys(gateway), Masks{});

    // The next press clears the flag: a key press and its release are sent again.
    const Point key = SyntheticKeyPoint(3, 1.0);
    Down(key.x, key.y);
    EXPECT_FALSE(Access::KeypadOf(dlg).CloseArmed());
    Up(kClose.x, kClose.y);
    EXPECT_TRUE(dlg.IsWindow());
    EXPECT_EQ(SentKeys(gateway), (Masks{0x1000, 0}));

    // Pressed and released over it: the window goes, and the link with it.
    Down(kClose.x, kClose.y);
    Up(kClose.x + 1, kClose.y + 1);
    EXPECT_FALSE(dlg.IsWindow());
    EXPECT_TRUE(Backend().destroyed);
    for (testsupport::Bytes frame = gateway.ReadFrame(); !frame.empty();
         frame = gateway.ReadFrame()) {
        EXPECT_NE(frame[2 + wire::kKindOffset], wire::kKindKey) << "a key after the close";
    }
}

TEST_F(SkinInput, LeavingTheWindowWithTheButtonHeldSendsNoRelease) {
    FakeGateway gateway("127.27.2.7");
    CSIPPHONEDlg& dlg = Open(1.0, gateway.AddressText());
    ASSERT_NO_FATAL_FAILURE(Connect(gateway));
    const Point key = SyntheticKeyPoint(2, 1.0);
    Move(key.x, key.y);
    Down(key.x, key.y);
    EXPECT_EQ(CWnd::GetCapture(), &dlg);
    // The first move outside gives the capture up, so the release reaches another window.
    Move(-5, key.y);
    EXPECT_EQ(CWnd::GetCapture(), nullptr);
    EXPECT_EQ(Access::KeypadOf(dlg).HoveredKey(), 0);
    EXPECT_EQ(SentKeys(gateway), (Masks{0x0800}));
    // The next release inside the window sends the 0.
    Up(key.x, key.y);
    EXPECT_EQ(SentKeys(gateway), (Masks{0}));
}

TEST_F(SkinInput, NothingIsSentWhileNotConnected) {
    FakeGateway gateway("127.27.2.8");
    CSIPPHONEDlg& dlg = Open(1.0, gateway.AddressText());
    ASSERT_NO_FATAL_FAILURE(Connect(gateway));
    const Point key = SyntheticKeyPoint(4, 1.0);
    // Pressed while connected, released after the flag was cleared.
    Down(key.x, key.y);
    Access::Connected(dlg) = 0;
    Up(key.x, key.y);
    EXPECT_EQ(SentKeys(gateway), (Masks{0x2000}));
    // Presses and releases are dropped; hover and dragging still work.
    Down(key.x, key.y);
    Up(key.x, key.y);
    Move(key.x, key.y);
    EXPECT_EQ(Access::KeypadOf(dlg).HoveredKey(), 4);
    Down(kBackground.x, kBackground.y);
    EXPECT_TRUE(Access::KeypadOf(dlg).Dragging());
    Up(kBackground.x, kBackground.y);
    EXPECT_EQ(SentKeys(gateway), Masks{});
}

TEST_F(SkinInput, HoverFollowsThePointerAndRepaintsTheKeypadOncePerChange) {
    CSIPPHONEDlg& dlg = Open(1.5, "127.27.2.9");
    const Rect keypad = skintest::ChildRect(dlg, IDC_KEYPAD);
    struct Step {
        Point at;
        int hovered;
        bool repaint;
        bool captured;
        const char* what;
    };
    const Point key7 = SyntheticKeyPoint(7, 1.5);
    const Point key8 = SyntheticKeyPoint(8, 1.5);
    const Point close = SyntheticKeyPoint(kCloseKeyIndex, 1.5);
    const Step kSteps[] = {
        {{7, 7}, 0, false, false, "background, no key before"},
        {key7, 7, true, true, "onto key 7"},
        {{key7.x + 3, key7.y + 2}, 7, false, true, "within key 7"},
        {key8, 8, true, true, "onto key 8"},
        {{7, 7}, 0, true, true, "background inside keeps the capture"},
        {close, 15, true, true, "the close button"},
        {{336, 100}, 0, true, false, "right edge lies outside"},
        {key8, 8, true, true, "back onto key 8"},
        {{100, -1}, 0, true, false, "above the window"},
        {{-3, -3}, 0, false, false, "outside with no key before"},
    };
    for (const Step& s : kSteps) {
        const int presentsBefore = Backend().presents;
        Move(s.at.x, s.at.y);
        dlg.PumpMessages();
        EXPECT_EQ(Access::KeypadOf(dlg).HoveredKey(), s.hovered) << s.what;
        EXPECT_EQ(CWnd::GetCapture() == &dlg, s.captured) << s.what;
        EXPECT_EQ(Backend().presents - presentsBefore, s.repaint ? 1 : 0) << s.what;
        if (s.repaint) {
            EXPECT_EQ(Backend().lastPresented.Bounds(), keypad) << s.what;
        }
    }
}

TEST_F(SkinInput, PcKeysPressAndReleaseHandsetKeys) {
    FakeGateway gateway("127.27.2.10");
    CSIPPHONEDlg& dlg = Open(1.0, gateway.AddressText());
    ASSERT_NO_FATAL_FAILURE(Connect(gateway));
    struct Case {
        WPARAM virtualKey;
        uint16_t mask;
    };
    const Case kCases[] = {{VK_0 + 7, 0x0080},  {VK_NUMPAD0 + 3, 0x0008}, {VK_UP, 0x0004},
                           {VK_LEFT, 0x0010},   {VK_RIGHT, 0x0040},       {VK_DOWN, 0x0100},
                           {VK_RETURN, 0x0020}, {VK_F1, 0x0400},          {VK_F1 + 3, 0x2000},
                           {VK_NUMPAD0, 0x0001}};
    for (const Case& c : kCases) {
        KeyDown(c.virtualKey);
        EXPECT_EQ(Access::KeypadOf(dlg).HeldKey(), KeyIndexForVirtualKey(c.virtualKey))
            << c.virtualKey;
        KeyDown(c.virtualKey, /*repeat=*/true);
        KeyDown(c.virtualKey, /*repeat=*/true);
        KeyUp(c.virtualKey);
        EXPECT_EQ(Access::KeypadOf(dlg).HeldKey(), 0) << c.virtualKey;
        EXPECT_EQ(SentKeys(gateway), (Masks{c.mask, 0})) << "virtual key " << c.virtualKey;
    }
    // Keys that work no handset key do nothing.
    KeyDown(0x41);
    KeyUp(0x41);
    KeyDown(VK_F1 + 4);
    KeyUp(VK_F1 + 4);
    EXPECT_EQ(SentKeys(gateway), Masks{});
}

TEST_F(SkinInput, OnePcKeyHoldsTheHandsetAtATime) {
    FakeGateway gateway("127.27.2.11");
    CSIPPHONEDlg& dlg = Open(1.0, gateway.AddressText());
    ASSERT_NO_FATAL_FAILURE(Connect(gateway));
    KeyDown(VK_0 + 1);
    KeyDown(VK_0 + 2);  // ignored while 1 is held, and so is its release
    KeyUp(VK_0 + 2);
    EXPECT_EQ(Access::KeypadOf(dlg).HeldKey(), 5);
    KeyUp(VK_0 + 1);
    KeyUp(VK_0 + 1);  // a second release finds nothing held
    EXPECT_EQ(SentKeys(gateway), (Masks{0x0002, 0}));
    // Main-row 5 and Enter both work OK; only the key that pressed it lets it go.
    KeyDown(VK_0 + 5);
    KeyUp(VK_RETURN);
    EXPECT_EQ(Access::KeypadOf(dlg).HeldKey(), 9);
    KeyUp(VK_0 + 5);
    EXPECT_EQ(Access::KeypadOf(dlg).HeldKey(), 0);
    EXPECT_EQ(SentKeys(gateway), (Masks{0x0020, 0}));
    // A repeat with nothing held (the key went down elsewhere) presses nothing.
    KeyDown(VK_0 + 3, /*repeat=*/true);
    EXPECT_EQ(Access::KeypadOf(dlg).HeldKey(), 0);
    EXPECT_EQ(SentKeys(gateway), Masks{});

    // Not connected: the key is still drawn held, but nothing is sent.
    Access::Connected(dlg) = 0;
    KeyDown(VK_RETURN);
    EXPECT_EQ(Access::KeypadOf(dlg).HeldKey(), 9);
    KeyUp(VK_RETURN);
    EXPECT_EQ(Access::KeypadOf(dlg).HeldKey(), 0);
    EXPECT_EQ(SentKeys(gateway), Masks{});
}

TEST_F(SkinInput, PcKeyRepaintsTheKeypadWhenItGoesDownAndUp) {
    CSIPPHONEDlg& dlg = Open(1.0, "127.27.2.12");
    const Rect keypad = skintest::ChildRect(dlg, IDC_KEYPAD);
    for (UINT message : {WM_KEYDOWN, WM_KEYUP}) {
        const int presentsBefore = Backend().presents;
        dlg.SendMessage(message, VK_0 + 5, 0);
        dlg.PumpMessages();
        EXPECT_EQ(Backend().presents - presentsBefore, 1) << message;
        EXPECT_EQ(Backend().lastPresented.Bounds(), keypad) << message;
    }
}

}  // namespace
