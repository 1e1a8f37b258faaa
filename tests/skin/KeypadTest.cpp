// The keypad's rules, driven by tables of input events against a host that records what the
// keypad asks of its window. No window, no link.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "skin/KeyCodes.h"
#include "skin/Keypad.h"
#include "skin/SyntheticSkin.h"

namespace {

using skintest::SyntheticKeyPoint;

// Stands in for the window: the calls it gets, in order, and a window system that either keeps
// up with every move or, like X11 under load, applies moves only when told.
class RecordingHost : public KeypadHost {
  public:
    bool IsConnected() const override { return connected; }
    void SendKey(uint16_t mask) override { Log("send", mask); }
    void NotifyClient(uint16_t mask) override { Log("notify", mask); }
    Rect ClientRect() const override { return Rect{0, 0, window.Width(), window.Height()}; }
    Rect WindowRect() const override { return window; }
    Point PointerOnScreen() const override { return pointer; }
    void MoveWindow(const Rect& screen) override {
        m_calls.push_back("move " + std::to_string(screen.left) + "," + std::to_string(screen.top));
        EXPECT_EQ(screen.Width(), window.Width());
        EXPECT_EQ(screen.Height(), window.Height());
        requested = screen;
        if (!lagging) {
            window = screen;
        }
    }
    void CapturePointer() override {
        m_calls.push_back("capture");
        captured = true;
    }
    void ReleasePointer() override {
        m_calls.push_back("release");
        captured = false;
    }
    void ShowDragCursor() override { m_calls.push_back("cross"); }
    void InvalidateKeypad() override { m_calls.push_back("invalidate"); }
    void Close() override {
        m_calls.push_back("close");
        closed = true;
    }

    // The calls since the last time, as "send 0x0400, notify 0x0400".
    std::string TakeCalls() {
        std::string text;
        for (const std::string& call : m_calls) {
            text += (text.empty() ? "" : ", ") + call;
        }
        m_calls.clear();
        return text;
    }

    bool connected = true;
    Rect window{100, 50, 324, 622};  // on the screen, the size of the window at scale 1
    Point pointer;                   // on the screen
    bool lagging = false;            // moves wait in requested until the test applies them
    Rect requested;
    bool captured = false;
    bool closed = false;

  private:
    void Log(const char* what, uint16_t mask) {
        char text[32];
        std::snprintf(text, sizeof text, "%s 0x%04X", what, mask);
        m_calls.emplace_back(text);
    }

