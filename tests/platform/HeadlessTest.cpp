#include "platform/headless/HeadlessPlatform.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "platform/framework/Audio.h"
#include "platform/framework/Gdi.h"
#include "platform/framework/Wnd.h"
#include "support/NoticeWindow.h"
#include "support/TestRuntime.h"

// SDL's include path comes with the SDL backend; a test binary without it has no audio test.
#if __has_include(<SDL.h>)
#include <SDL.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/sdl/SdlAudio.h"
#define QUIBB_HAVE_SDL_AUDIO 1
#endif

namespace {

using platform::HeadlessBackend;
using namespace std::chrono_literals;

constexpr UINT kTestMessage = WM_USER + 7;

// A backend whose window exists, without a platform: no signals.
class HeadlessBackendTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(m_backend.Create(240, 320)); }

    HeadlessBackend m_backend{-1};
};

TEST_F(HeadlessBackendTest, PostsFromManyThreadsArriveWholeAndInEachThreadsOrder) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 2000;
    std::vector<std::thread> posters;
    std::atomic<int> refused{0};
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([this, t, &refused] {
            for (int n = 0; n < kPerThread; ++n) {
                if (!m_backend.Post(MSG{kTestMessage, static_cast<WPARAM>(t), n})) {
                    ++refused;
                }
            }
        });
    }
    // Taken while the posters still run, so the wait meets both a full and an empty queue.
    std::map<WPARAM, LPARAM> next;
    for (int i = 0; i < kThreads * kPerThread; ++i) {
        MSG msg;
        m_backend.WaitMessage(msg);
        ASSERT_EQ(msg.message, kTestMessage);
        ASSERT_EQ(msg.lParam, next[msg.wParam]) << "thread " << msg.wParam;
        ++next[msg.wParam];
    }
    for (std::thread& poster : posters) {
        poster.join();
    }
    EXPECT_EQ(refused.load(), 0);
    MSG left;
    EXPECT_FALSE(m_backend.PeekMessage(left));
}

TEST_F(HeadlessBackendTest, PostsAreRefusedWithoutWindowAndBeyondCapacity) {
    HeadlessBackend unmade(-1);
    EXPECT_FALSE(unmade.Post(MSG{kTestMessage, 0, 0})) << "before Create";

    for (std::size_t i = 0; i < HeadlessBackend::kQueueCapacity; ++i) {
        ASSERT_TRUE(m_backend.Post(MSG{kTestMessage, i, 0})) << i;
    }
    EXPECT_FALSE(m_backend.Post(MSG{kTestMessage, 0, 0})) << "a full queue";
    MSG msg;
    ASSERT_TRUE(m_backend.PeekMessage(msg));
    EXPECT_EQ(msg.wParam, 0u);
    EXPECT_TRUE(m_backend.Post(MSG{kTestMessage, 0, 0})) << "room again";

    m_backend.Destroy();
    EXPECT_FALSE(m_backend.Post(MSG{kTestMessage, 0, 0})) << "after Destroy";
    EXPECT_FALSE(m_backend.PeekMessage(msg)) << "Destroy drops what was queued";
}

TEST_F(HeadlessBackendTest, AnIdleWaitWakesOnlyForThePostThatEndsIt) {
    // The window's keep-alive: a deadline far away must not make the loop tick meanwhile.
    m_backend.SetTimer(1, 480000);
    const auto waitMs = m_backend.NextWaitMs();
    EXPECT_GT(waitMs, 479000ms);
    EXPECT_LE(waitMs, 480000ms);

    std::thread poster([this] {
        std::this_thread::sleep_for(100ms);
        m_backend.Post(MSG{kTestMessage, 1, 2});
    });
    MSG msg;
    m_backend.WaitMessage(msg);
    poster.join();
    EXPECT_EQ(msg.message, kTestMessage);
    EXPECT_EQ(m_backend.Wakes(), 1u) << "a polling wait wakes without a cause";

    // Messages already queued are taken without sleeping at all.
    for (int i = 0; i < 3; ++i) {
        m_backend.Post(MSG{kTestMessage, 0, i});
    }
    for (int i = 0; i < 3; ++i) {
        m_backend.WaitMessage(msg);
        EXPECT_EQ(msg.lParam, i);
    }
    EXPECT_EQ(m_backend.Wakes(), 1u);
}

