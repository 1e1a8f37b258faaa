// The gateway's command line: where it listens, and what it refuses.

#include <gtest/gtest.h>

#include "platform/Socket.h"
#include "tools/gateway/Options.h"

namespace {

struct OptionCase {
    std::vector<std::string> args;
    const char* error;  // a part of the message, or "" when the line is good
    uint32_t address;
    uint16_t port;
};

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
    {{"--listen", "127.0.0.1:0"}, "not a port", 0, 0},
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
    EXPECT_FALSE(gateway::IsLoopback(platform::IPv4Address(126, 0, 0, 127)));
    EXPECT_FALSE(gateway::IsLoopback(platform::IPv4Address(0, 0, 0, 0)));
}

}  // namespace
