// One direction of the simulated link on a clock of the test's own: when chunks come out under
// delay and jitter, that their order holds, the token bucket's rate, stalls, and changes of the
// conditions while bytes are held.

#include "link/Shaper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// Numbered bytes, so that the order they come out in shows.
std::vector<uint8_t> Chunk(std::size_t count, uint32_t& next) {
    std::vector<uint8_t> bytes(count);
    for (uint8_t& b : bytes) {
        b = static_cast<uint8_t>(next++);
    }
    return bytes;
}

// Takes everything queued, waking only when something is due as the link does. Each byte's
// release time is recorded in order.
struct Drained {
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> atUs;
};
Drained DrainAll(Shaper& shaper, uint64_t fromUs) {
    Drained out;
    uint64_t nowUs = fromUs;
    while (!shaper.Empty()) {
        nowUs = std::max(nowUs, shaper.NextDueUs());
        uint8_t buffer[300];
        const std::size_t got = shaper.Take(buffer, sizeof buffer, nowUs);
        EXPECT_GT(got, 0u) << "nothing due at the time NextDueUs gave";
        if (got == 0) {
            break;
        }
        out.bytes.insert(out.bytes.end(), buffer, buffer + got);
        out.atUs.insert(out.atUs.end(), got, nowUs);
    }
    return out;
}

bool InOrder(const std::vector<uint8_t>& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != static_cast<uint8_t>(i)) {
            return false;
        }
    }
    return true;
}

TEST(Shaper, EachChunkComesOutWithinDelayPlusOrMinusJitter) {
    struct Case {
        uint32_t delayMs;
        uint32_t jitterMs;
    };
    const Case cases[] = {{50, 10}, {80, 0}, {5, 5}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "delay " << c.delayMs << " jitter " << c.jitterMs);
        Shaper shaper(7);
        shaper.SetConditions({c.delayMs, c.jitterMs, 0}, 0);
        uint64_t lowestUs = UINT64_MAX;
        uint64_t highestUs = 0;
        uint32_t next = 0;
        // Chunks far enough apart (more than twice the jitter) that the order never holds one
        // back: each shows its own delay.
        const uint64_t gapUs = (2 * c.jitterMs + 1) * 1000;
        for (int i = 0; i < 2000; ++i) {
            const uint64_t pushedUs = 1000000 + static_cast<uint64_t>(i) * gapUs;
            const std::vector<uint8_t> bytes = Chunk(10, next);
            shaper.Push(bytes.data(), bytes.size(), pushedUs);
            const uint64_t dueUs = shaper.NextDueUs();
            ASSERT_TRUE(shaper.Due(dueUs - 1).empty()) << "due before NextDueUs";
            ASSERT_EQ(shaper.Due(dueUs).size(), 10u);
            shaper.Consume(10);
            lowestUs = std::min(lowestUs, dueUs - pushedUs);
            highestUs = std::max(highestUs, dueUs - pushedUs);
        }
        EXPECT_GE(lowestUs, uint64_t{c.delayMs - c.jitterMs} * 1000);
        EXPECT_LE(highestUs, uint64_t{c.delayMs + c.jitterMs} * 1000);
        // Over 2000 draws the whole range is used, not just its middle.
        EXPECT_LE(lowestUs, uint64_t{c.delayMs - c.jitterMs} * 1000 + c.jitterMs * 50);
        EXPECT_GE(highestUs + c.jitterMs * 50, uint64_t{c.delayMs + c.jitterMs} * 1000);
    }
}

