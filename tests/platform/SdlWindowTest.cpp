// SDL's include path comes with the SDL backend; a test binary without it has no SDL tests.
#if __has_include(<SDL.h>)

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/framework/Gdi.h"
#include "platform/sdl/SdlPlatform.h"
#include "platform/sdl/SdlWindow.h"
#include "support/TestRuntime.h"

// X11 last: its macros (None, Bool, Status) would spoil the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

static void PrintTo(const Point& p, std::ostream* os) {
    *os << "(" << p.x << ", " << p.y << ")";
}

namespace {

using platform::sdl::SdlWindowBackend;

bool HaveDisplay() {
    const char* display = std::getenv("DISPLAY");
    return display != nullptr && display[0] != '\0';
}

TEST(SdlPlatformTest, WithoutDisplayStartFailsWithOneLine) {
    platform::IPlatform& sdl = platform::SdlPlatform();
    sdl.Stop();
    testsupport::SavedEnvironment env;
    env.Set("WAYLAND_DISPLAY", nullptr);
    env.Set("SDL_VIDEODRIVER", nullptr);
    struct Case {
        const char* display;  // null: unset
        const char* errorStart;
    };
    const Case cases[] = {
        {nullptr, "cannot open the display: DISPLAY is not set"},
        {"", "cannot open the display: DISPLAY is not set"},
        {":65000", "cannot open the display: \":65000\" ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.display != nullptr ? c.display : "(unset)");
        testsupport::SavedEnvironment display;
        display.Set("DISPLAY", c.display);
        std::string error;
        EXPECT_FALSE(sdl.Start(error));
        EXPECT_EQ(error.rfind(c.errorStart, 0), 0u) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
        EXPECT_FALSE(sdl.CreateWindowBackend()->Create(10, 10));
    }
}

TEST(SdlPlatformTest, MessageBoxWritesOneLineToStderr) {
    platform::IPlatform& sdl = platform::SdlPlatform();
    sdl.Stop();
    // No display, so that no box waits for a click.
    testsupport::SavedEnvironment display;
    display.Set("DISPLAY", nullptr);
    testing::internal::CaptureStderr();
    sdl.MessageBox("Fehler beim Initialisieren\nder Windows-Sockets.", "quibb-mini");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quibb-mini: Fehler beim Initialisieren der Windows-Sockets.\n");
}

// An Xvfb of our own, which picks a free display number itself. Tests run in parallel on the
// shared display would take each other's focus, pointer and screen area.
class PrivateXServer {
  public:
    // The display name, or empty when no server could be started.
    std::string Start() {
        int ready[2];
        if (pipe(ready) != 0) {
            return {};
        }
        m_pid = fork();
        if (m_pid == 0) {
            // Dies with the test, even one that crashes.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            close(ready[0]);
            const std::string fd = std::to_string(ready[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24",
                   "-nolisten", "tcp", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(ready[1]);
        std::string number;
        pollfd wait{ready[0], POLLIN, 0};
        char c = 0;
        while (m_pid > 0 && poll(&wait, 1, 10000) == 1 && read(ready[0], &c, 1) == 1 && c != '\n') {
            number += c;
        }
        close(ready[0]);
        return number.empty() ? std::string{} : ":" + number;
    }
    ~PrivateXServer() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }

  private:
    pid_t m_pid = -1;
};

// One started platform for the suite, a fresh window for each test, and a connection of our own
// to the X server to see what it shows.
class SdlWindowTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!HaveDisplay()) {
            return;
        }
        s_server = new PrivateXServer;
        const std::string display = s_server->Start();
        if (!display.empty()) {
            s_display = new testsupport::SavedEnvironment;
            s_display->Set("DISPLAY", display);
        }
        std::string error;
        s_started = platform::SdlPlatform().Start(error);
        ASSERT_TRUE(s_started) << error;
    }
    static void TearDownTestSuite() {
        if (s_started) {
            platform::SdlPlatform().Stop();
            s_started = false;
        }
        delete s_display;
        s_display = nullptr;
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override {
        if (!s_started) {
            GTEST_SKIP() << "needs an X display (DISPLAY)";
        }
        m_display = XOpenDisplay(nullptr);
        ASSERT_NE(m_display, nullptr);
        m_backend = std::make_unique<SdlWindowBackend>();
    }
    void TearDown() override {
        m_backend.reset();
        if (m_display != nullptr) {
            XCloseDisplay(m_display);
        }
    }

    // A shown window at (left, top) with its first exposure handled.
    void Show(int left, int top, int width, int height) {
        ASSERT_TRUE(m_backend->Create(width, height));
        m_backend->SetBounds(Rect{left, top, left + width, top + height}, true);
        Drain();
    }
    void Drain() {
        MSG msg;
        while (m_backend->PeekMessage(msg)) {
        }
    }
    Window XWindow() const { return m_backend->X11Window(); }

    // The window's pixels as the server has them, as 0x00RRGGBB, for a TrueColor visual of any
    // depth: each channel is compared in the bits the visual keeps.
    struct Readback {
        std::vector<uint32_t> pixels;
        uint32_t keptMask = 0;  // bits of 0x00RRGGBB that survive the visual
    };
    Readback Read(int width, int height) {
        Readback out;
        XWindowAttributes attributes{};
        XGetWindowAttributes(m_display, XWindow(), &attributes);
        const Visual* visual = attributes.visual;
        XImage* image = XGetImage(m_display, XWindow(), 0, 0, width, height, AllPlanes, ZPixmap);
        if (image == nullptr) {
            ADD_FAILURE() << "XGetImage failed";
            return out;
        }
        const unsigned long masks[3] = {visual->red_mask, visual->green_mask, visual->blue_mask};
        for (int c = 0; c < 3; ++c) {
            const int bits = __builtin_popcountl(masks[c]);
            out.keptMask |= ((0xFFu << (8 - bits)) & 0xFFu) << (16 - 8 * c);
        }
        out.pixels.resize(static_cast<std::size_t>(width) * height);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const unsigned long p = XGetPixel(image, x, y);
                uint32_t rgb = 0;
                for (int c = 0; c < 3; ++c) {
                    const int shift = __builtin_ctzl(masks[c]);
                    const int bits = __builtin_popcountl(masks[c]);
                    const uint32_t v = static_cast<uint32_t>((p & masks[c]) >> shift) << (8 - bits);
                    rgb |= v << (16 - 8 * c);
                }
                out.pixels[static_cast<std::size_t>(y) * width + x] = rgb;
            }
        }
        XDestroyImage(image);
        return out;
    }

