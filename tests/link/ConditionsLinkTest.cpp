// Link conditions on the real link against the fake gateway (127.25.5.x): delays in each
// direction, order under jitter, changes while bytes are held, the way back to the plain path,
// and each event with the connection-state lines it produces.

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/LinkReport.h"
#include "link/CVelkSocketKeyDisp.h"
#include "link/LinkConditions.h"
#include "link/LinkTestSupport.h"
#include "link/RecordingSink.h"
#include "link/Supervisor.h"
#include "link/WireFormat.h"
#include "support/FakeGateway.h"

namespace {

using linktest::MsSince;
using linktest::RecordingSink;
using linktest::Worker;
using Op = linktest::SinkCall::Op;
using testsupport::FakeGateway;
using StreamEnd = FakeGateway::StreamEnd;
using Clock = linktest::Clock;

constexpr uint32_t kLinkEndMs = 50;
constexpr uint32_t kPauseMs = 100;

LinkConditions Conditions(const char* text) {
    LinkConditions conditions;
    std::string error;
    EXPECT_TRUE(ParseLinkConditions(text, conditions, error)) << error;
    return conditions;
}

// The window's side: the link and the supervisor loop on a worker, short pauses, and the
// status lines the program would print, in a file of their own.
struct Rig {
    explicit Rig(const std::string& address)
        : out(std::tmpfile()),
          report("test", false, out),
          gateway(address),
          link(&sink, Settings(address, report)) {}
    static LinkSettings Settings(const std::string& address, LinkReport& report) {
        LinkSettings settings = linktest::SettingsFor(address, kLinkEndMs);
        settings.observer = &report;
        return settings;
    }
    ~Rig() {
        stop.store(1);
        link.Stop();
        link.Close();
        worker.reset();
        report.Flush();
        std::fclose(out);
    }
    void Start() {
        worker = std::make_unique<Worker>(
            [this] { RunSupervisorLoop(stop, connected, link, kPauseMs); });
    }
    // Takes the link's next connection and its ConnectRequest.
    bool Connect(int32_t timeoutMs = 5000) {
        return gateway.Accept(timeoutMs) && !gateway.ReadFrame().empty();
    }
    std::vector<std::string> Lines() {
        report.Flush();
        std::fflush(out);
        std::rewind(out);
        std::vector<std::string> lines;
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, out) != nullptr) {
            std::string line = buffer;
            if (!line.empty() && line.back() == '\n') {
                line.pop_back();
            }
            lines.push_back(line);
        }
        return lines;
    }
    // The line numbers of the DisplayLines the sink got, in order.
    std::vector<int> LinesShown() const {
        std::vector<int> shown;
        for (const linktest::SinkCall& call : sink.Calls()) {
            if (call.op == Op::DisplayData) {
                shown.push_back(call.value);
            }
        }
        return shown;
    }

    std::FILE* out;
    LinkReport report;
    FakeGateway gateway;
    RecordingSink sink;
    CVelkSocketKeyDisp link;
    std::atomic<uint8_t> stop{0};
    std::atomic<uint8_t> connected{0};
    std::unique_ptr<Worker> worker;
};

