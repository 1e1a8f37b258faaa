// The record command of the control channel: its words, its refusals, and a start and stop that
// leave a finished file.

#include "app/RecordCommand.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

namespace {

class RecordCommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_dir = std::filesystem::path(::testing::TempDir()) /
                ("record-command-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::filesystem::path m_dir;
    // Outlives the recorder, which writes its lines there.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> m_messages{std::tmpfile(), &std::fclose};
    record::Recorder m_recorder{"quibb-mini", {{1, 44100, 2}}, {}, nullptr, m_messages.get()};
};

TEST_F(RecordCommandTest, RefusesWhatItCannotUse) {
    struct Case {
        const char* arguments;
        const char* says;
    };
    const Case cases[] = {
        {"", "record takes start"},
        {"begin x.mkv", "record takes start"},
        {"start", "needs a file name"},
        {"start scale=0 x.mkv", "scale is a whole number from 1 to 16"},
        {"start scale=17 x.mkv", "scale is a whole number from 1 to 16"},
        {"start scale=1.5 x.mkv", "scale is a whole number from 1 to 16"},
        {"start limit=0 x.mkv", "limit is a number of seconds above 0"},
        {"start limit=nan x.mkv", "limit is a number of seconds above 0"},
        {"stop now", "takes nothing more"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        const RecordCommandResult result = RunRecordCommand(m_recorder, c.arguments, {});
        EXPECT_FALSE(result.ok);
        EXPECT_NE(result.text.find(c.says), std::string::npos) << result.text;
    }
    EXPECT_FALSE(m_recorder.IsRecording());
    // The recorder's own refusal comes back as it is.
    const RecordCommandResult unknown =
        RunRecordCommand(m_recorder, "start " + (m_dir / "x.avi").string(), {});
    EXPECT_FALSE(unknown.ok);
    EXPECT_FALSE(m_recorder.IsRecording());
}

TEST_F(RecordCommandTest, StartsShowsAndStopsARecording) {
    // A name with a space: the file is the rest of the text.
    const std::filesystem::path file = m_dir / "a recording.mkv";
    EXPECT_EQ(RunRecordCommand(m_recorder, "show", {}).text, "not recording");
    const RecordCommandResult started =
        RunRecordCommand(m_recorder, "start scale=2 limit=30 " + file.string(), {});
    ASSERT_TRUE(started.ok) << started.text;
    EXPECT_EQ(RunRecordCommand(m_recorder, "show", {}).text, "recording");
    const RecordCommandResult again = RunRecordCommand(m_recorder, "start " + file.string(), {});
    EXPECT_FALSE(again.ok) << "a second recording while one runs";
    EXPECT_EQ(RunRecordCommand(m_recorder, "stop", {}).text, "stopped");
    m_recorder.WaitFinished();
    EXPECT_EQ(RunRecordCommand(m_recorder, "stop", {}).text, "no recording was running");
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_GT(std::filesystem::file_size(file), 0u);
}

}  // namespace