    std::vector<std::string> m_calls;
};

enum class Input { kDown, kMove, kUp, kKeyDown, kKeyRepeat, kKeyUp, kDisconnect };

struct Step {
    Input input;
    Point at;           // client point of a pointer input
    WPARAM virtualKey;  // of a PC key input
    const char* calls;  // what the host is asked, in order
    const char* state;  // the keypad afterwards, as Describe gives it
    const char* what;
};

Step Pointer(Input input, Point at, const char* calls, const char* state, const char* what) {
    return Step{input, at, 0, calls, state, what};
}

Step PcKey(Input input, WPARAM key, const char* calls, const char* state, const char* what) {
    return Step{input, Point{}, key, calls, state, what};
}

Point Offset(Point p, int dx, int dy) {
    return Point{p.x + dx, p.y + dy};
}

// Points of the tests' own hit map at scale 1.
constexpr Point kBackground{5, 100};
constexpr Point kOverDisplay{112, 220};
const Point kClose = SyntheticKeyPoint(kCloseKeyIndex, 1.0);
Point KeyAt(int key) {
    return SyntheticKeyPoint(key, 1.0);
}

class KeypadTest : public ::testing::Test {
  protected:
    // Only what differs from idle: "hover 7, held 9, drag, armed, captured, closed".
    std::string Describe() const {
        std::string text;
        auto add = [&text](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
        if (m_keypad.HoveredKey() != 0) {
            add("hover " + std::to_string(m_keypad.HoveredKey()));
        }
        if (m_keypad.HeldKey() != 0) {
            add("held " + std::to_string(m_keypad.HeldKey()));
        }
        if (m_keypad.Dragging()) {
            add("drag");
        }
        if (m_keypad.CloseArmed()) {
            add("armed");
        }
        if (m_host.captured) {
            add("captured");
        }
        if (m_host.closed) {
            add("closed");
        }
        return text;
    }

    // Runs the steps in order and checks each. The pointer is where the event says, on a
    // window system that keeps up.
    void Run(const std::vector<Step>& steps) {
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const Step& s = steps[i];
            m_host.pointer = Point{m_host.window.left + s.at.x, m_host.window.top + s.at.y};
            switch (s.input) {
                case Input::kDown:
                    m_keypad.OnButtonDown(s.at);
                    break;
                case Input::kMove:
                    m_keypad.OnPointerMove(s.at);
                    break;
                case Input::kUp:
                    m_keypad.OnButtonUp(s.at);
                    break;
                case Input::kKeyDown:
                case Input::kKeyRepeat:
                    m_keypad.OnKeyDown(s.virtualKey, s.input == Input::kKeyRepeat);
                    break;
                case Input::kKeyUp:
                    m_keypad.OnKeyUp(s.virtualKey);
                    break;
                case Input::kDisconnect:
                    m_host.connected = false;
                    break;
            }
            EXPECT_EQ(m_host.TakeCalls(), s.calls) << "step " << i << ": " << s.what;
            EXPECT_EQ(Describe(), s.state) << "step " << i << ": " << s.what;
        }
    }

