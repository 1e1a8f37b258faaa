// The bounds of a connection: its ConnectRequest comes in time, a frame once begun is finished,
// the handset is never silent for longer than its keep-alive allows, and it takes its output.

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "tools/gateway/Limits.h"

namespace {

using gateway::ConnectionWatch;
using gateway::Verdict;

constexpr std::size_t kRequest = 44;  // a ConnectRequest frame
constexpr std::size_t kKey = 18;      // a KeyMessage frame
constexpr uint64_t kQuiet = gateway::kQuietMs;

void Greet(ConnectionWatch& w, uint64_t ms) {
    w.OnReceived(ms, kRequest, 1, kRequest);
    w.OnConnectRequest();
}

struct Case {
    const char* name;
    std::function<void(ConnectionWatch&)> events;
    std::vector<std::pair<uint64_t, Verdict>> checks;
};

TEST(ConnectionWatch, EachBoundHoldsUntilItsTimeAndNoLonger) {
    const std::vector<Case> cases = {
        {"a connection that says nothing",
         [](ConnectionWatch&) {},
         {{2999, Verdict::Keep}, {3000, Verdict::NoConnectRequest}}},
        {"half a ConnectRequest is none",
         [](ConnectionWatch& w) { w.OnReceived(10, 10, 0, 0); },
         {{2999, Verdict::Keep}, {3000, Verdict::NoConnectRequest}}},
        {"a ConnectRequest in time, then the keep-alive period and a minute of nothing",
         [](ConnectionWatch& w) { Greet(w, 10); },
         {{3000, Verdict::Keep}, {10 + kQuiet - 1, Verdict::Keep}, {10 + kQuiet, Verdict::Quiet}}},
        {"each keep-alive starts the quiet bound again",
         [](ConnectionWatch& w) {
             Greet(w, 0);
             w.OnReceived(480000, 42, 1, 42);
             w.OnReceived(960000, 42, 1, 42);
         },
         {{960000 + kQuiet - 1, Verdict::Keep}, {960000 + kQuiet, Verdict::Quiet}}},
        {"a frame split over receives and whole in time",
         [](ConnectionWatch& w) {
             Greet(w, 0);
             w.OnReceived(100, 5, 0, 0);
             w.OnReceived(5000, kKey - 5, 1, kKey);
         },
         {{5100, Verdict::Keep}, {20000, Verdict::Keep}}},
        {"a frame begun and never finished",
         [](ConnectionWatch& w) {
             Greet(w, 0);
             w.OnReceived(100, 5, 0, 0);
         },
         {{5099, Verdict::Keep}, {5100, Verdict::FrameUnfinished}}},
        {"a trickle does not stretch the frame's bound",
         [](ConnectionWatch& w) {
             Greet(w, 0);
             for (uint64_t t = 100; t < 5100; t += 1000) {
                 w.OnReceived(t, 1, 0, 0);
             }
         },
         {{5099, Verdict::Keep}, {5100, Verdict::FrameUnfinished}}},
        {"the next frame's bound runs from its own first byte",
         [](ConnectionWatch& w) {
             Greet(w, 0);
             w.OnReceived(100, 5, 0, 0);
             w.OnReceived(4000, kKey - 5 + 5, 1, kKey);  // the rest, and 5 of the next
         },
         {{8999, Verdict::Keep}, {9000, Verdict::FrameUnfinished}}},
        {"output the handset takes none of",
         [](ConnectionWatch& w) {
             Greet(w, 0);
             w.OnOutput(100, 1000, false);
             w.OnOutput(3000, 1500, false);
         },
         {{5099, Verdict::Keep}, {5100, Verdict::OutputStalled}}},
        {"output the handset takes bit by bit",
         [](ConnectionWatch& w) {
             Greet(w, 0);
             w.OnOutput(100, 1000, false);
             w.OnOutput(4000, 900, true);
         },
         {{8999, Verdict::Keep}, {9000, Verdict::OutputStalled}}},
        {"output all taken",
         [](ConnectionWatch& w) {
             Greet(w, 0);
             w.OnOutput(100, 1000, false);
             w.OnOutput(200, 0, true);
         },
         {{100000, Verdict::Keep}}},
        {"more output waiting than the hard bound",
         [](ConnectionWatch& w) {
             Greet(w, 0);
             w.OnOutput(100, gateway::kMaxOutput + 1, true);
         },
         {{100, Verdict::OutputOverflow}}},
        {"unread input has no bound while the output waits over the high water",
         [](ConnectionWatch& w) {
             Greet(w, 0);
             w.OnReceived(100, 5, 0, 0);
             w.OnOutput(4000, gateway::kOutputHighWater, true);
             w.OnOutput(8000, gateway::kOutputHighWater - 1, true);  // reading again
         },
         {{12999, Verdict::Keep}, {13000, Verdict::FrameUnfinished}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionWatch watch({}, 0);
        c.events(watch);
        for (const auto& [ms, verdict] : c.checks) {
            EXPECT_EQ(watch.Check(ms), verdict) << "at " << ms << " ms";
        }
    }
}

TEST(ConnectionWatch, WaitsUntilTheNearestBoundAndStopsMakingOutputOverTheHighWater) {
    ConnectionWatch watch({}, 1000);
    EXPECT_EQ(watch.WaitMs(1500), 2500) << "the ConnectRequest's bound";
    Greet(watch, 2000);
    EXPECT_EQ(watch.WaitMs(2000), static_cast<int32_t>(kQuiet));
    watch.OnReceived(2100, 5, 0, 0);
    EXPECT_EQ(watch.WaitMs(2100), 5000) << "the frame's bound";
    watch.OnOutput(2200, 100, false);
    EXPECT_EQ(watch.WaitMs(2200), 4900) << "the frame's bound is still the nearest";
    EXPECT_TRUE(watch.MayProduce());
    watch.OnOutput(2300, gateway::kOutputHighWater, true);
    EXPECT_FALSE(watch.MayProduce());
    EXPECT_EQ(watch.WaitMs(2300), 5000) << "only the output's bound runs";
    EXPECT_EQ(watch.WaitMs(9000), 0);
}

TEST(ConnectionWatch, TheLogSaysWhichBoundWasBroken) {
    const gateway::Limits limits;
    EXPECT_EQ(gateway::Describe(Verdict::NoConnectRequest, limits), "no ConnectRequest within 3 s");
    EXPECT_EQ(gateway::Describe(Verdict::Quiet, limits),
              "nothing came for 540 s (the keep-alive comes every 480 s)");
    gateway::Limits shorter;
    shorter.outputStallMs = 1500;
    EXPECT_EQ(gateway::Describe(Verdict::OutputStalled, shorter),
              "it took none of its output for 1.5 s");
}

}  // namespace
