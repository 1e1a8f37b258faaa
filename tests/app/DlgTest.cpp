#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/CSIPPHONEDlg.h"
#include "app/DlgConstants.h"
#include "app/Resource.h"
#include "link/LinkConstants.h"
#include "platform/null/NullPlatform.h"
#include "support/DlgTestAccess.h"
#include "support/FakeGateway.h"
#include "support/WorkedLayouts.h"

namespace {

// Steps reported by the window, from both threads.
std::mutex g_traceLock;
std::vector<std::string> g_trace;

void Record(const char* step) {
    std::lock_guard<std::mutex> guard(g_traceLock);
    g_trace.emplace_back(step);
}

std::vector<std::string> Trace() {
    std::lock_guard<std::mutex> guard(g_traceLock);
    return g_trace;
}

std::size_t IndexOf(const std::vector<std::string>& trace, const std::string& step) {
    auto it = std::find(trace.begin(), trace.end(), step);
    return it == trace.end() ? trace.size() : static_cast<std::size_t>(it - trace.begin());
}

class DlgTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::SetCurrentPlatform(&m_platform);
        CSIPPHONEDlg::ResetInitGuardForTests();
        {
            std::lock_guard<std::mutex> guard(g_traceLock);
            g_trace.clear();
        }
        CSIPPHONEDlg::SetTraceHook(&Record);
        m_configPath = ::testing::TempDir() + "dlg_test_" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".conf";
    }
    void TearDown() override {
        CSIPPHONEDlg::SetTraceHook(nullptr);
        platform::SetCurrentPlatform(nullptr);
        std::remove(m_configPath.c_str());
    }

    // A window whose link goes to address, with short pauses.
    std::unique_ptr<CSIPPHONEDlg> MakeDialog(double scale, const std::string& address) {
        std::ofstream(m_configPath) << "FoundQuibbBoxes=" << address << "\n";
        LinkSettings settings;
        settings.configFile = m_configPath;
        settings.linkEndPauseMs = 50;
        settings.refusedAttemptPauseMs = 20;
        return std::make_unique<CSIPPHONEDlg>(nullptr, scale, settings, DlgTimings{100, 10});
    }

    platform::NullBackend& Backend() { return *m_platform.LastBackend(); }

    platform::NullPlatform m_platform;
    std::string m_configPath;
};

Rect ClientRectOf(CWnd& dlg, int id) {
    Rect r;
    dlg.GetDlgItem(id)->GetWindowRect(&r);
    dlg.ScreenToClient(&r);
    return r;
}

TEST_F(DlgTest, InitialisationLaysTheWindowOutByTheScale) {
    for (const testsupport::WorkedLayout& c : testsupport::kWorkedLayouts) {
        SCOPED_TRACE(c.scale);
        CSIPPHONEDlg::ResetInitGuardForTests();
        auto dlg = MakeDialog(c.scale, "127.20.0.1");
        ASSERT_TRUE(dlg->CreateIndirect());
        platform::NullBackend& b = Backend();
        EXPECT_EQ(b.bounds.Width(), c.width);
        EXPECT_EQ(b.bounds.Height(), c.height);
        EXPECT_TRUE(b.shown);
        // Centred on the 1280 x 1024 desktop, inside the work area.
        EXPECT_EQ(b.bounds.left, (1280 - c.width) / 2);
        EXPECT_EQ(b.bounds.top, std::min((1024 - c.height) / 2, b.workArea.bottom - c.height));
        // The outline: the corner pixel is cut away, the middle of the top edge is kept.
        EXPECT_EQ(b.shape.Bounds(), (Rect{0, 0, c.width, c.height}));
        EXPECT_FALSE(b.shape.Contains(0, 0));
        EXPECT_TRUE(b.shape.Contains(c.width / 2, 0));
        EXPECT_TRUE(b.shape.Contains(c.ellipse, c.ellipse));
        EXPECT_EQ(ClientRectOf(*dlg, IDC_DISPLAY), c.display);
        EXPECT_EQ(ClientRectOf(*dlg, IDC_KEYPAD), c.keypad);
        EXPECT_FALSE(dlg->GetDlgItem(IDC_KEYPAD)->IsWindowVisible());
        EXPECT_EQ(b.title, "QUIBB! Mini");
        EXPECT_EQ(b.timers.at(kKeepAliveTimerId), kKeepAlivePeriodMs);
        EXPECT_EQ(b.iconsSet, 2);
        dlg->DestroyWindow();
    }
}