    // The server's bounding shape as a pixel test.
    CRgn ServerShape() {
        int count = 0;
        int ordering = 0;
        XRectangle* rects =
            XShapeGetRectangles(m_display, XWindow(), ShapeBounding, &count, &ordering);
        CRgn shape;
        for (int i = 0; i < count; ++i) {
            shape.UnionRect(Rect{rects[i].x, rects[i].y, rects[i].x + rects[i].width,
                                 rects[i].y + rects[i].height});
        }
        XFree(rects);
        return shape;
    }

    static bool s_started;
    static PrivateXServer* s_server;
    static testsupport::SavedEnvironment* s_display;
    Display* m_display = nullptr;
    std::unique_ptr<SdlWindowBackend> m_backend;
};

bool SdlWindowTest::s_started = false;
PrivateXServer* SdlWindowTest::s_server = nullptr;
testsupport::SavedEnvironment* SdlWindowTest::s_display = nullptr;

TEST_F(SdlWindowTest, ShownWindowHasItsPlaceAndSizeOnTheServer) {
    Show(40, 30, 224, 572);
    XWindowAttributes attributes{};
    ASSERT_NE(XGetWindowAttributes(m_display, XWindow(), &attributes), 0);
    EXPECT_EQ(attributes.width, 224);
    EXPECT_EQ(attributes.height, 572);
    EXPECT_EQ(attributes.map_state, IsViewable);
    EXPECT_EQ(m_backend->GetBounds(), (Rect{40, 30, 264, 602}));

    const Rect desktop = m_backend->GetDesktopRect();
    EXPECT_EQ(desktop.Width(), DisplayWidth(m_display, DefaultScreen(m_display)));
    EXPECT_EQ(desktop.Height(), DisplayHeight(m_display, DefaultScreen(m_display)));
    const Rect work = m_backend->GetWorkArea();
    EXPECT_FALSE(work.IsEmpty());
    EXPECT_EQ(work.Intersect(desktop), work);

    m_backend->SetBounds(Rect{50, 60, 296, 689}, false);
    XSync(m_display, False);
    ASSERT_NE(XGetWindowAttributes(m_display, XWindow(), &attributes), 0);
    EXPECT_EQ(attributes.width, 246);
    EXPECT_EQ(attributes.height, 629);
    EXPECT_EQ(m_backend->GetBounds(), (Rect{50, 60, 296, 689}));
}

