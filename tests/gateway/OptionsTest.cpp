// The gateway's command line: where it listens, and what it refuses.

#include <gtest/gtest.h>

#include "platform/Socket.h"
#include "tools/gateway/Options.h"

namespace {

struct OptionCase {
    std::vector<std::string> args;
    const char* error;  // a part of the message, or "" when the line is good
    // Address and port are compared only when error is empty; the zeros in the refused rows are
    // placeholders.
    uint32_t address;
    uint16_t port;
};

// Has to stand above kCases, whose rows copy it: objects in one source file are initialised in the
// order they are written.
const uint32_t kLocal = platform::IPv4Address(127, 0, 0, 1);

const OptionCase kCases[] = {
    {{}, "", kLocal, 2502},
    {{"--listen", "127.3.4.5"}, "", platform::IPv4Address(127, 3, 4, 5), 2502},
    {{"--listen", "127.3.4.5:2600"}, "", platform::IPv4Address(127, 3, 4, 5), 2600},
    {{"--listen", "10.0.0.7:1"}, "", platform::IPv4Address(10, 0, 0, 7), 1},
    {{"--listen", "0.0.0.0"}, "", platform::IPv4Address(0, 0, 0, 0), 2502},
    {{"--silent", "--trace"}, "", kLocal, 2502},
    {{"--listen"}, "needs an address", 0, 0},
    {{"--listen", "127.1"}, "not an IPv4 address", 0, 0},
    {{"--listen", "0x7f.0.0.1"}, "not an IPv4 address", 0, 0},
    {{"--listen", "127.0.0.01"}, "not an IPv4 address", 0, 0},
    {{"--listen", "127.0.0.256"}, "not an IPv4 address", 0, 0},
    {{"--listen", "127.0.0.1.2"}, "not an IPv4 address", 0, 0},
    {{"--listen", "localhost"}, "not an IPv4 address", 0, 0},
    {{"--listen", "127.0.0.1:"}, "not a port", 0, 0},
    // Port 0 leaves the choice to the system (the ready file says which it took).
    {{"--listen", "127.0.0.1:0"}, "", kLocal, 0},
    {{"--listen", "127.0.0.1:00"}, "not a port", 0, 0},
    {{"--fresh", "--exit-with-parent"}, "", kLocal, 2502},
    {{"--ready-file", "g.json", "--exit-after", "1.5"}, "", kLocal, 2502},
    {{"--ready-file"}, "needs a value", 0, 0},
    {{"--ready-file", ""}, "needs a file name", 0, 0},
    {{"--exit-after", "0"}, "not a number of seconds", 0, 0},
    {{"--exit-after", "-2"}, "not a number of seconds", 0, 0},
    {{"--exit-after", "inf"}, "not a number of seconds", 0, 0},
    {{"--clock", "12:34"}, "", kLocal, 2502},
    {{"--clock", "2027-01-03T12:34"}, "", kLocal, 2502},
    {{"--clock", "24:00"}, "not a clock time", 0, 0},
    {{"--clock", "2027-02-29T10:00"}, "not a clock time", 0, 0},
    {{"--clock", "2027-1-3T12:34"}, "not a clock time", 0, 0},
    {{"--clock"}, "needs a value", 0, 0},
    {{"--replay", "x.pcapng", "--fresh"}, "not --replay", 0, 0},
    {{"--replay", "x.pcapng", "--clock", "12:00"}, "not --replay", 0, 0},
    {{"--listen", "127.0.0.1:65536"}, "not a port", 0, 0},
    {{"--listen", "127.0.0.1:25x"}, "not a port", 0, 0},
    {{"--listen", "127.0.0.1:08"}, "not a port", 0, 0},
    {{"--listen", "[::1]:2502"}, "IPv6 is not supported", 0, 0},
    {{"--listen", "255.255.255.255"}, "not an address to listen on", 0, 0},
    {{"--listen", "224.0.0.1"}, "not an address to listen on", 0, 0},
    {{"--address", "127.0.0.1"}, "unknown argument", 0, 0},
};

// A value of any length is quoted by a bounded prefix in its error line.
TEST(CommandLineErrors, QuoteABoundedPrefix) {
    const std::string huge(100000, '7');
    const std::vector<std::vector<std::string>> cases = {
        {"--listen", huge},
        {"--listen", "127.0.0.1:" + huge},
        {huge},
        {"--replay", "x.pcapng", "--speed", huge},
    };
    for (const auto& args : cases) {
        const gateway::ParsedOptions parsed = gateway::ParseOptions(args);
        EXPECT_NE(parsed.error, "");
        EXPECT_LT(parsed.error.size(), 200u) << parsed.error.substr(0, 200);
    }
}

class CommandLine : public testing::TestWithParam<OptionCase> {};

TEST_P(CommandLine, ParsesOrSaysWhy) {
    const OptionCase& c = GetParam();
    const gateway::ParsedOptions parsed = gateway::ParseOptions(c.args);
    std::string line;
    for (const std::string& arg : c.args) {
        line += arg + " ";
    }
    SCOPED_TRACE(line);
    // Only a part of the message is compared, so its wording may grow around that part. The
    // options of a refused line are not checked.
    if (*c.error != 0) {
        EXPECT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
        return;
    }
    EXPECT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.options.address, c.address);
    EXPECT_EQ(parsed.options.port, c.port);
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLine, testing::ValuesIn(kCases));

