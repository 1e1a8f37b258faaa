// The gateway over a real loopback connection: a handset that connects gets the whole screen, a
// key costs only the changed lines, a second handset is turned away, one that comes back gets
// the screen it left, and a broken stream ends only its own connection.
//
// Addresses: 127.26.0.0/16, one per test.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "gateway/GatewayTestSupport.h"
#include "platform/Socket.h"
#include "tools/gateway/Session.h"

namespace {

using gatewaytest::HandsetDisplay;
using gatewaytest::SentFrame;
using gatewaytest::SplitFrames;
using Steady = std::chrono::steady_clock;

// The gateway on its own thread, with a wall clock that stands still so that no minute passes
// during a test, and a log that the test can read.
class RunningGateway {
  public:
    explicit RunningGateway(uint8_t c) : m_log(std::tmpfile()) {
        gateway::Options options;
        options.address = platform::IPv4Address(127, 26, c, 1);
        options.port = 2502;
        options.addressText = "127.26." + std::to_string(c) + ".1";
        options.silent = true;
        gateway::Clocks clocks = gateway::SystemClocks();
        clocks.wall = [] { return std::time_t{1700000000}; };
        m_gateway = std::make_unique<gateway::Gateway>(options, m_log, nullptr, clocks);
        std::string error;
        m_listening = m_gateway->Listen(error);
        if (m_listening) {
            m_thread = std::thread([this] { m_gateway->Run(); });
        }
        m_address = options.address;
    }
    ~RunningGateway() {
        m_gateway->Stop();
        if (m_thread.joinable()) {
            m_thread.join();
        }
        std::fclose(m_log);
    }
    bool Listening() const { return m_listening; }
    uint32_t Address() const { return m_address; }
    // Read through a handle of its own, so the gateway's writing position is left alone.
    std::string Log() {
        std::fflush(m_log);
        std::string text;
        const std::string path = "/proc/self/fd/" + std::to_string(fileno(m_log));
        std::FILE* reader = std::fopen(path.c_str(), "r");
        if (reader == nullptr) {
            return text;
        }
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, reader) != nullptr) {
            text += buffer;
        }
        std::fclose(reader);
        return text;
    }
    // Waits until the log has count lines containing text.
    bool WaitForLog(const std::string& text, int count) {
        for (int i = 0; i < 500; ++i) {
            const std::string log = Log();
            int found = 0;
            for (std::size_t at = log.find(text); at != std::string::npos;
                 at = log.find(text, at + 1)) {
                ++found;
            }
            if (found >= count) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

  private:
    std::FILE* m_log;
    std::unique_ptr<gateway::Gateway> m_gateway;
    std::thread m_thread;
    bool m_listening = false;
    uint32_t m_address = 0;
};

// A handset's end of the link: sends raw frames, collects what comes back.
class Handset {
  public:
    explicit Handset(uint32_t address) : m_socket(platform::TcpSocket::Create()) {
        m_connected = m_socket && m_socket->Connect(address, 2502, 2000) == 0;
    }
    bool Connected() const { return m_connected; }

    void Send(std::vector<uint8_t> message) {
        std::vector<uint8_t> frame(2);
        wire::PutU16(frame.data(), static_cast<uint16_t>(message.size() + 2));
        frame.insert(frame.end(), message.begin(), message.end());
        ASSERT_TRUE(m_socket->SendAll(frame.data(), frame.size()));
    }
    void SendRaw(const std::vector<uint8_t>& bytes) {
        ASSERT_TRUE(m_socket->SendAll(bytes.data(), bytes.size()));
    }
    void Greet() {
        const auto& request = wire::ConnectRequest();
        SendRaw(std::vector<uint8_t>(request.begin(), request.end()));
    }
    void Key(uint16_t mask) {
        const auto frame = wire::BuildKeyMessage(2, mask, 0);
        SendRaw(std::vector<uint8_t>(frame.begin(), frame.end()));
    }

    // Reads until `done` holds for the frames so far, the stream ends or 5 s pass; returns the
    // frames read in this call.
    template <typename Done>
    std::vector<SentFrame> ReadUntil(Done done) {
        const auto deadline = Steady::now() + std::chrono::seconds(5);
        std::vector<SentFrame> frames;
        while (!done(frames) && Steady::now() < deadline) {
            if (!m_socket->WaitReadable(50)) {
                continue;
            }
            uint8_t buffer[4096];
            const int32_t got = m_socket->Receive(buffer, sizeof buffer);
            if (got <= 0) {
                m_ended = true;
                break;
            }
            m_pending.insert(m_pending.end(), buffer, buffer + got);
            std::size_t whole = 0;
            while (m_pending.size() - whole >= 2 &&
                   m_pending.size() - whole >= wire::GetU16(&m_pending[whole])) {
                whole += wire::GetU16(&m_pending[whole]);
            }
            auto split = SplitFrames(
                {m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(whole)});
            m_pending.erase(m_pending.begin(),
                            m_pending.begin() + static_cast<std::ptrdiff_t>(whole));
            for (auto& f : split) {
                display.Take(f);
                frames.push_back(std::move(f));
            }
        }
        return frames;
    }
    // Whatever arrives until the gateway has been quiet for a while.
    std::vector<SentFrame> ReadQuiet(int quietMs = 400) {
        std::vector<SentFrame> all;
        for (;;) {
            const auto until = Steady::now() + std::chrono::milliseconds(quietMs);
            auto more =
                ReadUntil([&](const std::vector<SentFrame>&) { return Steady::now() >= until; });
            if (more.empty()) {
                return all;
            }
            all.insert(all.end(), more.begin(), more.end());
        }
    }
    bool Ended() {
        ReadUntil([](const std::vector<SentFrame>&) { return false; });
        return m_ended;
    }

    HandsetDisplay display;

  private:
    std::shared_ptr<platform::TcpSocket> m_socket;
    std::vector<uint8_t> m_pending;
    bool m_connected = false;
    bool m_ended = false;
};

int DisplayFrames(const std::vector<SentFrame>& frames) {
    int count = 0;
    for (const SentFrame& f : frames) {
        count += f.IsDisplay() ? 1 : 0;
    }
    return count;
}

TEST(Session, TheWholeScreenFirstThenOnlyWhatAKeyChanges) {
    RunningGateway gw(1);
    ASSERT_TRUE(gw.Listening());
    Handset handset(gw.Address());
    ASSERT_TRUE(handset.Connected());
    handset.Greet();
    auto frames = handset.ReadUntil([](const auto& f) { return DisplayFrames(f) >= 60; });
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].kind, wire::kKindConnect) << "the ConnectNotice comes first";
    frames = handset.ReadQuiet();
    EXPECT_EQ(DisplayFrames(frames), 0) << "nothing changes while nobody presses a key";

    handset.Key(1 << 5);  // OK: the menu
    handset.Key(0);
    const auto menu = handset.ReadQuiet();
    const int menuFrames = DisplayFrames(menu);
    EXPECT_GT(menuFrames, 10);
    EXPECT_LE(menuFrames, 56) << "never more than a whole main area";

    handset.Key(1 << 8);  // down: one row's highlight moves
    handset.Key(0);
    const auto step = handset.ReadQuiet();
    EXPECT_GE(DisplayFrames(step), 2);
    EXPECT_LE(DisplayFrames(step), 18) << "a menu step redraws two rows, not the screen";
    for (const SentFrame& f : step) {
        if (f.IsDisplay()) {
            EXPECT_GE(f.value, 16) << "the status bar did not change";
        }
    }
    EXPECT_NE(gw.Log().find("key 8 (mask 0x0100)"), std::string::npos) << gw.Log();
}