TEST_F(SdlWindowTest, OutlineOnTheServerIsTheRoundedRegion) {
    struct Case {
        const char* name;
        bool shapeBeforeShow;
        Rect resizeTo;  // empty: stays
    };
    const Case cases[] = {
        {"outline after showing", false, {}},
        {"outline while hidden", true, {}},
        {"outline kept through a resize", false, {10, 10, 246, 629}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_backend = std::make_unique<SdlWindowBackend>();
        CRgn outline;
        outline.CreateRoundRectRgn(0, 0, 224, 572, 10, 10);
        ASSERT_TRUE(m_backend->Create(224, 572));
        if (c.shapeBeforeShow) {
            m_backend->SetShape(outline);
        }
        m_backend->SetBounds(Rect{10, 10, 234, 582}, true);
        if (!c.shapeBeforeShow) {
            m_backend->SetShape(outline);
        }
        if (!c.resizeTo.IsEmpty()) {
            m_backend->SetBounds(c.resizeTo, false);
        }
        Drain();

        const CRgn shape = ServerShape();
        EXPECT_FALSE(shape.Contains(0, 0));
        EXPECT_FALSE(shape.Contains(223, 571));
        EXPECT_TRUE(shape.Contains(112, 0));
        EXPECT_TRUE(shape.Contains(0, 286));
        int differing = 0;
        for (int y = 0; y < 572; ++y) {
            for (int x = 0; x < 224; ++x) {
                differing += shape.Contains(x, y) != outline.Contains(x, y);
            }
        }
        EXPECT_EQ(differing, 0);
    }
}

TEST_F(SdlWindowTest, PresentShowsTheDirtyPartsOfTheBackBuffer) {
    constexpr int kWidth = 64;
    constexpr int kHeight = 48;
    Show(20, 20, kWidth, kHeight);
    CBitmap back;
    ASSERT_TRUE(back.CreateCompatibleBitmap(kWidth, kHeight));
    auto pattern = [](int x, int y) {
        return RGB(static_cast<uint8_t>(x * 4), static_cast<uint8_t>(y * 5),
                   static_cast<uint8_t>((x ^ y) * 7));
    };
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            back.SetPixel(x, y, pattern(x, y));
        }
    }
    CRgn all;
    all.CreateRectRgn(0, 0, kWidth, kHeight);
    m_backend->Present(back, all);

    Readback first = Read(kWidth, kHeight);
    ASSERT_EQ(first.pixels.size(), static_cast<std::size_t>(kWidth * kHeight));
    int wrong = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            wrong += first.pixels[y * kWidth + x] != (pattern(x, y) & first.keptMask);
        }
    }
    EXPECT_EQ(wrong, 0) << "pixels that differ from the back buffer";

    // Only the dirty rectangles reach the screen; a dirty part outside the window is ignored.
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            back.SetPixel(x, y, RGB(255, 0, 255));
        }
    }
    CRgn dirty;
    dirty.CreateRectRgn(10, 5, 20, 15);
    dirty.UnionRect(Rect{60, 40, 100, 100});
    m_backend->Present(back, dirty);
    Readback second = Read(kWidth, kHeight);
    ASSERT_EQ(second.pixels.size(), first.pixels.size());
    wrong = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const uint32_t expected = dirty.Contains(x, y) ? RGB(255, 0, 255) : pattern(x, y);
            wrong += second.pixels[y * kWidth + x] != (expected & second.keptMask);
        }
    }
    EXPECT_EQ(wrong, 0) << "pixels wrong after the partial present";
}