TEST_F(HeadlessBackendTest, WithoutTimersTheWaitHasNoDeadline) {
    EXPECT_LT(m_backend.NextWaitMs(), 0ms);
    m_backend.SetTimer(4, 1000);
    EXPECT_GE(m_backend.NextWaitMs(), 0ms);
    m_backend.KillTimer(4);
    EXPECT_LT(m_backend.NextWaitMs(), 0ms);
}

// Waits for count messages and counts the ticks of each timer among them.
std::map<WPARAM, int> TicksIn(HeadlessBackend& backend, int count) {
    std::map<WPARAM, int> ticks;
    for (int i = 0; i < count; ++i) {
        MSG msg;
        backend.WaitMessage(msg);
        EXPECT_EQ(msg.message, WM_TIMER);
        ++ticks[msg.wParam];
    }
    return ticks;
}

TEST_F(HeadlessBackendTest, TimersTickByIdAndStopWhenKilled) {
    m_backend.SetTimer(11, 10);
    m_backend.SetTimer(12, 15);
    std::map<WPARAM, int> ticks = TicksIn(m_backend, 10);
    EXPECT_GT(ticks[11], 0);
    EXPECT_GT(ticks[12], 0);
    EXPECT_EQ(ticks.size(), 2u);
    EXPECT_LE(m_backend.Wakes(), 10u) << "each wake has a tick to give";

    m_backend.KillTimer(11);
    ticks = TicksIn(m_backend, 4);
    EXPECT_EQ(ticks[12], 4) << "only the timer left ticks";
    EXPECT_EQ(ticks.count(11), 0u);

    // Setting an id again replaces its timer: one deadline for the id, the new period.
    m_backend.KillTimer(12);
    m_backend.SetTimer(13, 480000);
    m_backend.SetTimer(13, 10);
    EXPECT_LE(m_backend.NextWaitMs(), 10ms);
    EXPECT_EQ(TicksIn(m_backend, 2)[13], 2);

    // After the last kill, a post is all that can end the wait.
    m_backend.KillTimer(13);
    std::thread poster([this] {
        std::this_thread::sleep_for(50ms);
        m_backend.Post(MSG{kTestMessage, 0, 0});
    });
    MSG msg;
    m_backend.WaitMessage(msg);
    poster.join();
    EXPECT_EQ(msg.message, kTestMessage);
}

TEST_F(HeadlessBackendTest, ASlowLoopFindsOneTickPerTimer) {
    m_backend.SetTimer(21, 50);
    std::this_thread::sleep_for(200ms);
    MSG msg;
    ASSERT_TRUE(m_backend.PeekMessage(msg));
    EXPECT_EQ(msg.message, WM_TIMER);
    EXPECT_EQ(msg.wParam, 21u);
    EXPECT_FALSE(m_backend.PeekMessage(msg)) << "missed periods are not made up for";
}

TEST_F(HeadlessBackendTest, TheScreenIsAPlain1280By1024Desktop) {
    EXPECT_EQ(m_backend.GetBounds(), (Rect{0, 0, 240, 320}));
    EXPECT_EQ(m_backend.GetDesktopRect(), (Rect{0, 0, 1280, 1024}));
    EXPECT_EQ(m_backend.GetWorkArea(), (Rect{0, 0, 1280, 1024}));
    m_backend.SetBounds(Rect{520, 352, 760, 672}, true);
    EXPECT_EQ(m_backend.GetBounds(), (Rect{520, 352, 760, 672}));
}

// The platform, started, with the handlers it replaces put back afterwards.
class HeadlessPlatformTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(m_platform.Start(error)) << error;
        m_backend = m_platform.CreateWindowBackend();
        ASSERT_TRUE(m_backend->Create(100, 100));
    }
    void TearDown() override {
        m_backend.reset();
        m_platform.Stop();
    }

    platform::HeadlessPlatform m_platform;
    std::unique_ptr<IWindowBackend> m_backend;
};