TEST(Session, ASecondHandsetIsTurnedAwayAndAReturningOneGetsItsScreen) {
    RunningGateway gw(2);
    ASSERT_TRUE(gw.Listening());
    HandsetDisplay before;
    {
        Handset first(gw.Address());
        ASSERT_TRUE(first.Connected());
        first.Greet();
        first.ReadUntil([](const auto& f) { return DisplayFrames(f) >= 60; });
        first.Key(1 << 5);
        first.Key(0);
        first.ReadQuiet();

        Handset second(gw.Address());
        ASSERT_TRUE(second.Connected()) << "the kernel accepts; the gateway then closes";
        second.Greet();
        EXPECT_TRUE(second.Ended());
        EXPECT_NE(gw.Log().find("refused a second handset"), std::string::npos) << gw.Log();

        first.Key(1 << 8);
        first.Key(0);
        EXPECT_GT(DisplayFrames(first.ReadQuiet()), 0) << "the first one is still served";
        before = first.display;
    }
    // Only once the gateway has seen the first one go is the next one not a second handset.
    ASSERT_TRUE(gw.WaitForLog("handset left", 1)) << gw.Log();
    Handset again(gw.Address());
    ASSERT_TRUE(again.Connected());
    again.Greet();
    again.ReadUntil([](const auto& f) { return DisplayFrames(f) >= 60; });
    again.ReadQuiet();
    for (int y = 16; y < 128; y += 7) {
        EXPECT_EQ(again.display.At(64, y), before.At(64, y)) << "line " << y;
    }
}