// Without a screen (a headless run) nothing paints or clicks the skin, so its pictures and the
// hit map stay unloaded; the window is laid out and runs as with one.
TEST_F(DlgTest, WindowWithoutScreenLoadsNoSkin) {
    for (bool hasScreen : {true, false}) {
        SCOPED_TRACE(hasScreen ? "with a screen" : "without a screen");
        CSIPPHONEDlg::ResetInitGuardForTests();
        m_platform.hasScreen = hasScreen;
        auto dlg = MakeDialog(1.0, "127.20.0.1");
        ASSERT_TRUE(dlg->CreateIndirect());
        EXPECT_EQ(CSIPPHONEDlgTestAccess::HitMap(*dlg).IsNull(), !hasScreen);
        EXPECT_EQ(CSIPPHONEDlgTestAccess::Skin(*dlg).IsNull(), !hasScreen);
        EXPECT_EQ(CSIPPHONEDlgTestAccess::SkinLit(*dlg).IsNull(), !hasScreen);
        EXPECT_EQ(dlg->BackBuffer()->IsNull(), !hasScreen);
        EXPECT_EQ(Backend().bounds.Width(), testsupport::kWorkedLayouts[0].width);
        EXPECT_EQ(Backend().timers.at(kKeepAliveTimerId), kKeepAlivePeriodMs);
        dlg->PumpMessages();
        EXPECT_EQ(Backend().presents > 0, hasScreen);
        dlg->DestroyWindow();
    }
}

TEST_F(DlgTest, SecondInitialisationChangesNothing) {
    auto first = MakeDialog(1.0, "127.20.0.2");
    ASSERT_TRUE(first->CreateIndirect());
    auto second = MakeDialog(1.5, "127.20.0.2");
    ASSERT_TRUE(second->CreateIndirect());  // the window exists; its initialisation did nothing
    platform::NullBackend& b = Backend();
    EXPECT_EQ(b.bounds, (Rect{0, 0, 224, 572}));
    EXPECT_FALSE(b.shown);
    EXPECT_TRUE(b.shape.IsEmpty());
    EXPECT_EQ(b.title, "");
    EXPECT_TRUE(b.timers.empty());
    EXPECT_EQ(b.iconsSet, 0);
    EXPECT_TRUE(CSIPPHONEDlgTestAccess::HitMap(*second).IsNull());
    EXPECT_TRUE(CSIPPHONEDlgTestAccess::Skin(*second).IsNull());
    EXPECT_TRUE(CSIPPHONEDlgTestAccess::SkinLit(*second).IsNull());
    EXPECT_FALSE(CSIPPHONEDlgTestAccess::HitMap(*first).IsNull());
    second->DestroyWindow();
    second.reset();  // no worker was started: nothing to wait for
    first->DestroyWindow();
}

TEST_F(DlgTest, TeardownAndDestructorRunInOrderAndWaitForTheWorker) {
    testsupport::FakeGateway gateway("127.20.0.3");
    ASSERT_TRUE(gateway.IsListening());
    auto dlg = MakeDialog(1.0, gateway.AddressText());
    ASSERT_TRUE(dlg->CreateIndirect());
    ASSERT_TRUE(gateway.Accept());
    ASSERT_FALSE(gateway.ReadFrame().empty());  // the connect request: the worker is receiving

    dlg->DestroyWindow();
    dlg.reset();

    const std::vector<std::string> trace = Trace();
    const std::vector<std::string> uiSteps = {"constructed",           "initialised",
                                              "teardown closed link",  "teardown paused",
                                              "teardown closed audio", "destructor stopped link",
                                              "worker joined",         "playback buffers freed",
                                              "capture buffers freed"};
    std::size_t last = 0;
    for (const std::string& step : uiSteps) {
        std::size_t at = IndexOf(trace, step);
        ASSERT_LT(at, trace.size()) << "missing step " << step;
        EXPECT_GE(at, last) << step << " out of order";
        last = at;
    }
    // The worker saw its receive fail and reported the end before it was joined; nothing was
    // freed while it could still call the sink.
    std::size_t closed = IndexOf(trace, "sink: link closed");
    ASSERT_LT(closed, trace.size());
    EXPECT_GT(closed, IndexOf(trace, "teardown set stop flag"));
    EXPECT_LT(closed, IndexOf(trace, "worker joined"));
    EXPECT_TRUE(gateway.WaitForEnd(1000));
}