TEST_F(SdlWindowTest, PostFromAnotherThreadWakesWaitMessage) {
    Show(0, 0, 32, 32);
    constexpr UINT kPing = WM_APP + 7;
    std::thread poster([this] {
        // Give the loop time to block first, so that the wake-up itself is exercised.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(m_backend->Post(MSG{kPing, 0x1234567890ULL, -77}));
    });
    MSG msg;
    do {
        m_backend->WaitMessage(msg);
    } while (msg.message != kPing);
    poster.join();
    EXPECT_EQ(msg.wParam, 0x1234567890ULL);
    EXPECT_EQ(msg.lParam, -77);

    m_backend->Destroy();
    EXPECT_FALSE(m_backend->Post(MSG{kPing, 0, 0})) << "the window is gone";
}

TEST_F(SdlWindowTest, PostsFromManyThreadsAllArriveInTheirOrder) {
    Show(0, 0, 32, 32);
    constexpr UINT kFrom = WM_APP + 20;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 250;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([this, t] {
            for (int i = 0; i < kPerThread; ++i) {
                EXPECT_TRUE(m_backend->Post(MSG{kFrom + t, static_cast<WPARAM>(i), 0}));
            }
        });
    }
    std::vector<WPARAM> next(kThreads, 0);
    int received = 0;
    MSG msg;
    while (received < kThreads * kPerThread) {
        m_backend->WaitMessage(msg);
        if (msg.message >= kFrom && msg.message < kFrom + kThreads) {
            EXPECT_EQ(msg.wParam, next[msg.message - kFrom]++);
            ++received;
        }
    }
    for (std::thread& t : posters) {
        t.join();
    }
}

TEST_F(SdlWindowTest, TitleAndIconReachTheServer) {
    Show(0, 0, 32, 32);
    m_backend->SetTitle("QUIBB! Mini \u00e4");
    CBitmap icon;
    ASSERT_TRUE(icon.CreateCompatibleBitmap(4, 2));
    icon.SetPixel(0, 0, RGB(0x12, 0x34, 0x56));
    icon.SetPixel(3, 1, RGB(0xFE, 0xDC, 0xBA));
    m_backend->SetIcon(icon);
    Drain();

    auto property = [this](const char* name, const char* type) {
        std::vector<unsigned long> values;
        std::string bytes;
        Atom actualType = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(m_display, XWindow(), XInternAtom(m_display, name, False), 0,
                               1 << 16, False, XInternAtom(m_display, type, False), &actualType,
                               &format, &count, &after, &data) == Success &&
            data != nullptr) {
            if (format == 32) {
                const unsigned long* longs = reinterpret_cast<const unsigned long*>(data);
                values.assign(longs, longs + count);
            } else {
                bytes.assign(reinterpret_cast<const char*>(data), count);
            }
            XFree(data);
        }
        return std::make_pair(values, bytes);
    };
    EXPECT_EQ(property("_NET_WM_NAME", "UTF8_STRING").second, "QUIBB! Mini \u00e4");

    const std::vector<unsigned long> iconData = property("_NET_WM_ICON", "CARDINAL").first;
    ASSERT_EQ(iconData.size(), 2u + 4 * 2);
    EXPECT_EQ(iconData[0], 4u);
    EXPECT_EQ(iconData[1], 2u);
    // Opaque, as the bitmap has no alpha. Xlib widens 32-bit items to long with their sign.
    EXPECT_EQ(static_cast<uint32_t>(iconData[2]), 0xFF123456u);
    EXPECT_EQ(static_cast<uint32_t>(iconData[2 + 7]), 0xFFFEDCBAu);
}