TEST(Shaper, JitterNeverReordersAndAChunkWaitsForTheOneBefore) {
    Shaper shaper(3);
    shaper.SetConditions({50, 50, 0}, 0);
    uint32_t next = 0;
    // Chunks 1 ms apart with up to 100 ms between their delays: many would overtake.
    std::vector<uint64_t> pushedUs;
    for (int i = 0; i < 200; ++i) {
        pushedUs.push_back(static_cast<uint64_t>(i) * 1000);
        const std::vector<uint8_t> bytes = Chunk(1, next);
        shaper.Push(bytes.data(), bytes.size(), pushedUs.back());
    }
    const Drained out = DrainAll(shaper, 0);
    ASSERT_EQ(out.bytes.size(), 200u);
    EXPECT_TRUE(InOrder(out.bytes));
    EXPECT_TRUE(std::is_sorted(out.atUs.begin(), out.atUs.end()));
    for (std::size_t i = 0; i < out.atUs.size(); ++i) {
        EXPECT_LE(out.atUs[i] - pushedUs[i], 100000u) << "byte " << i;
    }
}

TEST(Shaper, TokenBucketHoldsTheRate) {
    for (const uint32_t rateKbps : {64u, 1024u}) {
        SCOPED_TRACE(::testing::Message() << rateKbps << " kbit/s");
        Shaper shaper;
        shaper.SetConditions({0, 0, rateKbps}, 0);
        uint32_t next = 0;
        // Ten seconds' worth, pushed at once as a steady sender would fill the queue.
        const std::size_t total = static_cast<std::size_t>(rateKbps) * 10000 / 8;
        for (std::size_t pushed = 0; pushed < total; pushed += 1000) {
            const std::vector<uint8_t> bytes =
                Chunk(std::min<std::size_t>(1000, total - pushed), next);
            shaper.Push(bytes.data(), bytes.size(), 0);
        }
        const Drained out = DrainAll(shaper, 0);
        ASSERT_EQ(out.bytes.size(), total);
        EXPECT_TRUE(InOrder(out.bytes));
        // The bucket's first fill goes at once; after it the bytes follow at the rate.
        const double seconds = static_cast<double>(out.atUs.back()) / 1e6;
        const double depthBytes =
            std::max(rateKbps * Shaper::kBucketMs / 8.0, static_cast<double>(Shaper::kPieceBytes));
        const double achieved = (static_cast<double>(total) - depthBytes) * 8 / 1000 / seconds;
        EXPECT_NEAR(achieved / rateKbps, 1.0, 0.01) << achieved << " kbit/s";
        // No second's worth of bytes is more than one second of the rate and a bucket.
        std::size_t inWindow = 0;
        std::size_t begin = 0;
        for (std::size_t i = 0; i < out.atUs.size(); ++i) {
            while (out.atUs[i] - out.atUs[begin] >= 1000000) {
                ++begin;
            }
            inWindow = std::max(inWindow, i - begin + 1);
        }
        EXPECT_LE(static_cast<double>(inWindow),
                  rateKbps * 1000 / 8.0 + depthBytes + Shaper::kPieceBytes);
    }
}

TEST(Shaper, ABucketThatWasIdleLetsABurstOfItsDepthThrough) {
    Shaper shaper;
    shaper.SetConditions({0, 0, 64}, 0);  // 8 bytes a ms, a bucket of one piece
    uint32_t next = 0;
    const std::vector<uint8_t> first = Chunk(Shaper::kPieceBytes, next);
    shaper.Push(first.data(), first.size(), 0);
    EXPECT_EQ(shaper.Due(0).size(), Shaper::kPieceBytes) << "a full bucket lets it through";
    shaper.Consume(Shaper::kPieceBytes);
    const std::vector<uint8_t> second = Chunk(80, next);
    shaper.Push(second.data(), second.size(), 0);
    EXPECT_EQ(shaper.NextDueUs(), 10000u) << "80 bytes at 8 bytes a ms";
}

