// What the program says of its link (status lines, trace) and what it records (capture), from a
// real link against a fake gateway on loopback (127.30.2.0/24).

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "app/LinkReport.h"
#include "capture/CaptureReader.h"
#include "link/CVelkSocketKeyDisp.h"
#include "link/LinkTestSupport.h"
#include "link/RecordingSink.h"
#include "link/WireFormat.h"
#include "support/FakeGateway.h"

namespace {

using testsupport::Bytes;
using testsupport::FakeGateway;

std::vector<std::string> Lines(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::vector<std::string> lines;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, file) != nullptr) {
        std::string line = buffer;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        lines.push_back(line);
    }
    return lines;
}

// One connection that the gateway ends, then the supervisor's pause: as status lines, as a
// trace, and in a capture.
class LinkReportTest : public ::testing::Test {
  protected:
    void SetUp() override { m_out = std::tmpfile(); }
    void TearDown() override { std::fclose(m_out); }

    // Runs one connection in which the gateway draws a line and then closes.
    void RunOneConnection(LinkReport& report, const std::string& address) {
        FakeGateway gateway(address);
        ASSERT_TRUE(gateway.IsListening());
        linktest::RecordingSink sink;
        LinkSettings settings = linktest::SettingsFor(address);
        settings.observer = &report;
        CVelkSocketKeyDisp link(&sink, settings);
        linktest::Worker worker([&] { link.Run(); });
        ASSERT_TRUE(gateway.Accept());
        ASSERT_FALSE(gateway.ReadFrame().empty());
        ASSERT_TRUE(gateway.Write(testsupport::DisplayLinesFrame(16, Bytes(256, 0x1F))));
        ASSERT_TRUE(sink.WaitFor(linktest::SinkCall::Op::DisplayData, 1));
        link.SendKey(0x0020);
        ASSERT_EQ(gateway.ReadFrame().size(), 18u);
        gateway.CloseConnection();
        ASSERT_TRUE(worker.WaitDone());
        link.ReportPause(3000);
        report.Flush();
    }

    std::FILE* m_out = nullptr;
};

TEST_F(LinkReportTest, StatusLinesSayEachChangeOfStateOnce) {
    {
        LinkReport report("quibb-mini", false, m_out);
        RunOneConnection(report, "127.30.2.1");
    }
    const std::vector<std::string> expected = {
        "quibb-mini: connecting to 127.30.2.1:2502",
        "quibb-mini: connected to 127.30.2.1:2502",
        "quibb-mini: connection to 127.30.2.1:2502 lost (closed by the gateway); next attempt in "
        "3050 ms",
    };
    EXPECT_EQ(Lines(m_out), expected);
}

TEST_F(LinkReportTest, TraceHasEveryFrameAndEvent) {
    {
        LinkReport report("quibb-mini", true, m_out);
        RunOneConnection(report, "127.30.2.2");
    }
    const std::vector<std::string> lines = Lines(m_out);
    // Each line: the time since start, then what happened.
    const std::vector<std::string> expected = {
        "link: attempt to 127.30.2.2:2502",
        "link: connected to 127.30.2.2:2502 from 127.0.0.1:",
        "hs>gw",
        "gw>hs d/f DisplayLines seq=0 value=16 len=270 line=16 pixels=128",
        "hs>gw",
        "link: closed by the gateway; the link ends in 50 ms",
        "link: next attempt in 3000 ms",
    };
    ASSERT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        ASSERT_GT(lines[i].size(), 12u);
        EXPECT_EQ(lines[i][11], ' ');
        EXPECT_EQ(lines[i].compare(12, expected[i].size(), expected[i]), 0);
    }
}

// The capture holds the conversation as the wire carried it, and the connection's end.
TEST_F(LinkReportTest, CaptureHoldsTheConversation) {
    const std::string path = testing::TempDir() + "quibb_link_report.pcapng";
    {
        LinkReport report("quibb-mini", false, m_out);
        std::string error;
        ASSERT_TRUE(report.OpenCapture(path, error)) << error;
        RunOneConnection(report, "127.30.2.3");
    }
    std::ifstream file(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                     std::istreambuf_iterator<char>());
    capture::CaptureContents contents;
    ASSERT_EQ(capture::ReadCapture(bytes.data(), bytes.size(), contents),
              capture::ReadResult::Read);
    EXPECT_FALSE(contents.truncated);
    std::vector<std::pair<capture::CaptureEvent::Kind, std::size_t>> seen;
    for (const capture::CaptureEvent& event : contents.events) {
        seen.emplace_back(event.kind, event.bytes.size());
    }
    using Kind = capture::CaptureEvent::Kind;
    const std::vector<std::pair<Kind, std::size_t>> expected = {
        {Kind::Connected, 0}, {Kind::Frame, 44}, {Kind::Frame, 270},
        {Kind::Frame, 18},    {Kind::Closed, 0}, {Kind::Closed, 0}};
    EXPECT_EQ(seen, expected);
    std::string error;
    LinkReport report("quibb-mini", false, m_out);
    EXPECT_FALSE(report.OpenCapture(testing::TempDir(), error));
    EXPECT_NE(error.find(testing::TempDir()), std::string::npos) << error;
}

}  // namespace