// Pointer moves made with XWarpPointer, as a user would make them.
TEST_F(SdlWindowTest, PointerMovesInClientCoordinatesAndOutsideOnlyWhileCaptured) {
    Window root = DefaultRootWindow(m_display);
    auto warp = [&](int x, int y) {
        XWarpPointer(m_display, None, root, 0, 0, 0, 0, x, y);
        XSync(m_display, False);
    };
    // The next pointer move, or nothing within a generous time.
    auto nextMove = [&]() -> std::optional<Point> {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        MSG msg;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!m_backend->PeekMessage(msg)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            } else if (msg.message == WM_MOUSEMOVE) {
                return Point{GET_X_LPARAM(msg.lParam), GET_Y_LPARAM(msg.lParam)};
            }
        }
        return std::nullopt;
    };
    warp(5, 5);
    Show(200, 200, 100, 100);
    warp(250, 250);
    EXPECT_EQ(nextMove(), (Point{50, 50}));

    m_backend->SetCapture(true);
    // SDL captures for the window with the keyboard focus, which it may still be waiting for.
    for (int i = 0;
         i < 500 && (SDL_GetWindowFlags(m_backend->Window()) & SDL_WINDOW_MOUSE_CAPTURE) == 0;
         ++i) {
        Drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    warp(150, 180);
    EXPECT_EQ(nextMove(), (Point{-50, -20}));
    // As in a drag: the window follows the pointer, and the next step is the same again.
    m_backend->SetBounds(Rect{100, 130, 200, 230}, false);
    warp(50, 110);
    EXPECT_EQ(nextMove(), (Point{-50, -20})) << "a move to the same client position is a move";

    m_backend->SetCapture(false);
    warp(150, 150);
    EXPECT_EQ(nextMove(), (Point{50, 20}));
    warp(5, 5);
    warp(160, 170);
    EXPECT_EQ(nextMove(), (Point{60, 40})) << "no move outside without the capture";
}

// A drag reads the pointer's place on the screen while events may still be waiting: it must be
// the server's, not the last one SDL saw, and not depend on where the window is.
TEST_F(SdlWindowTest, CursorPositionIsThePointersPlaceOnTheScreenNow) {
    Show(200, 200, 100, 100);
    struct Case {
        Point pointer;
        Rect window;
    };
    const Case kCases[] = {
        {{250, 250}, {200, 200, 300, 300}},  // over the window
        {{40, 900}, {200, 200, 300, 300}},   // elsewhere, no event taken since
        {{41, 901}, {600, 10, 700, 110}},    // one pixel on, the window moved meanwhile
        {{0, 0}, {600, 10, 700, 110}},
    };
    for (const Case& c : kCases) {
        m_backend->SetBounds(c.window, false);
        XWarpPointer(m_display, None, DefaultRootWindow(m_display), 0, 0, 0, 0, c.pointer.x,
                     c.pointer.y);
        XSync(m_display, False);
        const Point at = m_backend->GetCursorPos();
        EXPECT_EQ(at.x, c.pointer.x) << "pointer at " << c.pointer.x << ", " << c.pointer.y;
        EXPECT_EQ(at.y, c.pointer.y) << "pointer at " << c.pointer.x << ", " << c.pointer.y;
    }
}

TEST_F(SdlWindowTest, TimersTickByIdWithoutFloodingAndStopWhenKilled) {
    Show(0, 0, 32, 32);
    m_backend->SetTimer(42, 20);
    MSG msg;
    do {
        m_backend->WaitMessage(msg);
    } while (msg.message != WM_TIMER);
    EXPECT_EQ(msg.wParam, 42u);
    m_backend->KillTimer(42);

    // A slow loop finds one tick per timer waiting, however many periods went by.
    m_backend->SetTimer(7, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    m_backend->SetTimer(9, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A killed timer's waiting tick is not delivered.
    m_backend->KillTimer(9);
    int ticks7 = 0;
    int others = 0;
    while (m_backend->PeekMessage(msg)) {
        if (msg.message == WM_TIMER) {
            (msg.wParam == 7 ? ticks7 : others) += 1;
        }
    }
    EXPECT_EQ(ticks7, 1);
    EXPECT_EQ(others, 0);
}

TEST_F(SdlWindowTest, WindowOutlivingThePlatformGoesQuietly) {
    Show(0, 0, 32, 32);
    m_backend->SetTimer(1, 10);
    m_backend->SetCursor(CursorKind::kCross);
    m_backend->SetCapture(true);
    platform::SdlPlatform().Stop();
    EXPECT_FALSE(m_backend->Post(MSG{WM_APP, 0, 0}));
    m_backend.reset();

    std::string error;
    ASSERT_TRUE(platform::SdlPlatform().Start(error)) << error;
    m_backend = std::make_unique<SdlWindowBackend>();
    EXPECT_TRUE(m_backend->Create(32, 32)) << "the platform starts again";
}

}  // namespace

#endif