TEST_F(DlgTest, ClosingWhileTheGatewayIsUnreachableEndsPromptly) {
    // Nobody listens on this address: the worker is in its attempt loop.
    auto dlg = MakeDialog(1.0, "127.20.0.4");
    ASSERT_TRUE(dlg->CreateIndirect());
    const auto started = std::chrono::steady_clock::now();
    dlg->DestroyWindow();
    dlg.reset();
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - started)
                            .count();
    EXPECT_LT(tookMs, 2000);
    EXPECT_EQ(IndexOf(Trace(), "sink: link closed"), Trace().size());  // never connected
}

TEST_F(DlgTest, KeepAliveTimerSendsTheStatusReport) {
    testsupport::FakeGateway gateway("127.20.0.5");
    auto dlg = MakeDialog(1.0, gateway.AddressText());
    ASSERT_TRUE(dlg->CreateIndirect());
    ASSERT_TRUE(gateway.Accept());
    ASSERT_FALSE(gateway.ReadFrame().empty());  // the connect request
    // Whatever its id, a timer tick makes the window send the status record.
    dlg->PostMessage(WM_TIMER, 99);
    dlg->PumpMessages();
    testsupport::Bytes frame = gateway.ReadFrame();
    ASSERT_EQ(frame.size(), 42u);
    EXPECT_EQ(frame[2 + 8], 'e');
    dlg->DestroyWindow();
}

// Lines held back while the link hands over one read go to the screen before any audio frame
// of that read is handled, since the audio may wait on its device (a mode change does).
TEST_F(DlgTest, HeldDisplayLinesAreDrawnBeforeTheAudioOfTheSameRead) {
    struct Case {
        const char* name;
        void (*audio)(CSIPPHONEDlg&);
    };
    static const uint8_t kPcm[4] = {};
    const Case kCases[] = {
        {"audio mode", [](CSIPPHONEDlg& d) { d.OnAudioMode(0); }},
        {"audio data", [](CSIPPHONEDlg& d) { d.OnAudioData(kPcm, sizeof kPcm); }},
        {"volume", [](CSIPPHONEDlg& d) { d.OnVolume(3); }},
    };
    // Nobody listens there: the window's own worker never calls the sink.
    auto dlg = MakeDialog(1.0, "127.20.0.6");
    ASSERT_TRUE(dlg->CreateIndirect());
    dlg->PumpMessages();
    CBitmapDisplay& display = CSIPPHONEDlgTestAccess::Display(*dlg);
    const Rect area = ClientRectOf(*dlg, IDC_DISPLAY);
    const Point middle{(area.left + area.right) / 2, (area.top + area.bottom) / 2};
    const CBitmap* back = dlg->BackBuffer();
    uint8_t colour = 0;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // A new colour each time, over the whole main area.
        colour = static_cast<uint8_t>(colour + 0x21);
        std::vector<uint8_t> line(256);
        for (int x = 0; x < 128; ++x) {
            line[2 * x] = colour;
        }
        const uint32_t want = Rgb565ToPixel(colour, 0);
        display.HoldRedraws();
        for (int y = 16; y <= 127; ++y) {
            dlg->OnDisplayData(static_cast<uint8_t>(y), line.data(), 256);
        }
        dlg->PumpMessages();
        EXPECT_NE(back->Pixel(middle.x, middle.y), want) << "drawn while held";
        c.audio(*dlg);
        dlg->PumpMessages();
        EXPECT_EQ(back->Pixel(middle.x, middle.y), want);
        display.ReleaseRedraws();
    }
    dlg->DestroyWindow();
}

}  // namespace