TEST_F(HeadlessPlatformTest, EachTerminationSignalBecomesOneCloseRequest) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        m_backend->Post(MSG{kTestMessage, 0, 0});
        ASSERT_EQ(raise(signal), 0);
        MSG msg;
        m_backend->WaitMessage(msg);
        EXPECT_EQ(msg.message, WM_CLOSE) << "the close request goes first";
        m_backend->WaitMessage(msg);
        EXPECT_EQ(msg.message, kTestMessage);
        EXPECT_FALSE(m_backend->PeekMessage(msg)) << "one signal, one request";
    }
}

TEST_F(HeadlessPlatformTest, ASignalFromElsewhereEndsABlockedWait) {
    // As from `kill`: any thread of the process may run the handler.
    std::thread sender([] {
        std::this_thread::sleep_for(50ms);
        kill(getpid(), SIGTERM);
    });
    MSG msg;
    m_backend->WaitMessage(msg);
    sender.join();
    EXPECT_EQ(msg.message, WM_CLOSE);
}

TEST_F(HeadlessPlatformTest, ASignalBeforeAnyWindowIsKeptForIt) {
    m_backend.reset();
    ASSERT_EQ(raise(SIGHUP), 0);
    m_backend = m_platform.CreateWindowBackend();
    ASSERT_TRUE(m_backend->Create(100, 100));
    MSG msg;
    ASSERT_TRUE(m_backend->PeekMessage(msg));
    EXPECT_EQ(msg.message, WM_CLOSE);
}

void MarkSignal(int) {}

TEST(HeadlessPlatformStartTest, IgnoresSigpipeAndPutsTheCloseHandlersBack) {
    struct sigaction mark {};
    mark.sa_handler = MarkSignal;
    sigemptyset(&mark.sa_mask);
    struct sigaction saved[3]{};
    const int signals[3] = {SIGTERM, SIGINT, SIGHUP};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(sigaction(signals[i], &mark, &saved[i]), 0);
    }
    {
        platform::HeadlessPlatform headless;
        std::string error;
        ASSERT_TRUE(headless.Start(error)) << error;
        struct sigaction now {};
        sigaction(SIGPIPE, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_IGN);
        for (const int signal : signals) {
            sigaction(signal, nullptr, &now);
            EXPECT_NE(now.sa_handler, MarkSignal) << strsignal(signal);
        }
        headless.Stop();
        for (const int signal : signals) {
            sigaction(signal, nullptr, &now);
            EXPECT_EQ(now.sa_handler, MarkSignal) << strsignal(signal);
        }
    }
    for (int i = 0; i < 3; ++i) {
        sigaction(signals[i], &saved[i], nullptr);
    }
}

// The window object runs on the headless platform as on any other and ends on a close request;
// nothing it draws could be seen, so it keeps no back buffer and is never painted.
class PaintedDialog : public CDialog {
  public:
    PaintedDialog() : CDialog(&kTemplate, nullptr) {}
    int paints = 0;
    int pings = 0;

  protected:
    bool OnInitDialog() override {
        Invalidate(true);
        PostMessage(kTestMessage);
        return CDialog::OnInitDialog();
    }
    bool OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override {
        if (message == WM_PAINT) {
            ++paints;
            CPaintDC dc(this);
            result = 0;
            return true;
        }
        if (message == kTestMessage) {
            // The program's end arrives while it runs.
            ++pings;
            raise(SIGTERM);
            result = 0;
            return true;
        }
        return CDialog::OnWndMsg(message, wParam, lParam, result);
    }

  private:
    static inline const DialogTemplate kTemplate{20, 20, {}};
};

TEST_F(HeadlessPlatformTest, TheWindowIsNeverPaintedAndClosesOnASignal) {
    platform::SetCurrentPlatform(&m_platform);
    PaintedDialog dlg;
    const intptr_t result = dlg.DoModal();
    platform::SetCurrentPlatform(nullptr);
    EXPECT_EQ(result, 2) << "WM_CLOSE ends the dialog as its close button would";
    EXPECT_EQ(dlg.pings, 1);
    EXPECT_EQ(dlg.paints, 0);
    const CBitmap* backBuffer = dlg.BackBuffer();
    ASSERT_NE(backBuffer, nullptr);
    EXPECT_TRUE(backBuffer->IsNull());
}

