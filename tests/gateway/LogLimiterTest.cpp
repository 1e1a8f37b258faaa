// The log's repeats: lines at a person's pace all come out, a flood comes out as a few lines
// and a count a second, and every line is accounted for in the end.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tools/gateway/LogLimiter.h"

namespace {

using gateway::LogLimiter;

// The two kinds of line the tests write.
const char kKey[] = "key %d";
const char kStatus[] = "status %d";

struct Written {
    std::vector<std::string> lines;
    LogLimiter log{[this](const std::string& line) { lines.push_back(line); }};

    // Lines of a kind (by their start) and the number they stand for.
    uint64_t Accounted(const std::string& start) const {
        uint64_t total = 0;
        for (const std::string& line : lines) {
            if (line.rfind(start, 0) != 0) {
                continue;
            }
            const std::size_t more = line.find("(and ");
            total += 1 + (more == std::string::npos
                              ? 0
                              : std::strtoull(line.c_str() + more + 5, nullptr, 10));
        }
        return total;
    }
};

TEST(LogLimiter, LinesAtAPersonsPaceAllComeOut) {
    Written w;
    for (int i = 0; i < 30; ++i) {
        w.log.Write(kKey, "key " + std::to_string(i), 1000 + 150 * static_cast<uint64_t>(i));
    }
    w.log.Flush(6000);
    ASSERT_EQ(w.lines.size(), 30u);
    EXPECT_EQ(w.lines[29], "key 29");
    EXPECT_EQ(w.log.WaitMs(6000), -1);
}

TEST(LogLimiter, AFloodComesOutAsAFewLinesAndACountASecond) {
    Written w;
    // Four a millisecond for three seconds, the summaries written as they fall due.
    uint64_t written = 0;
    for (uint64_t t = 0; t < 3000; ++t) {
        for (int i = 0; i < 4; ++i) {
            w.log.Write(kKey, "key " + std::to_string(t % 10), t);
            ++written;
        }
        w.log.Tick(t);
    }
    w.log.Tick(3000);
    ASSERT_GE(w.lines.size(), 13u);
    EXPECT_LE(w.lines.size(), 14u) << "ten, then one a second";
    for (int i = 0; i < gateway::kLogBurstLines; ++i) {
        EXPECT_EQ(w.lines[static_cast<std::size_t>(i)].find("(and"), std::string::npos);
    }
    EXPECT_EQ(w.lines[10], "key 9 (and 3989 more like it in 1.0 s)");
    EXPECT_EQ(w.log.WaitMs(3000), -1) << "all counted lines were summarised";
    EXPECT_EQ(w.Accounted("key "), written);

    // A quiet second ends the summarising: the next line comes out as it is.
    w.log.Tick(4100);
    w.log.Write(kKey, "key 1", 4200);
    EXPECT_EQ(w.lines.back(), "key 1");
}

TEST(LogLimiter, KindsAreCountedApartAndFlushWritesWhatIsCounted) {
    Written w;
    for (uint64_t t = 0; t < 500; ++t) {
        w.log.Write(kKey, "key 3", t);
        w.log.Write(kStatus, "status " + std::to_string(t), t);
    }
    EXPECT_EQ(w.lines.size(), 20u) << "ten of each kind";
    EXPECT_EQ(w.log.WaitMs(400), 600) << "until the first second is over";
    w.log.Flush(600);
    EXPECT_EQ(w.lines.size(), 22u);
    EXPECT_EQ(w.lines[20], "key 3 (and 489 more like it in 0.6 s)");
    EXPECT_EQ(w.lines[21], "status 499 (and 489 more like it in 0.6 s)");
    EXPECT_EQ(w.Accounted("key "), 500u);
    EXPECT_EQ(w.Accounted("status "), 500u);
    EXPECT_EQ(w.log.WaitMs(600), -1);

    // A single counted line comes out as itself.
    w.log.Write(kKey, "key 4", 700);
    w.log.Flush(800);
    EXPECT_EQ(w.lines.back(), "key 4");
}

}  // namespace
