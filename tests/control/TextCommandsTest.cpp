// The text commands' table: dispatch by the first word, the answers' form and bound, and what
// it refuses before any handler runs.

#include "control/TextCommands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ControlDatagram.h"

namespace {

using control::TextAnswer;
using control::TextCommandTable;

TEST(TextCommands, DispatchByTheFirstWordAndAnswerInOneForm) {
    TextCommandTable table;
    std::vector<std::string> heard;
    ASSERT_TRUE(table.Register("link", [&](std::string_view arguments) {
        heard.emplace_back(arguments);
        if (arguments == "bad") {
            return TextAnswer{false, "bad is bad"};
        }
        return TextAnswer{true, arguments == "quiet" ? "" : "did " + std::string(arguments)};
    }));
    ASSERT_TRUE(table.Register("record", [](std::string_view) { return TextAnswer{}; }));
    struct Case {
        const char* command;
        const char* answer;
    };
    const Case cases[] = {
        {"link set delay=80ms", "ok did set delay=80ms"},
        {"  link \t show", "ok did show"},
        {"link quiet", "ok"},
        {"link", "ok did "},
        {"link bad", "error: bad is bad"},
        {"record start x.pcapng", "ok"},
        {"linkage", "error: unknown command 'linkage'; the commands are link, record"},
        {"", "error: an empty command"},
        {"   ", "error: an empty command"},
        {"link a\nb", "error: a command is one line of UTF-8 text"},
        {"link \xff", "error: a command is one line of UTF-8 text"},
        {"link \xc3", "error: a command is one line of UTF-8 text"},
        {"link \xc3\xa9t\xc3\xa9", "ok did \xc3\xa9t\xc3\xa9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(table.Run(c.command), c.answer);
    }
    EXPECT_EQ(table.Run(std::string("link \0x", 7)), "error: a command is one line of UTF-8 text");
    EXPECT_EQ(heard, (std::vector<std::string>{"set delay=80ms", "show", "quiet", "", "bad",
                                               "\xc3\xa9t\xc3\xa9"}));
}

TEST(TextCommands, AWordIsTakenOnceAndMustBeOneWord) {
    TextCommandTable table;
    const auto handler = [](std::string_view) { return TextAnswer{}; };
    EXPECT_TRUE(table.Register("link", handler));
    EXPECT_FALSE(table.Register("link", handler));
    EXPECT_FALSE(table.Register("", handler));
    EXPECT_FALSE(table.Register("two words", handler));
    EXPECT_FALSE(table.Register("none", nullptr));
}

TEST(TextCommands, AnswersStayOneLineWithinTheChannelsBound) {
    TextCommandTable table;
    table.Register("long", [](std::string_view) {
        // Characters of two bytes, one of which the cut falls into.
        std::string text = "x";
        for (int i = 0; i < 1500; ++i) {
            text += "\xc3\xa9";
        }
        return TextAnswer{true, text};
    });
    table.Register("lines", [](std::string_view) { return TextAnswer{false, "one\ntwo\r"}; });
    const std::string answer = table.Run("long");
    EXPECT_LE(answer.size(), platform::kMaxTextBytes);
    EXPECT_EQ(answer.substr(answer.size() - 3), "...");
    EXPECT_EQ(answer[answer.size() - 4], '\xa9') << "a character was cut in two";
    EXPECT_EQ(table.Run("lines"), "error: one two ");
}

}  // namespace
