#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/CFrontendCmdLine.h"

namespace {

struct Case {
    std::vector<const char*> args;  // after the program name
    double scale;
};

std::string Describe(const Case& c) {
    std::string s;
    for (const char* a : c.args) {
        s += std::string("[") + a + "]";
    }
    return s.empty() ? "(none)" : s;
}

double ScaleOf(const std::vector<const char*>& args) {
    std::vector<const char*> argv{"quibb-mini"};
    argv.insert(argv.end(), args.begin(), args.end());
    CFrontendCmdLine info;
    ParseCommandLine(info, static_cast<int>(argv.size()), argv.data());
    return info.GetScale();
}

TEST(CommandLine, ScaleFactorTable) {
    const Case kCases[] = {
        {{}, 1.0},
        {{"/d", "1.5"}, 1.5},
        {{"-d", "1.5"}, 1.5},
        {{"/D", "1.5"}, 1.5},
        {{"-D", "1.5"}, 1.5},
        {{"-D", "2"}, 2.0},
        {{"/d"}, 1.0},
        {{"/d", "1.5", "2"}, 2.0},
        {{"2", "/d"}, 1.0},
        {{"/x", "/d", "0.75"}, 0.75},
        {{"/d", "/x", "3"}, 3.0},
        {{"/d2"}, 1.0},
        {{"/d 1.5"}, 1.0},  // one quoted parameter: its flag text is not "d"
        {{"/d", "abc"}, 0.0},
        {{"/d", "1,5"}, 1.0},
        {{"/d", "1e1"}, 10.0},
    };
    for (const Case& c : kCases) {
        EXPECT_DOUBLE_EQ(ScaleOf(c.args), c.scale) << Describe(c);
    }
}

TEST(CommandLine, DecimalPrefixIsDecimalOnly) {
    struct Conv {
        const char16_t* text;
        double value;
    };
    const Conv kCases[] = {
        {u"  2.5x", 2.5}, {u"-1", -1.0},  {u"+.5", 0.5}, {u".", 0.0},   {u"1e", 1.0}, {u"1e+", 1.0},
        {u"2E-1", 0.2},   {u"0x10", 0.0}, {u"inf", 0.0}, {u"nan", 0.0}, {u"", 0.0},   {u"\t3", 3.0},
    };
    for (const Conv& c : kCases) {
        EXPECT_DOUBLE_EQ(DecimalPrefixToDouble(c.text), c.value)
            << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text));
    }
}

}  // namespace
