// The words of the `link` text command on a link with no connection: what each answers, the
// refusals, and that a refusal changes nothing.

#include "link/LinkCommand.h"

#include <gtest/gtest.h>

#include <string>

#include "link/CVelkSocketKeyDisp.h"
#include "link/LinkTestSupport.h"
#include "link/RecordingSink.h"

namespace {

TEST(LinkCommand, AnswersAndRefusals) {
    struct Case {
        const char* arguments;
        bool ok;
        const char* text;  // the whole answer text, or a part of a refusal
    };
    const Case cases[] = {
        {"show", true, "off; not connected; in coverage"},
        {"set delay=80ms,jitter=20ms", true, "delay=80ms,jitter=20ms"},
        {"set up.rate=64k", true, "delay=80ms,jitter=20ms,up.rate=64k"},
        {"  set   rate=1M   jitter=5ms ", true, "delay=80ms,jitter=5ms,rate=1M"},
        {"show", true, "delay=80ms,jitter=5ms,rate=1M; not connected; in coverage"},
        {"set busy", true, "delay=40ms,jitter=20ms,rate=2M"},
        {"set off", true, "off"},
        {"set", false, "link set needs conditions"},
        {"set jitter=1ms", false, "the up jitter of 1 ms is more than its delay of 0 ms"},
        {"set warp=9", false, "\"warp=9\" is no link condition"},
        {"show", true, "off; not connected; in coverage"},
        {"", false, "link needs a subcommand: set, show, stall, drop, reset, roam, down, up"},
        {"fly", false, "unknown link subcommand 'fly'; the subcommands are set, show"},
        {"show all", false, "link show takes no argument"},
        {"drop now", false, "link drop takes no argument"},
        {"drop", false, "no connection is up to drop"},
        {"reset", false, "no connection is up to reset"},
        {"stall", false, "link stall takes one time of 1 to 600000 ms"},
        {"stall 0", false, "link stall takes one time of 1 to 600000 ms"},
        {"stall 600001", false, "link stall takes one time of 1 to 600000 ms"},
        {"stall 5 5", false, "link stall takes one time"},
        {"roam -3", false, "link roam takes one time of 1 to 600000 ms"},
        {"stall 1.5s", true, "stalled for 1500 ms"},
        {"roam 3000", true, "out of coverage for 3000 ms"},
        {"down", true, "out of coverage until link up"},
        {"show", true, "off; not connected; out of coverage until link up; stalled for"},
        {"up", true, "in coverage"},
        {"show", true, "off; not connected; in coverage; stalled for"},
    };
    linktest::RecordingSink sink;
    CVelkSocketKeyDisp link(&sink, linktest::SettingsFor("127.25.255.253"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const LinkCommandResult result = RunLinkCommand(link, c.arguments);
        EXPECT_EQ(result.ok, c.ok) << result.text;
        if (c.ok && std::string(c.arguments).find("show") == std::string::npos) {
            EXPECT_EQ(result.text, c.text);
        } else {
            EXPECT_EQ(result.text.find(c.text), 0u) << result.text;
        }
    }
}

TEST(LinkCommand, ARoamShowsWhatIsLeftOfIt) {
    linktest::RecordingSink sink;
    CVelkSocketKeyDisp link(&sink, linktest::SettingsFor("127.25.255.253"));
    ASSERT_TRUE(RunLinkCommand(link, "roam 60000").ok);
    const std::string shown = RunLinkCommand(link, "show").text;
    EXPECT_EQ(shown.find("off; not connected; out of coverage for 60000 ms more"), 0u) << shown;
    EXPECT_FALSE(link.InCoverage());
}

}  // namespace
