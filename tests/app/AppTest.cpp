// The whole start-up and shutdown of the program on the null platform.
//
// Addresses: 127.30.1.0/24; nobody listens there, so the windows never connect.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app/CSIPPHONEApp.h"
#include "app/CSIPPHONEDlg.h"
#include "app/Resource.h"
#include "platform/InstanceLock.h"
#include "platform/null/NullPlatform.h"
#include "support/TestRuntime.h"

namespace {

using platform::InstanceLock;

// The trace hook is a plain function: it reaches the running test through these.
platform::NullPlatform* g_platform = nullptr;
std::vector<std::string> g_steps;
Rect g_shownBounds;  // the window's, when it was up

void RecordStep(const char* step) {
    const std::string text = step;
    if (text.rfind("sink:", 0) == 0) {
        return;  // worker thread; not part of the order looked at here
    }
    g_steps.push_back(text);
    if (text == "initialised") {
        // The user closes the window as soon as it is up.
        g_shownBounds = g_platform->LastBackend()->bounds;
        g_platform->LastBackend()->Post(MSG{WM_CLOSE, 0, 0});
    } else if (text == "destructor stopped link") {
        // A new start at this moment must find the lock free.
        InstanceLock probe;
        const bool free = probe.Acquire(kInstanceLockName) == InstanceLock::Result::kAcquired;
        g_steps.push_back(free ? "lock free in destructor" : "lock held in destructor");
    }
}

// Raise requests that reach the lock's holder.
class RaiseCounter {
  public:
    std::function<void()> Callback() {
        return [this] {
            std::lock_guard<std::mutex> guard(m_mutex);
            ++m_count;
            m_changed.notify_all();
        };
    }
    int WaitFor(int count) {
        std::unique_lock<std::mutex> guard(m_mutex);
        m_changed.wait_for(guard, std::chrono::seconds(5), [&] { return m_count >= count; });
        return m_count;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_count = 0;
};

class AppTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/quibb-app-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        const std::string registry = m_dir + "/VelkIGDCTRL.conf";
        std::ofstream(registry) << "FoundQuibbBoxes=127.30.1.1\n";
        m_env.Set("XDG_RUNTIME_DIR", m_dir);
        m_env.Set("QUIBB_REGISTRY_FILE", registry);
        m_env.Set("QUIBB_DEFAULT_GATEWAY", "127.30.1.2");

        g_platform = &m_platform;
        g_steps.clear();
        g_shownBounds = Rect{};
        platform::SetCurrentPlatform(&m_platform);
        CSIPPHONEDlg::ResetInitGuardForTests();
        CSIPPHONEDlg::SetTraceHook(&RecordStep);
    }
    void TearDown() override {
        CSIPPHONEDlg::SetTraceHook(nullptr);
        platform::SetCurrentPlatform(nullptr);
        g_platform = nullptr;
        m_env.Restore();
        std::filesystem::remove_all(m_dir);
    }

    testsupport::SavedEnvironment m_env;
    std::string m_dir;
    platform::NullPlatform m_platform;
};

bool Has(const std::vector<std::string>& steps, const std::string& step) {
    return std::find(steps.begin(), steps.end(), step) != steps.end();
}

TEST_F(AppTest, RunsTheWindowAndShutsDownInOrder) {
    std::vector<const char*> argv{"/usr/bin/quibb-mini.bin", "-d", "1.5"};
    CSIPPHONEApp app;
    app.SetCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(app.AppName(), "quibb-mini");
    EXPECT_FALSE(app.InitInstance());
    EXPECT_EQ(app.ExitCode(), 0);
    EXPECT_TRUE(m_platform.messageBoxes.empty());
    // The factor reached the window. (Its backend went with the window object.)
    EXPECT_EQ(g_shownBounds.Width(), 336);
    EXPECT_EQ(g_shownBounds.Height(), 858);

    const std::vector<std::string> expected = {"constructed",
                                               "initialised",
                                               "teardown set stop flag",
                                               "teardown closed link",
                                               "teardown paused",
                                               "teardown closed audio",
                                               "destructor stopped link",
                                               "lock free in destructor",
                                               "worker joined",
                                               "playback buffers freed",
                                               "capture buffers freed"};
    EXPECT_EQ(g_steps, expected);

    InstanceLock after;
    EXPECT_EQ(after.Acquire(kInstanceLockName), InstanceLock::Result::kAcquired);
}