#ifdef QUIBB_HAVE_SDL_AUDIO

// The program's sound on the headless platform: SDL's audio alone, without its video, with the
// drivers a machine without sound has. Devices' notices wake the blocking loop, and the
// termination signals stay the platform's once SDL's audio (and with it its events) started.
class HeadlessAudioTest : public ::testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        if (SDL_WasInit(SDL_INIT_AUDIO) != 0) {
            GTEST_SKIP() << "SDL audio was started elsewhere";
        }
        m_outPath = ::testing::TempDir() + "headless_audio_" + std::to_string(getpid()) + ".raw";
        m_env.Set("SDL_AUDIODRIVER", GetParam());
        m_env.Set("SDL_DISKAUDIOFILE", m_outPath);
        m_env.Set("SDL_DISKAUDIODELAY", "1");
        std::string error;
        ASSERT_TRUE(m_platform.Start(error)) << error;
        platform::SetCurrentPlatform(&m_platform);
        platform::SetCurrentAudioDriver(&platform::SdlAudio());
        ASSERT_TRUE(m_window.CreateIndirect());
    }
    void TearDown() override {
        platform::SetCurrentAudioDriver(nullptr);
        if (m_window.IsWindow()) {
            m_window.DestroyWindow();
        }
        platform::SetCurrentPlatform(nullptr);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        m_platform.Stop();
        m_env.Restore();
        std::remove(m_outPath.c_str());
    }

    platform::HeadlessPlatform m_platform;
    testsupport::NoticeWindow m_window{&kTemplate};
    std::string m_outPath;
    testsupport::SavedEnvironment m_env;

  private:
    static inline const DialogTemplate kTemplate{20, 20, {}};
};

TEST_P(HeadlessAudioTest, PlaysWithoutVideoAndKeepsTheSignals) {
    WaveOutDevice* out = nullptr;
    ASSERT_EQ(waveOutOpen(&out, Pcm16Format(2, 44100), &m_window), MMSYSERR_NOERROR)
        << SDL_GetError();
    EXPECT_STREQ(SDL_GetCurrentAudioDriver(), GetParam());
    EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO), 0u);
    std::vector<uint8_t> data(8800);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i % 251 + 1);
    }
    WAVEHDR header;
    header.lpData = data.data();
    header.dwBufferLength = static_cast<uint32_t>(data.size());
    ASSERT_EQ(waveOutPrepareHeader(out, &header), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(out, &header), MMSYSERR_NOERROR);
    // Blocking: only the device's notice can end this wait.
    while (m_window.notices.empty() && m_window.PumpOneMessage()) {
    }
    ASSERT_EQ(m_window.notices.size(), 1u);
    EXPECT_EQ(m_window.notices[0].message, MM_WOM_DONE);
    EXPECT_EQ(m_window.notices[0].header, &header);

    ASSERT_EQ(raise(SIGTERM), 0) << "SDL's own handler would have ended nothing here";
    MSG msg;
    ASSERT_TRUE(m_window.Backend()->PeekMessage(msg));
    EXPECT_EQ(msg.message, WM_CLOSE);
    ASSERT_EQ(waveOutClose(out), MMSYSERR_NOERROR);

    if (std::string(GetParam()) == "disk") {
        std::ifstream file(m_outPath, std::ios::binary);
        const std::vector<uint8_t> written(std::istreambuf_iterator<char>(file), {});
        EXPECT_NE(std::search(written.begin(), written.end(), data.begin(), data.end()),
                  written.end())
            << "the played bytes are not in the file of " << written.size() << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Drivers, HeadlessAudioTest, ::testing::Values("disk", "dummy"),
                         [](const auto& testInfo) { return std::string(testInfo.param); });

#endif

}  // namespace
