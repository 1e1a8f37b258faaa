#pragma once
// Helpers shared by the link's loopback tests.
//
// Addresses: the link's tests use 127.25.0.0/16 (sockets 127.25.1.x, link 127.25.2.x,
// supervisor 127.25.3.x, capture 127.25.4.x, link conditions 127.25.5.x); no two tests share
// one, so they can run in parallel.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "link/CVelkSocketKeyDisp.h"

namespace linktest {

// Writes a configuration file of this test's own and returns its path.
inline std::string WriteConfig(const std::string& contents) {
    const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name) {
        if (c == '/') {
            c = '_';
        }
    }
    const std::string path = testing::TempDir() + "quibb_link_" + name + ".conf";
    std::ofstream(path, std::ios::binary) << contents;
    return path;
}

// Settings that send the link to gateway, with short pauses.
inline LinkSettings SettingsFor(const std::string& gateway, uint32_t linkEndPauseMs = 50) {
    LinkSettings settings;
    settings.linkEndPauseMs = linkEndPauseMs;
    settings.refusedAttemptPauseMs = 20;
    settings.configFile = WriteConfig("FoundQuibbBoxes=" + gateway + "\n");
    // Nothing listens there: a test that ends up on the default notices.
    settings.defaultGateway = "127.25.255.254";
    return settings;
}

using Clock = std::chrono::steady_clock;

inline int64_t MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Runs a function on its own thread, as the worker does, and tells when it has returned.
class Worker {
  public:
    explicit Worker(std::function<void()> body) {
        m_done = m_finished.get_future();
        m_thread = std::thread([this, body = std::move(body)] {
            body();
            m_endedAt = Clock::now();
            m_finished.set_value();
        });
    }
    ~Worker() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    // True when the body returned within timeoutMs.
    bool WaitDone(int32_t timeoutMs = 5000) {
        return m_done.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
    }
    // Valid once WaitDone returned true.
    Clock::time_point EndedAt() const { return m_endedAt; }

  private:
    std::promise<void> m_finished;
    std::future<void> m_done;
    Clock::time_point m_endedAt;
    std::thread m_thread;
};

// Stops and closes a link when it goes out of scope. Declared after the link's Worker, it ends
// the Run before the worker is joined, also when an assertion leaves the test early.
struct StopAtExit {
    CVelkSocketKeyDisp& link;
    ~StopAtExit() {
        link.Stop();
        link.Close();
    }
};

}  // namespace linktest
