// SDL's include path comes with the SDL backend; a test binary without it has no SDL tests.
#if __has_include(<SDL.h>)

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>

#include "platform/sdl/SdlEvents.h"

// X11 last: its macros (None, Bool, Status) would spoil the headers above.
#include <SDL_syswm.h>

#include <deque>

namespace {

using platform::sdl::MakePostedEvent;
using platform::sdl::SdlEventContext;
using platform::sdl::TranslateSdlEvent;

constexpr uint32_t kOurs = 7;
constexpr uint32_t kOther = 8;
constexpr uint32_t kPosted = SDL_USEREVENT + 1;
constexpr uint32_t kTimer = SDL_USEREVENT + 2;
constexpr unsigned long kOurX11 = 0x1400001;
const SdlEventContext kContext{kOurs, kPosted, kTimer};
const SdlEventContext kOnX11{kOurs, kPosted, kTimer, kOurX11};
const SdlEventContext kCaptured{kOurs, kPosted, kTimer, kOurX11, /*captured=*/true};

SDL_Event Motion(int x, int y, uint32_t state, uint32_t window = kOurs) {
    SDL_Event e{};
    e.motion.type = SDL_MOUSEMOTION;
    e.motion.windowID = window;
    e.motion.x = x;
    e.motion.y = y;
    e.motion.state = state;
    return e;
}

SDL_Event Button(uint32_t type, uint8_t button, uint8_t clicks, int x, int y,
                 uint32_t window = kOurs) {
    SDL_Event e{};
    e.button.type = type;
    e.button.windowID = window;
    e.button.button = button;
    e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.button.clicks = clicks;
    e.button.x = x;
    e.button.y = y;
    return e;
}

SDL_Event Key(uint32_t type, SDL_Scancode code, uint8_t repeat = 0, uint32_t window = kOurs) {
    SDL_Event e{};
    e.key.type = type;
    e.key.windowID = window;
    e.key.repeat = repeat;
    e.key.keysym.scancode = code;
    return e;
}

SDL_Event WindowEvent(uint8_t what, uint32_t window = kOurs) {
    SDL_Event e{};
    e.window.type = SDL_WINDOWEVENT;
    e.window.windowID = window;
    e.window.event = what;
    return e;
}

SDL_Event User(uint32_t type, int32_t code, uint32_t window = kOurs) {
    SDL_Event e{};
    e.user.type = type;
    e.user.windowID = window;
    e.user.code = code;
    return e;
}

// An X event as SDL hands it on; the message lives as long as the test program.
SDL_Event X11(const XEvent& x) {
    static std::deque<SDL_SysWMmsg> messages;
    SDL_SysWMmsg& m = messages.emplace_back();
    m.subsystem = SDL_SYSWM_X11;
    m.msg.x11.event = x;
    SDL_Event e{};
    e.syswm.type = SDL_SYSWMEVENT;
    e.syswm.msg = &m;
    return e;
}

SDL_Event X11Motion(int x, int y, unsigned int state, unsigned long window = kOurX11) {
    XEvent xe{};
    xe.xmotion.type = MotionNotify;
    xe.xmotion.window = window;
    xe.xmotion.x = x;
    xe.xmotion.y = y;
    xe.xmotion.state = state;
    return X11(xe);
}

SDL_Event X11Crossing(int type, int mode, int x, int y) {
    XEvent xe{};
    xe.xcrossing.type = type;
    xe.xcrossing.window = kOurX11;
    xe.xcrossing.mode = mode;
    xe.xcrossing.x = x;
    xe.xcrossing.y = y;
    return X11(xe);
}

SDL_Event OfType(uint32_t type) {
    SDL_Event e{};
    e.type = type;
    return e;
}

struct Case {
    const char* name;
    SDL_Event event;
    bool delivered;
    MSG expected;
    const SdlEventContext* context = &kContext;
};

std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << c.name;
}

class TranslateSdlEventTest : public ::testing::TestWithParam<Case> {};

TEST_P(TranslateSdlEventTest, GivesTheMessage) {
    const Case& c = GetParam();
    MSG out{0xDEAD, 1, 2};
    ASSERT_EQ(TranslateSdlEvent(c.event, *c.context, out), c.delivered);
    if (c.delivered) {
        EXPECT_EQ(out.message, c.expected.message);
        EXPECT_EQ(out.wParam, c.expected.wParam);
        EXPECT_EQ(out.lParam, c.expected.lParam);
    }
}

const MSG kNone{};