bool WaitUntil(const std::function<bool()>& done, int32_t timeoutMs = 3000) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (Clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST(LinkConditionsOnTheLink, EachDirectionHasItsDelayAndOffIsThePlainPathAgain) {
    Rig rig("127.25.5.1");
    EXPECT_FALSE(rig.link.Shaping());
    rig.Start();
    ASSERT_TRUE(rig.Connect());
    EXPECT_FALSE(rig.link.Shaping()) << "no condition set: the plain path";
    rig.link.SetLinkConditions(Conditions("up.delay=120ms,down.delay=200ms"));
    EXPECT_TRUE(rig.link.Shaping());

    const auto downAt = Clock::now();
    ASSERT_TRUE(rig.gateway.Write(testsupport::DisplayLinesFrame(16, {1, 2})));
    ASSERT_TRUE(rig.sink.WaitFor(Op::DisplayData, 1));
    EXPECT_GE(MsSince(downAt), 199);
    EXPECT_LT(MsSince(downAt), 1500);

    const auto upAt = Clock::now();
    rig.link.SendKey(0x0020);
    const testsupport::Bytes key = rig.gateway.ReadFrame();
    ASSERT_FALSE(key.empty());
    EXPECT_EQ(testsupport::FrameU16(key, wire::kValueOffset), 0x0020);
    EXPECT_GE(MsSince(upAt), 119);
    EXPECT_LT(MsSince(upAt), 1500);

    // Off again: once nothing is held the receive goes back to the plain path by itself.
    rig.link.SetLinkConditions(LinkConditions{});
    EXPECT_TRUE(WaitUntil([&] { return !rig.link.Shaping(); }));
    ASSERT_TRUE(rig.gateway.Write(testsupport::DisplayLinesFrame(17, {1, 2})));
    ASSERT_TRUE(rig.sink.WaitFor(Op::DisplayData, 2));
    EXPECT_FALSE(rig.link.Shaping());
    EXPECT_EQ(rig.sink.Count(Op::LinkClosed), 0);
}

TEST(LinkConditionsOnTheLink, JitterKeepsTheOrderBothWays) {
    Rig rig("127.25.5.2");
    rig.link.SetLinkConditions(Conditions("delay=40ms,jitter=35ms"));
    rig.Start();
    ASSERT_TRUE(rig.Connect());
    std::vector<int> sent;
    for (int line = 16; line < 128; ++line) {
        ASSERT_TRUE(rig.gateway.Write(testsupport::DisplayLinesFrame(
            static_cast<uint8_t>(line), {static_cast<uint8_t>(line), 0})));
        sent.push_back(line);
        rig.link.SendKey(static_cast<uint16_t>(line));
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    ASSERT_TRUE(rig.sink.WaitFor(Op::DisplayData, static_cast<int>(sent.size())));
    EXPECT_EQ(rig.LinesShown(), sent);
    std::vector<int> keys;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const testsupport::Bytes frame = rig.gateway.ReadFrame();
        ASSERT_FALSE(frame.empty()) << "key " << i;
        keys.push_back(testsupport::FrameU16(frame, wire::kValueOffset));
    }
    EXPECT_EQ(keys, sent);
}

TEST(LinkConditionsOnTheLink, AChangeDeliversWhatIsHeldFirstAndInOrder) {
    Rig rig("127.25.5.3");
    rig.Start();
    ASSERT_TRUE(rig.Connect());
    rig.link.SetLinkConditions(Conditions("delay=300ms"));
    const auto heldAt = Clock::now();
    ASSERT_TRUE(rig.gateway.Write(testsupport::DisplayLinesFrame(16, {1, 2})));
    rig.link.SendKey(0x0001);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Nothing set any more: what comes now may not overtake what the old delay holds.
    rig.link.SetLinkConditions(LinkConditions{});
    ASSERT_TRUE(rig.gateway.Write(testsupport::DisplayLinesFrame(17, {1, 2})));
    rig.link.SendKey(0x0002);

    ASSERT_TRUE(rig.sink.WaitFor(Op::DisplayData, 2));
    EXPECT_GE(MsSince(heldAt), 299);
    EXPECT_EQ(rig.LinesShown(), (std::vector<int>{16, 17}));
    const testsupport::Bytes first = rig.gateway.ReadFrame();
    const testsupport::Bytes second = rig.gateway.ReadFrame();
    EXPECT_EQ(testsupport::FrameU16(first, wire::kValueOffset), 0x0001);
    EXPECT_EQ(testsupport::FrameU16(second, wire::kValueOffset), 0x0002);
}

// Each event from a connection that is up: what the gateway sees, what the link does next,
// and the status lines it leaves.
TEST(LinkConditionsOnTheLink, EventsAndTheLinesTheyLeave) {
    struct Case {
        const char* name;
        const char* address;
        // Runs the event and checks what follows; the connection is up when it starts.
        std::function<void(Rig&)> run;
        // After "connecting to" and "connected to".
        std::vector<std::string> lines;
    };
    const auto lost = [](const char* address, const char* why) {
        return "test: connection to " + std::string(address) + ":2502 lost (" + why +
               "); next attempt in " + std::to_string(kLinkEndMs + kPauseMs) + " ms";
    };
    const auto connected = [](const char* address) {
        return "test: connected to " + std::string(address) + ":2502";
    };
    const Case cases[] = {
        {"stall",
         "127.25.5.10",
         [](Rig& rig) {
             const auto at = Clock::now();
             rig.link.StallFor(300);
             ASSERT_TRUE(rig.gateway.Write(testsupport::DisplayLinesFrame(16, {1, 2})));
             rig.link.SendKey(0x0008);
             ASSERT_FALSE(rig.gateway.ReadFrame().empty());
             EXPECT_GE(MsSince(at), 299) << "the key went out during the stall";
             ASSERT_TRUE(rig.sink.WaitFor(Op::DisplayData, 1));
             EXPECT_GE(MsSince(at), 299) << "the line came in during the stall";
             EXPECT_TRUE(rig.link.IsConnectionUp());
             EXPECT_EQ(rig.sink.Count(Op::LinkClosed), 0);
         },
         {"test: link stalled for 300 ms"}},
        {"drop",
         "127.25.5.11",
         [](Rig& rig) {
             ASSERT_TRUE(rig.link.DropConnection(false));
             EXPECT_EQ(rig.gateway.WaitForStreamEnd(), StreamEnd::kClosed);
             ASSERT_TRUE(rig.sink.WaitFor(Op::LinkClosed, 1));
             const auto at = Clock::now();
             ASSERT_TRUE(rig.Connect());
             EXPECT_GE(MsSince(at), kPauseMs - 10) << "the supervisor's pause came first";
         },
         {lost("127.25.5.11", "dropped by link drop"), connected("127.25.5.11")}},
        {"reset",
         "127.25.5.12",
         [](Rig& rig) {
             ASSERT_TRUE(rig.link.DropConnection(true));
             EXPECT_EQ(rig.gateway.WaitForStreamEnd(), StreamEnd::kReset);
             ASSERT_TRUE(rig.sink.WaitFor(Op::LinkClosed, 1));
             ASSERT_TRUE(rig.Connect());
         },
         {lost("127.25.5.12", "reset by link reset"), connected("127.25.5.12")}},
        {"roam",
         "127.25.5.13",
         [](Rig& rig) {
             const auto at = Clock::now();
             rig.link.Roam(700);
             EXPECT_EQ(rig.gateway.WaitForStreamEnd(), StreamEnd::kClosed);
             ASSERT_TRUE(rig.Connect());
             EXPECT_GE(MsSince(at), 699) << "a connection while out of coverage";
             EXPECT_LT(MsSince(at), 700 + 1000);
         },
         {"test: roaming: out of coverage for 700 ms", lost("127.25.5.13", "out of coverage"),
          connected("127.25.5.13")}},
        {"down and up",
         "127.25.5.14",
         [](Rig& rig) {
             rig.link.LeaveCoverage();
             EXPECT_EQ(rig.gateway.WaitForStreamEnd(), StreamEnd::kClosed);
             EXPECT_FALSE(rig.gateway.Accept(800)) << "a connection while out of coverage";
             EXPECT_FALSE(rig.link.InCoverage());
             const auto at = Clock::now();
             rig.link.EnterCoverage();
             ASSERT_TRUE(rig.Connect());
             EXPECT_LT(MsSince(at), 150) << "the attempts' pause ends with the coverage";
         },
         {"test: out of coverage until link up", lost("127.25.5.14", "out of coverage"),
          "test: back in coverage", connected("127.25.5.14")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.address);
        ASSERT_TRUE(rig.gateway.IsListening());
        rig.Start();
        ASSERT_TRUE(rig.Connect());
        ASSERT_TRUE(WaitUntil([&] { return rig.link.IsConnectionUp(); }));
        c.run(rig);
        std::vector<std::string> expected = {
            "test: connecting to " + std::string(c.address) + ":2502",
            connected(c.address),
        };
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(rig.Lines(), expected);
    }
}

// A drop that comes while the worker hands a frame to the window, not while it waits for the
// gateway: the connection still ends as dropped, and says so.
TEST(LinkConditionsOnTheLink, ADropDuringADispatchIsReportedAsADrop) {
    Rig rig("127.25.5.15");
    rig.sink.onDisplay = [&] { EXPECT_TRUE(rig.link.DropConnection(false)); };
    rig.Start();
    ASSERT_TRUE(rig.Connect());
    ASSERT_TRUE(WaitUntil([&] { return rig.link.IsConnectionUp(); }));
    ASSERT_TRUE(rig.gateway.Write(testsupport::DisplayLinesFrame(16, {1, 2})));
    EXPECT_EQ(rig.gateway.WaitForStreamEnd(), StreamEnd::kClosed);
    ASSERT_TRUE(rig.Connect());
    const std::vector<std::string> lines = rig.Lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2],
              "test: connection to 127.25.5.15:2502 lost (dropped by link drop); next "
              "attempt in " +
                  std::to_string(kLinkEndMs + kPauseMs) + " ms");
}