TEST(Shaper, AChangeKeepsWhatIsHeldAndItsOrder) {
    Shaper shaper(5);
    shaper.SetConditions({500, 0, 0}, 0);
    uint32_t next = 0;
    std::vector<uint8_t> bytes = Chunk(100, next);
    shaper.Push(bytes.data(), bytes.size(), 0);
    // No conditions at all from here: the held bytes still wait their 500 ms, and what comes
    // after them cannot overtake.
    shaper.SetConditions({}, 10000);
    bytes = Chunk(100, next);
    shaper.Push(bytes.data(), bytes.size(), 20000);
    EXPECT_TRUE(shaper.Due(499999).empty());
    EXPECT_TRUE(shaper.Active(20000)) << "bytes are held although no condition is set";
    // And from no delay to a long one: earlier bytes are not held back by it.
    Shaper other(5);
    other.SetConditions({10, 0, 0}, 0);
    next = 0;
    bytes = Chunk(50, next);
    other.Push(bytes.data(), bytes.size(), 0);
    other.SetConditions({2000, 1000, 64}, 5000);
    bytes = Chunk(50, next);
    other.Push(bytes.data(), bytes.size(), 5000);
    EXPECT_EQ(other.NextDueUs(), 10000u);
    for (Shaper* s : {&shaper, &other}) {
        const Drained out = DrainAll(*s, 0);
        EXPECT_TRUE(InOrder(out.bytes));
        EXPECT_TRUE(std::is_sorted(out.atUs.begin(), out.atUs.end()));
    }
    EXPECT_FALSE(shaper.Active(600000)) << "nothing left to do once drained and off";
}

TEST(Shaper, AStallHoldsEverythingUntilItsEnd) {
    Shaper shaper;
    shaper.SetConditions({20, 0, 0}, 0);
    uint32_t next = 0;
    std::vector<uint8_t> bytes = Chunk(10, next);
    shaper.Push(bytes.data(), bytes.size(), 0);
    shaper.HoldUntil(300000);
    shaper.HoldUntil(100000);  // a shorter stall does not cut a longer one short
    bytes = Chunk(10, next);
    shaper.Push(bytes.data(), bytes.size(), 50000);
    EXPECT_TRUE(shaper.Due(299999).empty());
    EXPECT_EQ(shaper.NextDueUs(), 300000u);
    EXPECT_TRUE(shaper.Active(299999));
    const Drained out = DrainAll(shaper, 0);
    EXPECT_TRUE(InOrder(out.bytes));
    EXPECT_EQ(out.atUs.front(), 300000u);
    // With no conditions the hold alone keeps the shaper at work until it ends.
    Shaper idle;
    idle.HoldUntil(1000);
    EXPECT_TRUE(idle.Active(999));
    EXPECT_FALSE(idle.Active(1000));
}

TEST(Shaper, InputWaitsWhileTheRateHasTooMuchToLetThrough) {
    Shaper shaper;
    shaper.SetConditions({0, 0, 64}, 0);  // 8 bytes a ms
    std::vector<uint8_t> bytes(4000);
    shaper.Push(bytes.data(), bytes.size(), 0);  // 500 ms of the rate, less the bucket
    EXPECT_GT(shaper.InputWelcomeAtUs(0), 0u);
    const uint64_t welcomeUs = shaper.InputWelcomeAtUs(0);
    EXPECT_EQ(shaper.InputWelcomeAtUs(welcomeUs), welcomeUs);
    EXPECT_LE(welcomeUs, 500000 - Shaper::kMaxBacklogUs);
    // Without a rate only the amount held counts.
    Shaper plain;
    plain.SetConditions({100, 0, 0}, 0);
    std::vector<uint8_t> lots(Shaper::kMaxQueuedBytes);
    plain.Push(lots.data(), lots.size(), 0);
    EXPECT_EQ(plain.InputWelcomeAtUs(0), 100000u);
}

TEST(Shaper, ClearDropsTheBytesButKeepsConditionsAndAStall) {
    Shaper shaper;
    shaper.SetConditions({30, 0, 0}, 0);
    std::vector<uint8_t> bytes(100);
    shaper.Push(bytes.data(), bytes.size(), 0);
    shaper.HoldUntil(50000);
    shaper.Clear();
    EXPECT_TRUE(shaper.Empty());
    EXPECT_EQ(shaper.NextDueUs(), Shaper::kNever);
    EXPECT_EQ(shaper.Conditions(), (DirectionConditions{30, 0, 0}));
    shaper.Push(bytes.data(), bytes.size(), 0);
    EXPECT_EQ(shaper.NextDueUs(), 50000u);
}

}  // namespace