TEST(Session, StrangeFramesAreIgnoredAndABrokenStreamEndsOnlyItsConnection) {
    RunningGateway gw(3);
    ASSERT_TRUE(gw.Listening());
    {
        Handset handset(gw.Address());
        ASSERT_TRUE(handset.Connected());
        handset.Greet();
        handset.ReadUntil([](const auto& f) { return DisplayFrames(f) >= 60; });
        // Unknown kinds, messages shorter than their fields, a huge upload, a probe reply.
        handset.Send(std::vector<uint8_t>(10, 0));
        handset.Send({0xDA, 0x5A, 0, 0, 0, 0, 0, 0, 'k', 0});
        handset.Send({0xDA, 0x5A, 0, 0, 0, 0, 0, 0, 'e', 0, 4, 0});
        handset.Send({0xDA, 0x5A, 0, 0, 0, 0, 0, 0, 'a', 's', 2, 0});
        handset.Send(std::vector<uint8_t>(3000, 'a'));
        handset.Send({0xDA, 0x5A, 0, 0, 1, 0, 0, 0, 'u', 19, 4, 0, 0, 0, 0, 0});
        handset.Send({0xDA, 0x5A, 0, 0, 0, 0, 0, 0, 'z', 'z', 0xFF, 0xFF});
        EXPECT_TRUE(handset.ReadQuiet().empty()) << "nothing is answered";
        handset.SendRaw({5, 0, 1, 2, 3});
        EXPECT_TRUE(handset.Ended());
    }
    Handset next(gw.Address());
    ASSERT_TRUE(next.Connected());
    next.Greet();
    EXPECT_GE(DisplayFrames(next.ReadUntil([](const auto& f) { return DisplayFrames(f) >= 60; })),
              60);
}

TEST(Session, StatusReportsReachTheDiagnosticsScreen) {
    RunningGateway gw(4);
    ASSERT_TRUE(gw.Listening());
    Handset handset(gw.Address());
    ASSERT_TRUE(handset.Connected());
    handset.Greet();
    handset.ReadUntil([](const auto& f) { return DisplayFrames(f) >= 60; });
    for (int code : {5, 2, 2, 5}) {  // menu, up, up, OK: diagnostics
        handset.Key(static_cast<uint16_t>(1 << code));
        handset.Key(0);
    }
    const auto frames = handset.ReadUntil([](const auto& f) {
        for (const SentFrame& frame : f) {
            if (frame.kind == wire::kKindStatus) {
                return true;
            }
        }
        return false;
    });
    ASSERT_TRUE(std::any_of(frames.begin(), frames.end(), [](const SentFrame& f) {
        return f.kind == wire::kKindStatus;
    })) << "a StatusRequest";
    handset.ReadQuiet();
    wire::StatusRecord record;
    record.SetFlagWord(0x005F);  // after mode 1
    const auto report = wire::BuildStatusReport(record);
    handset.SendRaw(std::vector<uint8_t>(report.begin(), report.end()));
    EXPECT_GT(DisplayFrames(handset.ReadQuiet()), 0) << "the fields are drawn";
    EXPECT_NE(gw.Log().find("status report, flag word 0x005F"), std::string::npos) << gw.Log();
}

// The diagnostics screen probes the link once a second and draws the round trip it measured
// in place of the "--" it shows before; no other screen probes.
TEST(Session, TheDiagnosticsScreenMeasuresTheRoundTrip) {
    RunningGateway gw(5);
    ASSERT_TRUE(gw.Listening());
    Handset handset(gw.Address());
    ASSERT_TRUE(handset.Connected());
    handset.Greet();
    const auto isProbe = [](const SentFrame& f) { return f.kind == wire::kKindProbe; };
    const auto homeUntil = Steady::now() + std::chrono::milliseconds(1500);
    const auto home = handset.ReadUntil([&](const auto&) { return Steady::now() >= homeUntil; });
    EXPECT_FALSE(std::any_of(home.begin(), home.end(), isProbe)) << "a probe on the home screen";
    for (int code : {5, 2, 2, 5}) {  // menu, up, up, OK: diagnostics
        handset.Key(static_cast<uint16_t>(1 << code));
        handset.Key(0);
    }
    // The round trip's row of the screen.
    const auto row = [&] {
        std::vector<uint16_t> pixels;
        for (int y = 41; y < 51; ++y) {
            for (int x = 0; x < 128; ++x) {
                pixels.push_back(handset.display.At(x, y));
            }
        }
        return pixels;
    };
    std::vector<uint16_t> shown;
    for (int probe = 0; probe < 2; ++probe) {
        const auto frames = handset.ReadUntil(
            [&](const auto& f) { return std::any_of(f.begin(), f.end(), isProbe); });
        ASSERT_TRUE(std::any_of(frames.begin(), frames.end(), isProbe)) << "probe " << probe;
        handset.ReadQuiet(300);
        if (probe == 0) {
            shown = row();  // "--": nothing measured yet
            const auto reply = wire::BuildProbeReply();
            handset.SendRaw(std::vector<uint8_t>(reply.begin(), reply.end()));
        }
    }
    // The figures are taken once a second, so the new one may take that long to show.
    handset.ReadUntil([&](const auto&) { return row() != shown; });
    EXPECT_NE(row(), shown) << "the measured round trip is drawn";
}

}  // namespace