const Case kCases[] = {
    // Pointer.
    {"move", Motion(10, 20, 0), true, {WM_MOUSEMOVE, 0, MAKELPARAM(10, 20)}},
    {"move with the left button held",
     Motion(3, 4, SDL_BUTTON_LMASK),
     true,
     {WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(3, 4)}},
    {"move with only the right button held",
     Motion(3, 4, SDL_BUTTON_RMASK),
     true,
     {WM_MOUSEMOVE, 0, MAKELPARAM(3, 4)}},
    {"captured move left of and above the window",
     Motion(-5, -300, SDL_BUTTON_LMASK),
     true,
     {WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(-5, -300)}},
    {"captured move beyond the size",
     Motion(1500, 900, 0),
     true,
     {WM_MOUSEMOVE, 0, MAKELPARAM(1500, 900)}},
    {"move over another window", Motion(1, 1, 0, kOther), false, kNone},
    {"left press",
     Button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 1, 30, 40),
     true,
     {WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(30, 40)}},
    {"second click of a double click",
     Button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 2, 30, 40),
     true,
     {WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(30, 40)}},
    {"third click starts anew",
     Button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 3, 30, 40),
     true,
     {WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(30, 40)}},
    {"left release outside while captured",
     Button(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, 1, -2, 600),
     true,
     {WM_LBUTTONUP, 0, MAKELPARAM(-2, 600)}},
    {"right press", Button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_RIGHT, 1, 1, 1), false, kNone},
    // Once a fast drag has left the window, SDL gives the release no window at all.
    {"left release outside every window while captured",
     Button(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, 1, 223, 40, 0),
     true,
     {WM_LBUTTONUP, 0, MAKELPARAM(223, 40)},
     &kCaptured},
    {"left release outside every window without the capture",
     Button(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, 1, 223, 40, 0), false, kNone, &kOnX11},
    {"left press outside every window while captured",
     Button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 1, 1, 1, 0), false, kNone, &kCaptured},
    {"right release outside every window while captured",
     Button(SDL_MOUSEBUTTONUP, SDL_BUTTON_RIGHT, 1, 1, 1, 0), false, kNone, &kCaptured},
    {"left release in another window while captured",
     Button(SDL_MOUSEBUTTONUP, SDL_BUTTON_LEFT, 1, 1, 1, kOther), false, kNone, &kCaptured},
    {"left press in another window", Button(SDL_MOUSEBUTTONDOWN, SDL_BUTTON_LEFT, 1, 1, 1, kOther),
     false, kNone},
    {"wheel", OfType(SDL_MOUSEWHEEL), false, kNone},

    // Core pointer moves on X11, which come while the window holds the capture.
    {"X11 move", X11Motion(10, 20, 0), true, {WM_MOUSEMOVE, 0, MAKELPARAM(10, 20)}, &kOnX11},
    {"X11 captured move outside with the left button held",
     X11Motion(-68, -26, Button1Mask | ShiftMask),
     true,
     {WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(-68, -26)},
     &kOnX11},
    {"X11 move with only the middle button held",
     X11Motion(5, 6, Button2Mask),
     true,
     {WM_MOUSEMOVE, 0, MAKELPARAM(5, 6)},
     &kOnX11},
    {"X11 move of another X window", X11Motion(1, 2, 0, kOurX11 + 1), false, kNone, &kOnX11},
    {"X11 leave", X11Crossing(LeaveNotify, NotifyNormal, -1, 8), false, kNone, &kOnX11},
    {"X11 key press", X11(XEvent{KeyPress}), false, kNone, &kOnX11},
    {"X11 event without a window handle", X11Motion(10, 20, 0), false, kNone},
    {"SDL's own move on X11",
     Motion(10, 20, 0),
     true,
     {WM_MOUSEMOVE, 0, MAKELPARAM(10, 20)},
     &kOnX11},
    {"window manager event without message", OfType(SDL_SYSWMEVENT), false, kNone, &kOnX11},

    // Keys.
    {"digit 0", Key(SDL_KEYDOWN, SDL_SCANCODE_0), true, {WM_KEYDOWN, VK_0, 0}},
    {"digit 1", Key(SDL_KEYDOWN, SDL_SCANCODE_1), true, {WM_KEYDOWN, VK_0 + 1, 0}},
    {"digit 9", Key(SDL_KEYDOWN, SDL_SCANCODE_9), true, {WM_KEYDOWN, VK_0 + 9, 0}},
    {"keypad 0", Key(SDL_KEYDOWN, SDL_SCANCODE_KP_0), true, {WM_KEYDOWN, VK_NUMPAD0, 0}},
    {"keypad 1", Key(SDL_KEYDOWN, SDL_SCANCODE_KP_1), true, {WM_KEYDOWN, VK_NUMPAD0 + 1, 0}},
    {"keypad 9", Key(SDL_KEYDOWN, SDL_SCANCODE_KP_9), true, {WM_KEYDOWN, VK_NUMPAD0 + 9, 0}},
    {"return", Key(SDL_KEYDOWN, SDL_SCANCODE_RETURN), true, {WM_KEYDOWN, VK_RETURN, 0}},
    {"keypad enter", Key(SDL_KEYDOWN, SDL_SCANCODE_KP_ENTER), true, {WM_KEYDOWN, VK_RETURN, 0}},
    {"left", Key(SDL_KEYDOWN, SDL_SCANCODE_LEFT), true, {WM_KEYDOWN, VK_LEFT, 0}},
    {"up", Key(SDL_KEYDOWN, SDL_SCANCODE_UP), true, {WM_KEYDOWN, VK_UP, 0}},
    {"right", Key(SDL_KEYDOWN, SDL_SCANCODE_RIGHT), true, {WM_KEYDOWN, VK_RIGHT, 0}},
    {"down", Key(SDL_KEYDOWN, SDL_SCANCODE_DOWN), true, {WM_KEYDOWN, VK_DOWN, 0}},
    {"F1", Key(SDL_KEYDOWN, SDL_SCANCODE_F1), true, {WM_KEYDOWN, VK_F1, 0}},
    {"F12", Key(SDL_KEYDOWN, SDL_SCANCODE_F12), true, {WM_KEYDOWN, VK_F1 + 11, 0}},
    {"auto-repeat", Key(SDL_KEYDOWN, SDL_SCANCODE_UP, 1), true, {WM_KEYDOWN, VK_UP, kKeyRepeatBit}},
    {"release", Key(SDL_KEYUP, SDL_SCANCODE_4), true, {WM_KEYUP, VK_0 + 4, 0}},
    {"key without a focus window",
     Key(SDL_KEYDOWN, SDL_SCANCODE_5, 0, 0),
     true,
     {WM_KEYDOWN, VK_0 + 5, 0}},
    {"key of another window", Key(SDL_KEYDOWN, SDL_SCANCODE_5, 0, kOther), false, kNone},
    {"letter", Key(SDL_KEYDOWN, SDL_SCANCODE_A), false, kNone},
    {"F13", Key(SDL_KEYDOWN, SDL_SCANCODE_F13), false, kNone},
    {"text input", OfType(SDL_TEXTINPUT), false, kNone},

    // The window system.
    {"close request", WindowEvent(SDL_WINDOWEVENT_CLOSE), true, {WM_CLOSE, 0, 0}},
    {"termination signal", OfType(SDL_QUIT), true, {WM_CLOSE, 0, 0}},
    {"exposed", WindowEvent(SDL_WINDOWEVENT_EXPOSED), true, {WM_FW_EXPOSE, 0, 0}},
    {"shown", WindowEvent(SDL_WINDOWEVENT_SHOWN), true, {WM_FW_EXPOSE, 0, 0}},
    {"size changed", WindowEvent(SDL_WINDOWEVENT_SIZE_CHANGED), true, {WM_FW_EXPOSE, 0, 0}},
    {"restored", WindowEvent(SDL_WINDOWEVENT_RESTORED), true, {WM_FW_EXPOSE, 0, 0}},
    {"moved", WindowEvent(SDL_WINDOWEVENT_MOVED), false, kNone},
    {"pointer left", WindowEvent(SDL_WINDOWEVENT_LEAVE), false, kNone},
    {"another window's close", WindowEvent(SDL_WINDOWEVENT_CLOSE, kOther), false, kNone},

    // Our own events.
    {"posted", MakePostedEvent(MSG{WM_APP + 3, 5, -6}, kOurs, kPosted), true, {WM_APP + 3, 5, -6}},
    {"posted with the widest parameters",
     MakePostedEvent(
         MSG{MM_WOM_DONE, std::numeric_limits<WPARAM>::max(), std::numeric_limits<LPARAM>::min()},
         kOurs, kPosted),
     true,
     {MM_WOM_DONE, std::numeric_limits<WPARAM>::max(), std::numeric_limits<LPARAM>::min()}},
    {"posted to a window since destroyed", MakePostedEvent(MSG{WM_APP, 0, 0}, kOther, kPosted),
     false, kNone},
    {"timer tick", User(kTimer, 42), true, {WM_TIMER, 42, 0}},
    {"timer tick of another window", User(kTimer, 42, kOther), false, kNone},
    {"user event of some other kind", User(SDL_USEREVENT + 9, 1), false, kNone},
};

INSTANTIATE_TEST_SUITE_P(Cases, TranslateSdlEventTest, ::testing::ValuesIn(kCases));

TEST(SdlEventFilterTest, KeepsAllButTheXEventsNobodyTranslates) {
    XEvent wakeUp{};
    wakeUp.type = ClientMessage;
    struct Filtered {
        const char* name;
        SDL_Event event;
        bool kept;
    };
    const Filtered cases[] = {
        {"X pointer move", X11Motion(1, 2, 0), true},
        {"X client message", X11(wakeUp), false},
        {"X key press", X11(XEvent{KeyPress}), false},
        {"window manager event without message", OfType(SDL_SYSWMEVENT), false},
        {"SDL pointer move", Motion(1, 2, 0), true},
        {"posted", MakePostedEvent(MSG{WM_APP, 0, 0}, kOurs, kPosted), true},
        {"quit", OfType(SDL_QUIT), true},
    };
    for (const Filtered& c : cases) {
        EXPECT_EQ(platform::sdl::KeepEvent(c.event), c.kept) << c.name;
    }
}

}  // namespace

#endif
