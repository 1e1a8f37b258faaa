// The link conditions' text: what each item sets, the refusals with their reasons, and the
// text the conditions are shown as, which reads back to the same conditions.

#include "link/LinkConditions.h"

#include <gtest/gtest.h>

#include <string>

namespace {

DirectionConditions D(uint32_t delayMs, uint32_t jitterMs, uint32_t rateKbps) {
    return DirectionConditions{delayMs, jitterMs, rateKbps};
}

LinkConditions Both(const DirectionConditions& each) {
    return LinkConditions{each, each};
}

TEST(LinkConditions, GoodTextsSetWhatTheySay) {
    struct Case {
        const char* text;
        LinkConditions expected;
    };
    const Case cases[] = {
        {"delay=80ms,jitter=20ms,rate=256k", Both(D(80, 20, 256))},
        {"delay=100ms", Both(D(100, 0, 0))},
        {"delay=100", Both(D(100, 0, 0))},
        {"delay=1.5s,jitter=0.25s", Both(D(1500, 250, 0))},
        {"delay=0", Both(D(0, 0, 0))},
        {"delay=10000ms", Both(D(10000, 0, 0))},
        {"up.delay=30ms", {D(30, 0, 0), D(0, 0, 0)}},
        {"down.rate=64k,up.rate=1M", {D(0, 0, 1000), D(0, 0, 64)}},
        {"rate=2.5M", Both(D(0, 0, 2500))},
        {"rate=64", Both(D(0, 0, 64))},
        {"rate=64kbit/s", Both(D(0, 0, 64))},
        {"rate=2Mbit", Both(D(0, 0, 2000))},
        {"rate=1000000k", Both(D(0, 0, 1000000))},
        {"good", Both(D(5, 2, 0))},
        {"busy", Both(D(40, 20, 2000))},
        {"EDGE", Both(D(150, 60, 256))},
        // A preset replaces what came before it; items after it change it.
        {"delay=999ms,busy,up.rate=64k", {D(40, 20, 64), D(40, 20, 2000)}},
        {"busy,rate=off", Both(D(40, 20, 0))},
        {"edge,off", Both(D(0, 0, 0))},
        {"none", Both(D(0, 0, 0))},
        // Jitter is checked once the whole text is applied.
        {"jitter=20ms,delay=20ms", Both(D(20, 20, 0))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LinkConditions conditions;
        std::string error;
        ASSERT_TRUE(ParseLinkConditions(c.text, conditions, error)) << error;
        EXPECT_EQ(conditions, c.expected) << FormatLinkConditions(conditions);
    }
}

TEST(LinkConditions, ItemsApplyOnTopOfTheConditionsGiven) {
    LinkConditions conditions = Both(D(40, 20, 2000));
    std::string error;
    ASSERT_TRUE(ParseLinkConditions("up.rate=64k", conditions, error)) << error;
    EXPECT_EQ(conditions, (LinkConditions{D(40, 20, 64), D(40, 20, 2000)}));
}

TEST(LinkConditions, BadTextsAreRefusedWithTheReasonAndChangeNothing) {
    struct Case {
        std::string text;
        const char* says;
    };
    const Case cases[] = {
        {"", "no link conditions given"},
        {"delay=80ms,,rate=1M", "an empty item"},
        {"delay=80ms,", "an empty item"},
        {"latency=80ms", "\"latency=80ms\" is no link condition"},
        {"sideways.delay=80ms", "is no link condition"},
        {"up.", "is no link condition"},
        {"fast", "\"fast\" is no link condition: use off, a preset (good, busy, edge)"},
        {"delay=", "a time of 0 to 10000 ms is expected"},
        {"delay=80us", "a time of 0 to 10000 ms is expected"},
        {"delay=-5ms", "a time of 0 to 10000 ms is expected"},
        {"delay=10001ms", "a time of 0 to 10000 ms is expected"},
        {"delay=0.5ms", "a time of 0 to 10000 ms is expected"},
        {"delay=1.ms", "a time of 0 to 10000 ms is expected"},
        {"delay=.5s", "a time of 0 to 10000 ms is expected"},
        {"delay=99999999999999999999", "a time of 0 to 10000 ms is expected"},
        {"rate=0", "a rate of 1 to 1000000 kbit/s is expected"},
        {"rate=64.5k", "a rate of 1 to 1000000 kbit/s is expected"},
        {"rate=2G", "a rate of 1 to 1000000 kbit/s is expected"},
        {"rate=1000001k", "a rate of 1 to 1000000 kbit/s is expected"},
        {"rate=fast", "a rate of 1 to 1000000 kbit/s is expected"},
        {"jitter=30ms", "the up jitter of 30 ms is more than its delay of 7 ms"},
        {"delay=20ms,down.jitter=30ms", "the down jitter of 30 ms is more than its delay of 20"},
        {"busy,up.delay=10ms", "the up jitter of 20 ms is more than its delay of 10 ms"},
        {std::string(5000, 'x'), "is no link condition"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        LinkConditions conditions = Both(D(7, 3, 99));
        std::string error;
        EXPECT_FALSE(ParseLinkConditions(c.text, conditions, error));
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos);
        EXPECT_LT(error.size(), 200u) << "a long text is quoted in part only";
        EXPECT_EQ(conditions, Both(D(7, 3, 99)));
    }
}

TEST(LinkConditions, ShownTextReadsBackToTheSameConditions) {
    struct Case {
        LinkConditions conditions;
        const char* text;
    };
    const Case cases[] = {
        {Both(D(0, 0, 0)), "off"},
        {Both(D(80, 20, 256)), "delay=80ms,jitter=20ms,rate=256k"},
        {Both(D(0, 0, 2000)), "rate=2M"},
        {{D(40, 20, 64), D(40, 20, 2000)}, "delay=40ms,jitter=20ms,up.rate=64k,down.rate=2M"},
        {{D(30, 0, 0), D(0, 0, 0)}, "up.delay=30ms"},
        {{D(10, 5, 0), D(20, 5, 1500)}, "up.delay=10ms,down.delay=20ms,jitter=5ms,down.rate=1500k"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(FormatLinkConditions(c.conditions), c.text);
        LinkConditions read = Both(D(1, 1, 1));
        std::string error;
        ASSERT_TRUE(ParseLinkConditions(std::string("off,") + c.text, read, error)) << error;
        EXPECT_EQ(read, c.conditions);
    }
}

TEST(LinkConditions, DurationsOfEvents) {
    struct Case {
        const char* text;
        bool ok;
        uint32_t ms;
    };
    const Case cases[] = {
        {"500", true, 500},       {"500ms", true, 500}, {"1.5s", true, 1500},
        {"600000", true, 600000}, {"600001", false, 0}, {"0", false, 0},
        {"", false, 0},           {"-1", false, 0},     {"1e3", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint32_t ms = 0;
        EXPECT_EQ(ParseLinkDuration(c.text, 600000, ms), c.ok);
        EXPECT_EQ(ms, c.ms);
    }
}

}  // namespace