    CBitmap m_hitMap = skintest::MakeHitMap();
    RecordingHost m_host;
    Keypad m_keypad{m_host, m_hitMap, 1.0};
};

TEST_F(KeypadTest, KeysSendTheirMaskAndEveryReleaseSendsZeroWhileConnected) {
    using enum Input;
    Run({
        Pointer(kDown, KeyAt(1), "send 0x0400, notify 0x0400", "", "soft key 1"),
        Pointer(kUp, KeyAt(1), "send 0x0000, notify 0x0000", "", "its release"),
        Pointer(kDown, KeyAt(13), "send 0x0001, notify 0x0001", "", "key 0 has code 0"),
        Pointer(kUp, KeyAt(9), "send 0x0000, notify 0x0000", "", "released over another key"),
        Pointer(kUp, KeyAt(9), "send 0x0000, notify 0x0000", "", "a release without a press"),
        Pointer(kUp, kBackground, "send 0x0000, notify 0x0000", "", "released off the keys"),
        Pointer(kUp, {-20, 40}, "send 0x0000, notify 0x0000", "", "released outside"),
        Pointer(kDown, KeyAt(4), "send 0x2000, notify 0x2000", "", "pressed while connected"),
        Pointer(kDisconnect, {}, "", "", "the connection ends"),
        Pointer(kUp, KeyAt(4), "", "", "the release is dropped"),
        Pointer(kDown, KeyAt(4), "", "", "so are presses"),
        Pointer(kMove, KeyAt(4), "capture, invalidate", "hover 4, captured", "hover still works"),
        Pointer(kDown, kBackground, "cross, capture", "hover 4, drag, captured", "and dragging"),
        Pointer(kUp, kBackground, "release", "hover 4", "the drag ends"),
    });
}

TEST_F(KeypadTest, HoverFollowsThePointerAndHoldsTheCaptureOverTheWindow) {
    using enum Input;
    Run({
        Pointer(kMove, {7, 7}, "", "", "background, nothing hovered before"),
        Pointer(kMove, KeyAt(7), "capture, invalidate", "hover 7, captured", "onto key 7"),
        Pointer(kMove, Offset(KeyAt(7), 3, 2), "capture", "hover 7, captured",
                "within key 7: captured again, nothing repainted"),
        Pointer(kMove, KeyAt(8), "capture, invalidate", "hover 8, captured", "onto key 8"),
        Pointer(kMove, {7, 7}, "invalidate", "captured", "background inside keeps the capture"),
        Pointer(kMove, kClose, "capture, invalidate", "hover 15, captured", "the close button"),
        Pointer(kMove, {224, 100}, "release, invalidate", "", "the right edge lies outside"),
        Pointer(kMove, KeyAt(8), "capture, invalidate", "hover 8, captured", "back onto key 8"),
        Pointer(kMove, {100, -1}, "release, invalidate", "", "above the window"),
        Pointer(kMove, {-3, -3}, "release", "", "outside, nothing hovered: released anyway"),
        Pointer(kMove, {0, 0}, "", "", "the top left corner is inside, row 0 is background"),
        Pointer(kMove, {223, 571}, "", "", "so is the bottom right pixel"),
    });
}

TEST_F(KeypadTest, CloseButtonClosesOnlyWhenReleasedOverIt) {
    using enum Input;
    Run({
        Pointer(kDown, kClose, "", "armed", "pressed on the close button: nothing sent"),
        Pointer(kUp, kBackground, "", "armed", "released elsewhere: nothing, still armed"),
        Pointer(kUp, {230, 10}, "", "armed", "released right of it, outside the window"),
        Pointer(kDown, KeyAt(3), "send 0x1000, notify 0x1000", "", "the next press disarms"),
        Pointer(kUp, kClose, "send 0x0000, notify 0x0000", "", "unarmed, a release over it"),
        Pointer(kDown, kClose, "", "armed", "armed again"),
        Pointer(kUp, Offset(kClose, 1, 1), "close", "armed, closed", "released over it"),
    });
}

TEST_F(KeypadTest, DragMovesTheWindowWithThePointerAndSendsNothing) {
    using enum Input;
    // The window starts at (100, 50). Each move puts the pressed skin point under the pointer.
    Run({
        Pointer(kDown, kBackground, "cross, capture", "drag, captured", "press on the background"),
        Pointer(kMove, {35, 120}, "move 130,70", "drag, captured", "by (30, 20)"),
        Pointer(kMove, kBackground, "move 130,70", "drag, captured",
                "the pointer is over the pressed point again"),
        Pointer(kMove, KeyAt(5), "move 174,342", "drag, captured", "over a key: no hover"),
        Pointer(kMove, {-40, -7}, "move 129,235", "drag, captured", "outside the window"),
        Pointer(kUp, {-40, -7}, "release", "", "the release outside ends it, sends nothing"),
        Pointer(kMove, {40, 100}, "", "", "the window stays"),
        Pointer(kDown, kOverDisplay, "cross, capture", "drag, captured",
                "over the display control is background too"),
        Pointer(kMove, {100, 200}, "move 117,215", "drag, captured", "by (-12, -20)"),
        Pointer(kUp, {100, 200}, "release", "", "the end"),
    });
    EXPECT_EQ(m_host.window, (Rect{117, 215, 341, 787}));
}

TEST_F(KeypadTest, DragDoesNotDriftWhenEventsComeBeforeEarlierMovesTookEffect) {
    // On X11 a move takes effect some time after it was asked for; meanwhile the pointer's
    // events are measured from where the window still is. Each row is one pointer move: where
    // the pointer is on the screen, and whether the window system has caught up with the
    // moves asked for so far before the event was made.
    struct Row {
        Point pointer;
        bool caughtUp;
        Point windowAfter;  // left, top the keypad asks for
    };
    const Row kRows[] = {
        {{117, 157}, false, {112, 57}},  // three events made before the first move lands
        {{129, 164}, false, {124, 64}},
        {{141, 171}, false, {136, 71}},
        {{153, 178}, true, {148, 78}},  // the window has caught up
        {{165, 185}, false, {160, 85}},
        {{165, 185}, false, {160, 85}},  // a second event of the same place
        {{150, 200}, true, {145, 100}},  // and back
    };
    m_host.lagging = true;
    m_host.pointer = Point{105, 150};
    m_keypad.OnButtonDown(kBackground);
    ASSERT_TRUE(m_keypad.Dragging());
    for (const Row& r : kRows) {
        if (r.caughtUp) {
            m_host.window = m_host.requested;
        }
        m_host.pointer = r.pointer;
        const Point client{r.pointer.x - m_host.window.left, r.pointer.y - m_host.window.top};
        m_keypad.OnPointerMove(client);
        EXPECT_EQ(m_host.requested.left, r.windowAfter.x)
            << "pointer " << r.pointer.x << ", " << r.pointer.y;
        EXPECT_EQ(m_host.requested.top, r.windowAfter.y)
            << "pointer " << r.pointer.x << ", " << r.pointer.y;
    }
    m_keypad.OnButtonUp(Point{});
    m_host.window = m_host.requested;
    // The skin point pressed lies under the pointer.
    EXPECT_EQ(m_host.window.left + kBackground.x, 150);
    EXPECT_EQ(m_host.window.top + kBackground.y, 200);
}

TEST_F(KeypadTest, OnePcKeyHoldsOneHandsetKeyAtATime) {
    using enum Input;
    Run({
        PcKey(kKeyDown, VK_0 + 7, "invalidate, send 0x0080, notify 0x0080", "held 12", "7"),
        PcKey(kKeyRepeat, VK_0 + 7, "", "held 12", "its auto-repeat"),
        PcKey(kKeyDown, VK_0 + 2, "", "held 12", "another key while one is held"),
        PcKey(kKeyUp, VK_0 + 2, "", "held 12", "and its release"),
        PcKey(kKeyUp, VK_0 + 7, "invalidate, send 0x0000, notify 0x0000", "", "7 goes up"),
        PcKey(kKeyUp, VK_0 + 7, "", "", "a second release finds nothing held"),
        PcKey(kKeyRepeat, VK_0 + 3, "", "", "a repeat with nothing held (went down elsewhere)"),
        PcKey(kKeyDown, 0x41, "", "", "a PC key that works no handset key"),
        PcKey(kKeyDown, VK_F1 + 4, "", "", "F5"),
        PcKey(kKeyDown, VK_NUMPAD0 + 5, "invalidate, send 0x0020, notify 0x0020", "held 9",
              "number pad 5 works OK"),
        PcKey(kKeyUp, VK_RETURN, "", "held 9", "Enter works OK too, but did not press it"),
        PcKey(kKeyUp, VK_NUMPAD0 + 5, "invalidate, send 0x0000, notify 0x0000", "", "up"),
        PcKey(kDisconnect, 0, "", "", "the connection ends"),
        PcKey(kKeyDown, VK_RETURN, "invalidate", "held 9", "drawn held, nothing sent"),
        PcKey(kKeyUp, VK_RETURN, "invalidate", "", "released, nothing sent"),
    });
}

TEST_F(KeypadTest, HeldPcKeyIsLitOverTheHoveredKey) {
    m_keypad.OnPointerMove(KeyAt(1));
    EXPECT_EQ(m_keypad.LitKey(), 1);
    m_keypad.OnKeyDown(VK_UP, false);
    EXPECT_EQ(m_keypad.LitKey(), 8);
    m_keypad.OnKeyUp(VK_UP);
    EXPECT_EQ(m_keypad.LitKey(), 1);
}

TEST_F(KeypadTest, ResetPointerEndsADragAndTheHover) {
    m_keypad.OnPointerMove(KeyAt(2));
    m_keypad.OnButtonDown(kBackground);
    m_keypad.ResetPointer();
    EXPECT_FALSE(m_keypad.Dragging());
    EXPECT_EQ(m_keypad.HoveredKey(), 0);
}

}  // namespace