TEST_F(AppTest, FailedStartsEndWithoutAWindow) {
    struct Case {
        std::vector<const char*> args;  // after the program name
        bool failStart;
        bool failCreate;
        int exitCode;
        const char* message;  // part of the one message box; empty: none
    };
    const Case kCases[] = {
        {{"-d", "0"}, false, false, 2, "scale"},
        {{"/d", "abc"}, false, false, 2, "scale"},
        {{"-d", "nan"}, false, false, 2, "scale"},
        {{"-d", "1e999"}, false, false, 2, "scale"},
        {{"-d", "28.7"}, false, false, 2, "scale"},
        {{}, true, false, 1, "no display"},
        {{"-d", "0"}, true, false, 1, "no display"},  // the platform is started first
        {{}, false, true, 1, "cannot create the window"},
    };
    for (const Case& c : kCases) {
        std::string what = "args";
        for (const char* a : c.args) {
            what += std::string(" [") + a + "]";
        }
        what += c.failStart ? ", no display" : "";
        what += c.failCreate ? ", no window" : "";
        SCOPED_TRACE(what);
        m_platform.messageBoxes.clear();
        // A box may outlive the program (it can run in a process of its own), so the lock
        // must be free while it is shown.
        bool lockFreeAtBox = false;
        m_platform.onMessageBox = [&] {
            InstanceLock probe;
            lockFreeAtBox = probe.Acquire(kInstanceLockName) == InstanceLock::Result::kAcquired;
        };
        m_platform.failStart = c.failStart;
        m_platform.failCreate = c.failCreate;
        g_steps.clear();
        CSIPPHONEDlg::ResetInitGuardForTests();

        std::vector<const char*> argv{"quibb-mini"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        CSIPPHONEApp app;
        app.SetCommandLine(static_cast<int>(argv.size()), argv.data());
        EXPECT_FALSE(app.InitInstance());
        EXPECT_EQ(app.ExitCode(), c.exitCode);
        ASSERT_EQ(m_platform.messageBoxes.size(), 1u);
        EXPECT_NE(m_platform.messageBoxes[0].find(c.message), std::string::npos)
            << m_platform.messageBoxes[0];
        EXPECT_EQ(m_platform.messageBoxes[0].rfind("quibb-mini: ", 0), 0u)
            << m_platform.messageBoxes[0];
        EXPECT_TRUE(lockFreeAtBox);
        EXPECT_FALSE(Has(g_steps, "initialised"));
        // Nothing was left running, and the lock is free again.
        EXPECT_EQ(Has(g_steps, "constructed"), Has(g_steps, "capture buffers freed"));
        InstanceLock after;
        EXPECT_EQ(after.Acquire(kInstanceLockName), InstanceLock::Result::kAcquired);
    }
    EXPECT_EQ(m_platform.LastBackend(), nullptr);
    m_platform.onMessageBox = nullptr;
}

TEST_F(AppTest, SecondStartAsksTheFirstToComeForwardAndEnds) {
    InstanceLock first;
    ASSERT_EQ(first.Acquire(kInstanceLockName), InstanceLock::Result::kAcquired);
    RaiseCounter raises;
    first.ListenForRaise(raises.Callback());

    std::vector<const char*> argv{"quibb-mini", "-d", "0"};
    CSIPPHONEApp app;
    app.SetCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_FALSE(app.InitInstance());
    // No window, no message, not even about the factor it was given, and status 0.
    EXPECT_EQ(app.ExitCode(), 0);
    EXPECT_TRUE(m_platform.messageBoxes.empty());
    EXPECT_EQ(m_platform.LastBackend(), nullptr);
    EXPECT_TRUE(g_steps.empty());
    EXPECT_EQ(raises.WaitFor(1), 1);
    EXPECT_TRUE(first.IsHeld());
}

}  // namespace