TEST(LinkConditionsOnTheLink, ATraceNamesEveryChangeAndEvent) {
    std::FILE* out = std::tmpfile();
    {
        LinkReport report("test", true, out);
        RecordingSink sink;
        LinkSettings settings = linktest::SettingsFor("127.25.5.20");
        settings.observer = &report;
        settings.conditions = Conditions("good");
        CVelkSocketKeyDisp link(&sink, settings);
        link.SetLinkConditions(Conditions("delay=80ms,up.rate=64k"));
        link.StallFor(40);
        link.Roam(20);
        link.LeaveCoverage();
        link.EnterCoverage();
        report.Flush();
    }
    std::rewind(out);
    std::vector<std::string> tails;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, out) != nullptr) {
        std::string line = buffer;
        // After the time stamp.
        tails.push_back(line.substr(line.find("link: "), line.size() - line.find("link: ") - 1));
    }
    std::fclose(out);
    EXPECT_EQ(tails, (std::vector<std::string>{
                         "link: conditions: delay=5ms,jitter=2ms",
                         "link: conditions: delay=80ms,up.rate=64k",
                         "link: stalled for 40 ms",
                         "link: roaming: out of coverage for 20 ms",
                         "link: out of coverage until link up",
                         "link: back in coverage",
                     }));
}

}  // namespace