TEST(Options, OnlyLoopbackCountsAsLoopback) {
    EXPECT_TRUE(gateway::IsLoopback(platform::IPv4Address(127, 0, 0, 1)));
    EXPECT_TRUE(gateway::IsLoopback(platform::IPv4Address(127, 255, 3, 9)));
    // The first part decides, so any 127.x.y.z is loopback. This address has 127 at the other end
    // and would pass if the bytes were read in reverse order.
    EXPECT_FALSE(gateway::IsLoopback(platform::IPv4Address(126, 0, 0, 127)));
    EXPECT_FALSE(gateway::IsLoopback(platform::IPv4Address(0, 0, 0, 0)));
}

TEST(Options, ClockTimesAreReadAsGiven) {
    struct Case {
        const char* text;
        bool good;
        gateway::FrozenClock clock;
    };
    const Case cases[] = {
        {"00:00", true, {2027, 1, 4, 0, 0}},
        {"23:59", true, {2027, 1, 4, 23, 59}},
        {"2027-01-03T12:34", true, {2027, 1, 3, 12, 34}},
        {"2028-02-29T08:05", true, {2028, 2, 29, 8, 5}},
        {"2100-01-01T00:00", false, {}},
        {"1969-12-31T23:59", false, {}},
        {"2027-04-31T10:00", false, {}},
        {"2027-13-01T10:00", false, {}},
        {"12:60", false, {}},
        {"1:30", false, {}},
        {"12:34:56", false, {}},
        {"2027-01-03 12:34", false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        gateway::FrozenClock clock;
        ASSERT_EQ(gateway::ParseClock(c.text, clock), c.good);
        if (c.good) {
            EXPECT_EQ(clock.year, c.clock.year);
            EXPECT_EQ(clock.month, c.clock.month);
            EXPECT_EQ(clock.day, c.clock.day);
            EXPECT_EQ(clock.hour, c.clock.hour);
            EXPECT_EQ(clock.minute, c.clock.minute);
            // The frozen moment shows the same fields in local time.
            const std::time_t moment = gateway::FrozenTime(clock);
            std::tm local{};
            localtime_r(&moment, &local);
            EXPECT_EQ(local.tm_year + 1900, c.clock.year);
            EXPECT_EQ(local.tm_mday, c.clock.day);
            EXPECT_EQ(local.tm_hour, c.clock.hour);
            EXPECT_EQ(local.tm_min, c.clock.minute);
        }
    }
}

}  // namespace
