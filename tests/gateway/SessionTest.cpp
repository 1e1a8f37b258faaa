// The gateway over a real loopback connection: a handset that connects gets the whole screen, a
// key costs only the changed lines, a second handset is turned away, one that comes back gets
// the screen it left, and a broken stream ends only its own connection. Connections that say
// nothing, stop in a frame, fall silent or take no output are closed after their bounds and
// keep no handset out.
//
// Addresses: 127.26.0.0/16, one per test.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "gateway/GatewayTestSupport.h"
#include "link/LinkConstants.h"
#include "platform/Socket.h"
#include "tools/gateway/Limits.h"
#include "tools/gateway/Session.h"

namespace {

using gatewaytest::HandsetDisplay;
using gatewaytest::SentFrame;
using gatewaytest::SplitFrames;
using Steady = std::chrono::steady_clock;

// The gateway on its own thread, with a wall clock that stands still so that no minute passes
// during a test, and a log that the test can read. With steadyMs, its monotonic clock is the
// test's to move.
class RunningGateway {
  public:
    explicit RunningGateway(uint8_t c, const gateway::Limits& limits = {},
                            const std::atomic<uint64_t>* steadyMs = nullptr)
        : m_log(std::tmpfile()) {
        gateway::Options options;
        options.address = platform::IPv4Address(127, 26, c, 1);
        options.port = 2502;
        options.addressText = "127.26." + std::to_string(c) + ".1";
        options.silent = true;
        gateway::Clocks clocks = gateway::SystemClocks();
        clocks.wall = [] { return std::time_t{1700000000}; };
        if (steadyMs != nullptr) {
            clocks.steadyMs = [steadyMs] { return steadyMs->load(); };
        }
        m_gateway = std::make_unique<gateway::Gateway>(options, m_log, nullptr, clocks, limits);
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
    int Count(const std::string& text) {
        const std::string log = Log();
        int found = 0;
        for (std::size_t at = log.find(text); at != std::string::npos;
             at = log.find(text, at + 1)) {
            ++found;
        }
        return found;
    }
    // Waits until the log has count lines containing text.
    bool WaitForLog(const std::string& text, int count) {
        for (int i = 0; i < 500; ++i) {
            if (Count(text) >= count) {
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
    // A missing socket or a failed connect just leaves Connected() false. Tests assert on it
    // before they send, because the sending methods use m_socket unchecked.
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
    // What the system takes at once of bytes: never waits for the gateway.
    std::size_t Offer(const std::vector<uint8_t>& bytes) {
        const platform::ConstBuffer part{bytes.data(), bytes.size()};
        const int64_t sent = m_socket->SendNow(&part, 1);
        return sent > 0 ? static_cast<std::size_t>(sent) : 0;
    }

    // Reads until `done` holds for the frames so far, the stream ends or timeoutMs pass;
    // returns the frames read in this call.
    template <typename Done>
    std::vector<SentFrame> ReadUntil(Done done, int timeoutMs = 5000) {
        const auto deadline = Steady::now() + std::chrono::milliseconds(timeoutMs);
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
    bool Ended(int withinMs = 5000) {
        ReadUntil([](const std::vector<SentFrame>&) { return false; }, withinMs);
        return m_ended;
    }
    // Greets and reads the whole first screen; false when the gateway did not serve it.
    bool Served() {
        Greet();
        const auto frames = ReadUntil([](const std::vector<SentFrame>& f) {
            return std::count_if(f.begin(), f.end(),
                                 [](const SentFrame& frame) { return frame.IsDisplay(); }) >= 60;
        });
        return !frames.empty() && frames[0].kind == wire::kKindConnect;
    }

    HandsetDisplay display;

  private:
    std::shared_ptr<platform::TcpSocket> m_socket;
    std::vector<uint8_t> m_pending;
    bool m_connected = false;
    bool m_ended = false;
};

// Counts display frames only, so that notices and status requests do not blur the limits the tests
// set.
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
    // This round also proves that the first picture is complete before keys are sent; otherwise
    // late frames would be counted as the menu's.
    frames = handset.ReadQuiet();
    EXPECT_EQ(DisplayFrames(frames), 0) << "nothing changes while nobody presses a key";

    // Press and release go out back to back, and one quiet read collects the answers to both.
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
        // A display frame's value is compared as its line here; other kinds are skipped because
        // the limit means nothing for them.
        if (f.IsDisplay()) {
            EXPECT_GE(f.value, 16) << "the status bar did not change";
        }
    }
    EXPECT_NE(gw.Log().find("key 8 (mask 0x0100)"), std::string::npos) << gw.Log();
}

TEST(Session, ASecondHandsetIsTurnedAwayAndAReturningOneGetsItsScreen) {
    RunningGateway gw(2);
    ASSERT_TRUE(gw.Listening());
    // Lives outside the block so that the first handset's picture outlasts its connection.
    HandsetDisplay before;
    {
        Handset first(gw.Address());
        ASSERT_TRUE(first.Connected());
        first.Greet();
        first.ReadUntil([](const auto& f) { return DisplayFrames(f) >= 60; });
        // Opens the menu, and a step down follows later, so the picture to be restored is not the
        // one a fresh phone starts with.
        first.Key(1 << 5);
        first.Key(0);
        first.ReadQuiet();

        // Connects while the first handset is still in scope and connected, which is what makes it
        // the second one.
        Handset second(gw.Address());
        ASSERT_TRUE(second.Connected()) << "the kernel accepts; the gateway then closes";
        second.Greet();
        EXPECT_TRUE(second.Ended());
        EXPECT_NE(gw.Log().find("refused a second handset"), std::string::npos) << gw.Log();

        first.Key(1 << 8);
        first.Key(0);
        EXPECT_GT(DisplayFrames(first.ReadQuiet()), 0) << "the first one is still served";
        // Copied only after the quiet read, when the changes from the last key have been taken in.
        // The end of the block then destroys both handsets.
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
        // The first picture has to be in before the odd frames go out, or its frames would look
        // like answers to them.
        handset.ReadUntil([](const auto& f) { return DisplayFrames(f) >= 60; });
        // Unknown kinds, messages shorter than their fields, a huge upload, a probe reply.
        handset.Send(std::vector<uint8_t>(10, 0));
        // Names a kind but ends right after it, with no field behind it; the next two carry a
        // single two-byte field.
        handset.Send({0xDA, 0x5A, 0, 0, 0, 0, 0, 0, 'k', 0});
        handset.Send({0xDA, 0x5A, 0, 0, 0, 0, 0, 0, 'e', 0, 4, 0});
        handset.Send({0xDA, 0x5A, 0, 0, 0, 0, 0, 0, 'a', 's', 2, 0});
        handset.Send(std::vector<uint8_t>(3000, 'a'));
        handset.Send({0xDA, 0x5A, 0, 0, 1, 0, 0, 0, 'u', 19, 4, 0, 0, 0, 0, 0});
        // An unknown kind whose field has all bits set. Each of these messages still goes through
        // Send and so has a correct length, which keeps the stream in step.
        handset.Send({0xDA, 0x5A, 0, 0, 0, 0, 0, 0, 'z', 'z', 0xFF, 0xFF});
        EXPECT_TRUE(handset.ReadQuiet().empty()) << "nothing is answered";
        // Goes through SendRaw because Send would put a correct length in front. Here the bytes 5
        // and 0 stand where the length belongs.
        handset.SendRaw({5, 0, 1, 2, 3});
        EXPECT_TRUE(handset.Ended());
    }
    // Needs no wait on the log, unlike the returning handset in the test above: Ended has already
    // seen the gateway close the old connection.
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

TEST(Session, ConnectionsThatSayNothingKeepNoHandsetOut) {
    RunningGateway gw(5);
    ASSERT_TRUE(gw.Listening());
    Handset silent(gw.Address());
    ASSERT_TRUE(silent.Connected());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the gateway has taken it
    Handset partial(gw.Address());
    ASSERT_TRUE(partial.Connected());
    const auto& request = wire::ConnectRequest();
    partial.SendRaw({request.begin(), request.begin() + 10});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    Handset handset(gw.Address());
    ASSERT_TRUE(handset.Connected());
    EXPECT_TRUE(handset.Served()) << gw.Log();
    EXPECT_TRUE(silent.Ended());
    EXPECT_TRUE(partial.Ended());
    EXPECT_EQ(gw.Count("refused a second handset"), 2) << gw.Log();
}

TEST(Session, AConnectionIsClosedWhenItsBoundHasPassedAndNotBefore) {
    struct Case {
        const char* name;
        bool greet;
        std::vector<uint8_t> then;
        uint32_t boundMs;
        const char* log;
    };
    const auto& request = wire::ConnectRequest();
    const auto key = wire::BuildKeyMessage(2, 1 << 5, 0);
    const std::vector<Case> cases = {
        {"nothing at all",
         false,
         {},
         gateway::kConnectRequestMs,
         "closed a waiting connection: no ConnectRequest within 3 s"},
        {"half a ConnectRequest",
         false,
         {request.begin(), request.begin() + 10},
         gateway::kConnectRequestMs,
         "closed a waiting connection: no ConnectRequest within 3 s"},
        {"half a key message after its ConnectRequest",
         true,
         {key.begin(), key.begin() + 7},
         gateway::kFrameMs,
         "handset dropped: a frame begun was not whole after 5 s"},
        {"nothing after its ConnectRequest",
         true,
         {},
         gateway::kQuietMs,
         "handset dropped: nothing came for 540 s"},
    };
    uint8_t c = 10;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        std::atomic<uint64_t> now{1000000};
        RunningGateway gw(c++, {}, &now);
        ASSERT_TRUE(gw.Listening());
        Handset handset(gw.Address());
        ASSERT_TRUE(handset.Connected());
        if (test.greet) {
            ASSERT_TRUE(handset.Served());
        }
        if (!test.then.empty()) {
            handset.SendRaw(test.then);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all of it was read
        now += test.boundMs - 1;
        EXPECT_FALSE(handset.Ended(300)) << "a millisecond before its bound";
        now += 1;
        EXPECT_TRUE(handset.Ended(3000));
        EXPECT_TRUE(gw.WaitForLog(test.log, 1)) << gw.Log();
        Handset next(gw.Address());
        ASSERT_TRUE(next.Connected());
        EXPECT_TRUE(next.Served()) << "the next one is served";
    }
}

TEST(Session, AHandsetWhoseKeepAliveComesStaysConnected) {
    std::atomic<uint64_t> now{1000000};
    RunningGateway gw(14, {}, &now);
    ASSERT_TRUE(gw.Listening());
    Handset handset(gw.Address());
    ASSERT_TRUE(handset.Connected());
    ASSERT_TRUE(handset.Served());
    const auto report = wire::BuildStatusReport(wire::StatusRecord());
    for (int i = 0; i < 3; ++i) {
        now += kKeepAlivePeriodMs;
        handset.SendRaw({report.begin(), report.end()});
        EXPECT_FALSE(handset.Ended(300)) << "after keep-alive " << i;
    }
    EXPECT_EQ(gw.Count("handset dropped"), 0) << gw.Log();
}

TEST(Session, AHandsetThatTakesNoOutputIsDroppedWithOneLine) {
    gateway::Limits limits;
    limits.outputStallMs = 1000;
    RunningGateway gw(15, limits);
    ASSERT_TRUE(gw.Listening());
    {
        Handset handset(gw.Address());
        ASSERT_TRUE(handset.Connected());
        ASSERT_TRUE(handset.Served());
        // The menu and back, again and again: each press redraws most of the screen, and the
        // handset reads none of it. Whole frames only, never waiting for the gateway.
        std::vector<uint8_t> presses;
        for (const int mask : {1 << 5, 0, 1 << 13, 0}) {
            const auto frame = wire::BuildKeyMessage(2, static_cast<uint16_t>(mask), 0);
            presses.insert(presses.end(), frame.begin(), frame.end());
        }
        const std::size_t half = presses.size() / 2;
        std::size_t at = 0;
        const auto until = Steady::now() + std::chrono::seconds(6);
        while (Steady::now() < until && gw.Count("handset dropped") == 0) {
            // One press and its release at a time, so that each one is drawn.
            const std::size_t end = at < half ? half : presses.size();
            at += handset.Offer({presses.begin() + static_cast<std::ptrdiff_t>(at),
                                 presses.begin() + static_cast<std::ptrdiff_t>(end)});
            at %= presses.size();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(gw.WaitForLog("handset dropped: it took none of its output for 1 s", 1))
            << gw.Log();
        EXPECT_TRUE(handset.Ended());
        EXPECT_EQ(gw.Count("handset dropped"), 1) << gw.Log();
        EXPECT_EQ(gw.Count("handset left"), 0) << gw.Log();
    }
    Handset next(gw.Address());
    ASSERT_TRUE(next.Connected());
    EXPECT_TRUE(next.Served());
}

// The diagnostics screen probes the link once a second and draws the round trip it measured
// in place of the "--" it shows before; no other screen probes.
TEST(Session, TheDiagnosticsScreenMeasuresTheRoundTrip) {
    RunningGateway gw(16);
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
