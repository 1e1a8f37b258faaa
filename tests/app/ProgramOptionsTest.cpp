// The program's long options and the warnings for parameters the scale option ignores.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ProgramOptions.h"
#include "platform/Socket.h"

namespace {

ProgramOptions Parse(std::vector<const char*> args) {
    args.insert(args.begin(), "quibb-mini");
    return ParseProgramOptions(static_cast<int>(args.size()), args.data());
}

// The arguments each in brackets, so that an empty one or one with spaces shows.
std::string Bracketed(const std::vector<const char*>& args) {
    std::string text;
    for (const char* a : args) {
        text += std::string(" [") + a + "]";
    }
    return text;
}

TEST(ProgramOptions, LongOptionsAreTakenOutOfTheWalk) {
    struct Case {
        std::vector<const char*> args;
        std::vector<std::string> walk;  // after the program name
        bool trace;
        std::string capture;
        bool hasGateway;
        uint32_t address;
        uint16_t port;
    };
    const uint32_t gw = platform::IPv4Address(10, 0, 0, 2);
    const Case cases[] = {
        {{}, {}, false, "", false, 0, 0},
        {{"-d", "1.5"}, {"-d", "1.5"}, false, "", false, 0, 0},
        {{"--trace", "-d", "2"}, {"-d", "2"}, true, "", false, 0, 0},
        {{"--capture", "/tmp/a b.pcapng", "/d", "2"},
         {"/d", "2"},
         false,
         "/tmp/a b.pcapng",
         false,
         0,
         0},
        {{"--capture=x.pcapng"}, {}, false, "x.pcapng", false, 0, 0},
        {{"--gateway", "10.0.0.2"}, {}, false, "", true, gw, 2502},
        {{"--gateway=10.0.0.2:4000", "-d", "3"}, {"-d", "3"}, false, "", true, gw, 4000},
        {{"--headless"}, {}, false, "", false, 0, 0},
    };
    for (const Case& c : cases) {
        const ProgramOptions options = Parse(c.args);
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        EXPECT_EQ(options.error, "");
        EXPECT_EQ(std::vector<std::string>(options.walkArgs.begin() + 1, options.walkArgs.end()),
                  c.walk);
        EXPECT_EQ(options.trace, c.trace);
        EXPECT_EQ(options.capturePath, c.capture);
        EXPECT_EQ(options.hasGateway, c.hasGateway);
        if (c.hasGateway) {
            EXPECT_EQ(options.gatewayAddress, c.address);
            EXPECT_EQ(options.gatewayPort, c.port);
        }
        EXPECT_TRUE(options.warnings.empty()) << options.warnings[0];
    }
}

TEST(ProgramOptions, UnusableValuesAreErrors) {
    const std::vector<std::vector<const char*>> cases = {
        {"--gateway"},
        {"--gateway", "localhost"},
        {"--gateway", "1.2.3"},
        {"--gateway", "1.2.3.4.5"},
        {"--gateway", "1.2.3.256"},
        {"--gateway", "1.2.3.4:0"},
        {"--gateway", "1.2.3.4:65536"},
        {"--gateway", "1.2.3.4:"},
        {"--gateway", "::1"},
        {"--gateway", "1.2.3.4:080"},
        {"--gateway", "01.2.3.4"},
        {"--gateway", "0.0.0.0"},
        {"--gateway", "255.255.255.255"},
        {"--gateway", "224.0.0.1"},
        {"--capture"},
        {"--capture="},
        {"--ready-file"},
        {"--ready-file="},
        {"--runtime-dir"},
        {"--runtime-dir="},
        {"--exit-after"},
        {"--exit-after", "0"},
        {"--exit-after", "-1"},
        {"--exit-after", "1e3"},
        {"--exit-after", "inf"},
        {"--exit-after", "nan"},
        {"--exit-after", "86401"},
        {"--exit-after", "two"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.size() > 1 ? args[1] : args[0]);
        EXPECT_NE(Parse(args).error, "");
    }
}

TEST(ProgramOptions, ReadyFileIsTakenOutOfTheWalk) {
    struct Case {
        std::vector<const char*> args;
        std::string ready;
        std::vector<std::string> walk;
    };
    const Case cases[] = {
        {{}, "", {}},
        {{"--ready-file", "/run/h1/ready.json"}, "/run/h1/ready.json", {}},
        {{"--ready-file=r.json", "-d", "2"}, "r.json", {"-d", "2"}},
        {{"--ready-file", "--headless", "r.json"}, "r.json", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        const ProgramOptions options = Parse(c.args);
        EXPECT_EQ(options.error, "");
        EXPECT_EQ(options.readyPath, c.ready);
        EXPECT_EQ(std::vector<std::string>(options.walkArgs.begin() + 1, options.walkArgs.end()),
                  c.walk);
    }
}

// Each refusal says what is wrong, and quotes at most a bounded prefix of what was given.
TEST(ProgramOptions, GatewayErrorsSayWhyInABoundedLine) {
    struct Case {
        std::string value;
        const char* says;
    };
    const Case cases[] = {
        {"[::1]:2502", "IPv6 addresses are not supported"},
        {"0.0.0.0", "names no single host"},
        {"255.255.255.255:2502", "names no single host"},
        {"1.2.3.4:080", "is no IPv4 address with an optional port"},
        {std::string(100000, '1'), "is no IPv4 address with an optional port"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.substr(0, 20));
        const std::string error = Parse({"--gateway", c.value.c_str()}).error;
        EXPECT_NE(error.find(c.says), std::string::npos) << error.substr(0, 300);
        EXPECT_LT(error.size(), 250u);
    }
    const ProgramOptions warned = Parse({std::string(100000, 'w').c_str()});
    ASSERT_EQ(warned.warnings.size(), 1u);
    EXPECT_LT(warned.warnings[0].size(), 150u);
}

TEST(ProgramOptions, LinkConditionsAddUpAndBadOnesSayWhy) {
    const ProgramOptions both = Parse({"--link=delay=100ms", "-d", "2", "--link", "up.rate=64k"});
    EXPECT_EQ(both.error, "");
    EXPECT_EQ(both.linkConditions,
              (LinkConditions{DirectionConditions{100, 0, 64}, DirectionConditions{100, 0, 0}}));
    EXPECT_EQ(both.scale, 2.0);
    EXPECT_FALSE(Parse({}).linkConditions.Any());
    struct Case {
        std::vector<const char*> args;
        const char* error;
    };
    const Case cases[] = {
        {{"--link"}, "--link needs a value; see --help"},
        {{"--link", ""}, "--link: no link conditions given"},
        {{"--link", "fast"}, "--link: \"fast\" is no link condition"},
        {{"--link", "jitter=9ms"}, "--link: the up jitter of 9 ms is more than its delay"},
        {{"--link", "good", "--link", "rate=0"}, "--link: \"rate=0\": a rate of 1 to"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const std::string error = Parse(c.args).error;
        EXPECT_EQ(error.find(c.error), 0u) << error;
    }
}

// The walk ignores these, as its rules say; each earns one line.
TEST(ProgramOptions, IgnoredParametersAreNamedOnceEach) {
    struct Case {
        std::vector<const char*> args;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {{"-h"}, {"ignoring the unknown option \"-h\"; see --help"}},
        {{"--bogus", "-d", "2"}, {"ignoring the unknown option \"--bogus\"; see --help"}},
        {{"-d"}, {"ignoring \"-d\": no factor follows it"}},
        {{"-d", "-d", "2"}, {"ignoring \"-d\": no factor follows it"}},
        {{"-d1.5"}, {"ignoring the unknown option \"-d1.5\"; see --help"}},
        {{"2", "-D", "2"}, {"ignoring \"2\": only -d takes a value"}},
        {{"-d", "2", "3"}, {}},  // the last factor counts
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        EXPECT_EQ(Parse(c.args).warnings, c.warnings);
    }
}

// main acts on these before anything starts; they are found wherever they stand, even where an
// option's value is due.
TEST(ProgramOptions, HelpVersionAndHeadlessAreTakenWhereverTheyStand) {
    using Request = ProgramOptions::Request;
    struct Case {
        std::vector<const char*> args;
        Request request;
        bool headless;
        std::string error;
        std::vector<std::string> walk;  // after the program name
        std::string capture;
    };
    const Case cases[] = {
        {{"--help"}, Request::kHelp, false, "", {}, ""},
        {{"-d", "2", "--version", "--help"}, Request::kVersion, false, "", {}, ""},
        {{"--capture", "--help"}, Request::kHelp, false, "", {}, ""},
        {{"--gateway", "nowhere", "--version"}, Request::kVersion, false, "", {}, ""},
        {{"--headless", "-d", "2"}, Request::kRun, true, "", {"-d", "2"}, ""},
        {{"--capture", "--headless", "x.pcapng"}, Request::kRun, true, "", {}, "x.pcapng"},
        {{"--gateway", "--headless"},
         Request::kRun,
         true,
         "--gateway needs a value; see --help",
         {},
         ""},
        {{"--headless=1", "--help=1"}, Request::kRun, false, "", {"--headless=1", "--help=1"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Bracketed(c.args));
        const ProgramOptions options = Parse(c.args);
        EXPECT_EQ(options.request, c.request);
        EXPECT_EQ(options.headless, c.headless);
        EXPECT_EQ(options.error, c.error);
        EXPECT_EQ(options.capturePath, c.capture);
        if (c.request == Request::kRun && c.error.empty()) {
            EXPECT_EQ(
                std::vector<std::string>(options.walkArgs.begin() + 1, options.walkArgs.end()),
                c.walk);
        }
    }
}

// The factor is what the scale option's walk makes of the parameters the long options leave.
TEST(ProgramOptions, TheScaleComesFromWhatTheLongOptionsLeave) {
    struct Case {
        std::vector<const char*> args;
        double scale;
        std::u16string text;
    };
    const Case cases[] = {
        {{}, 1.0, u""},
        {{"--trace", "-d", "1.5"}, 1.5, u"1.5"},
        {{"-d", "--trace", "2"}, 2.0, u"2"},
        {{"--gateway=10.0.0.2", "/d", "3", "4"}, 4.0, u"4"},
        {{"/D", "abc"}, 0.0, u"abc"},
        {{"--capture", "-d", "2"}, 1.0, u""},  // "-d" is the capture file's name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Bracketed(c.args));
        const ProgramOptions options = Parse(c.args);
        EXPECT_EQ(options.error, "");
        EXPECT_DOUBLE_EQ(options.scale, c.scale);
        EXPECT_TRUE(options.scaleText == c.text);
    }
}

TEST(ProgramOptions, LifetimeAndRuntimeDirectoryOptions) {
    struct Case {
        std::vector<const char*> args;
        std::string runtimeDir;
        double exitAfter;
        bool exitWithParent;
        std::vector<std::string> walk;
    };
    const Case cases[] = {
        {{}, "", 0, false, {}},
        {{"--runtime-dir", "/tmp/h1"}, "/tmp/h1", 0, false, {}},
        {{"--runtime-dir=/tmp/h2", "-d", "2"}, "/tmp/h2", 0, false, {"-d", "2"}},
        {{"--exit-after", "2.5", "--exit-with-parent"}, "", 2.5, true, {}},
        {{"--exit-after=86400"}, "", 86400, false, {}},
        {{"--exit-after", "0.001"}, "", 0.001, false, {}},
        // A value is not an option: "--exit-with-parent=1" goes to the walk, which warns.
        {{"--exit-with-parent=1"}, "", 0, false, {"--exit-with-parent=1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        const ProgramOptions options = Parse(c.args);
        EXPECT_EQ(options.error, "");
        EXPECT_EQ(options.runtimeDir, c.runtimeDir);
        EXPECT_DOUBLE_EQ(options.exitAfter, c.exitAfter);
        EXPECT_EQ(options.exitWithParent, c.exitWithParent);
        EXPECT_EQ(std::vector<std::string>(options.walkArgs.begin() + 1, options.walkArgs.end()),
                  c.walk);
    }
}

TEST(ProgramOptions, ANegativeFactorIsAFactorNotAnUnknownOption) {
    struct Case {
        std::vector<const char*> args;
        double scale;
        std::size_t warnings;
    };
    const Case cases[] = {
        {{"-d", "-1"}, -1.0, 0},
        {{"/d", "-0.5"}, -0.5, 0},
        {{"-d", "-.5"}, -0.5, 0},
        {{"-d", "-1", "-d", "2"}, 2.0, 0},
        {{"-d", "2", "-d", "-3"}, -3.0, 0},
        // Not a number: still an unknown option after a scale option without its factor.
        {{"-d", "-x"}, 1.0, 2},
        // Without a scale option waiting, "-1" is an unknown option as before.
        {{"-1"}, 1.0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.args[0]) + " " + (c.args.size() > 1 ? c.args[1] : ""));
        const ProgramOptions options = Parse(c.args);
        EXPECT_DOUBLE_EQ(options.scale, c.scale);
        EXPECT_EQ(options.warnings.size(), c.warnings);
    }
}

// --record and its two settings: values in either form, refusals in one line, and settings
// without a recording named once each.
TEST(ProgramOptions, RecordOptionsTakeTheirValuesOrSayWhyNot) {
    struct Case {
        std::vector<const char*> args;
        std::string path;
        int scale;
        double limit;
        std::string error;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {{"--record", "a.mkv"}, "a.mkv", 1, 0, "", {}},
        {{"--record=/tmp/b c.mp4", "--record-scale", "4", "--record-limit=2.5"},
         "/tmp/b c.mp4",
         4,
         2.5,
         "",
         {}},
        {{"--record-scale=16", "--record", "x.webm", "--record-limit", "0.25", "-d", "2"},
         "x.webm",
         16,
         0.25,
         "",
         {}},
        // The extension is the recorder's to judge, when it starts.
        {{"--record", "a.avi"}, "a.avi", 1, 0, "", {}},
        {{"--record"}, "", 1, 0, "--record needs a value; see --help", {}},
        {{"--record="}, "", 1, 0, "--record needs a file name", {}},
        {{"--record", "a.mkv", "--record-scale", "0"},
         "a.mkv",
         1,
         0,
         "--record-scale \"0\" is no whole number from 1 to 16",
         {}},
        {{"--record-scale", "17"},
         "",
         1,
         0,
         "--record-scale \"17\" is no whole number from 1 to 16",
         {}},
        {{"--record-scale", "02"},
         "",
         1,
         0,
         "--record-scale \"02\" is no whole number from 1 to 16",
         {}},
        {{"--record-scale", "2.0"},
         "",
         1,
         0,
         "--record-scale \"2.0\" is no whole number from 1 to 16",
         {}},
        {{"--record-scale", "-3"},
         "",
         1,
         0,
         "--record-scale \"-3\" is no whole number from 1 to 16",
         {}},
        {{"--record-limit", "0"},
         "",
         1,
         0,
         "--record-limit \"0\" is no number of seconds above 0",
         {}},
        {{"--record-limit", "-1"},
         "",
         1,
         0,
         "--record-limit \"-1\" is no number of seconds above 0",
         {}},
        {{"--record-limit", "1e3"},
         "",
         1,
         0,
         "--record-limit \"1e3\" is no number of seconds above 0",
         {}},
        {{"--record-limit", "inf"},
         "",
         1,
         0,
         "--record-limit \"inf\" is no number of seconds above 0",
         {}},
        {{"--record-limit", "1.2.3"},
         "",
         1,
         0,
         "--record-limit \"1.2.3\" is no number of seconds above 0",
         {}},
        {{"--record-limit", "."},
         "",
         1,
         0,
         "--record-limit \".\" is no number of seconds above 0",
         {}},
        {{"--record-limit"}, "", 1, 0, "--record-limit needs a value; see --help", {}},
        {{"--record-scale", "2", "--record-limit", "9"},
         "",
         2,
         9,
         "",
         {"ignoring --record-scale: there is no --record",
          "ignoring --record-limit: there is no --record"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Bracketed(c.args));
        const ProgramOptions options = Parse(c.args);
        EXPECT_EQ(options.error, c.error);
        if (c.error.empty()) {
            EXPECT_EQ(options.recordPath, c.path);
            EXPECT_EQ(options.recordScale, c.scale);
            EXPECT_DOUBLE_EQ(options.recordLimitSeconds, c.limit);
            EXPECT_EQ(options.warnings, c.warnings);
        }
    }
    const ProgramOptions bounded = Parse({"--record-scale", std::string(1000, '9').c_str()});
    EXPECT_LT(bounded.error.size(), 150u);
}

}  // namespace
