// The ready file: when it appears, what it holds after each link event, that it is always whole,
// that every call reaches the observer behind it, and that it goes at the end.

#include "app/ReadyFile.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/Socket.h"

namespace {

class CountingObserver final : public ILinkObserver {
  public:
    void OnLinkEvent(const LinkEventInfo& info) override { events.push_back(info.event); }
    void OnLinkFrame(bool, const uint8_t*, std::size_t headSize, const uint8_t*,
                     std::size_t bodySize) override {
        frameBytes += headSize + bodySize;
    }
    std::vector<LinkEvent> events;
    std::size_t frameBytes = 0;
};

std::string Contents(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

LinkEventInfo Event(LinkEvent event, uint32_t address = platform::IPv4Address(127, 0, 3, 1),
                    uint16_t port = 2502) {
    LinkEventInfo info;
    info.event = event;
    info.peerAddress = address;
    info.peerPort = port;
    return info;
}

class ReadyFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_dir = ::testing::TempDir() + "ready_file_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        m_path = m_dir + "/ready.json";
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    const ReadyFile::Identity m_identity{4242, "0.1.0", "/run/h1/7562DE6C"};
    std::string m_dir;
    std::string m_path;
};

TEST_F(ReadyFileTest, RecordFollowsTheConnectionsState) {
    const std::string kAddress = "\"gateway_address\":\"127.0.3.1\",\"gateway_port\":2502";
    struct Step {
        LinkEventInfo event;
        const char* state;  // in the file after the event; null: no file yet
        int writes;
    };
    const Step steps[] = {
        {Event(LinkEvent::Pause), nullptr, 0},
        {Event(LinkEvent::Attempt), "connecting", 1},
        {Event(LinkEvent::Refused), "connecting", 1},
        {Event(LinkEvent::Refused), "connecting", 1},
        {Event(LinkEvent::Connected), "connected", 2},
        {Event(LinkEvent::ClosedByPeer), "disconnected", 3},
        {Event(LinkEvent::Pause), "disconnected", 3},
        {Event(LinkEvent::Attempt), "connecting", 4},
        {Event(LinkEvent::Connected), "connected", 5},
        {Event(LinkEvent::Stopped), "disconnected", 6},
    };
    CountingObserver next;
    {
        ReadyFile ready(m_path, m_identity, &next);
        int index = 0;
        for (const Step& step : steps) {
            SCOPED_TRACE("step " + std::to_string(index++));
            ready.OnLinkEvent(step.event);
            EXPECT_EQ(ready.Writes(), step.writes);
            if (step.state == nullptr) {
                EXPECT_FALSE(std::filesystem::exists(m_path));
                continue;
            }
            const std::string text = Contents(m_path);
            EXPECT_EQ(text, ReadyFile::Record(m_identity, step.state,
                                              platform::IPv4Address(127, 0, 3, 1), 2502));
            EXPECT_NE(text.find(std::string("\"state\":\"") + step.state + "\""),
                      std::string::npos);
            EXPECT_NE(text.find(kAddress), std::string::npos) << text;
            EXPECT_FALSE(std::filesystem::exists(m_path + ".tmp"));
        }
        const uint8_t frame[4] = {4, 0, 1, 2};
        ready.OnLinkFrame(true, frame, 2, frame + 2, 2);
        EXPECT_EQ(next.events.size(), std::size(steps)) << "every event reaches the next";
        EXPECT_EQ(next.frameBytes, 4u);
    }
    EXPECT_FALSE(std::filesystem::exists(m_path)) << "removed at the end";
}

TEST_F(ReadyFileTest, AnotherGatewayIsANewRecord) {
    ReadyFile ready(m_path, m_identity, nullptr);
    ready.OnLinkEvent(Event(LinkEvent::Attempt));
    ready.OnLinkEvent(Event(LinkEvent::Attempt, platform::IPv4Address(127, 0, 3, 2), 4000));
    EXPECT_EQ(ready.Writes(), 2);
    EXPECT_NE(Contents(m_path).find("\"gateway_address\":\"127.0.3.2\",\"gateway_port\":4000"),
              std::string::npos);
}

TEST_F(ReadyFileTest, RecordIsOneLineOfJsonWithItsStringsEscaped) {
    const ReadyFile::Identity odd{7, "1.0", "/run/a \"b\"\\c\nd"};
    EXPECT_EQ(ReadyFile::Record(odd, "connected", platform::IPv4Address(10, 1, 2, 3), 2502),
              "{\"pid\":7,\"version\":\"1.0\",\"control_dir\":\"/run/a \\\"b\\\"\\\\c\\u000ad\","
              "\"gateway_address\":\"10.1.2.3\",\"gateway_port\":2502,\"state\":\"connected\","
              "\"keys_open\":false}\n");
}

TEST_F(ReadyFileTest, KeysOpenOnceAConnectionsDisplayDataCameAndCloseWithIt) {
    ReadyFile ready(m_path, m_identity, nullptr);
    const auto keysOpen = [&] {
        return Contents(m_path).find("\"keys_open\":true") != std::string::npos;
    };
    ready.OnKeysOpen();  // no connection yet: nothing to say
    EXPECT_EQ(ready.Writes(), 0);
    ready.OnLinkEvent(Event(LinkEvent::Attempt));
    ready.OnLinkEvent(Event(LinkEvent::Connected));
    EXPECT_FALSE(keysOpen());
    ready.OnKeysOpen();
    EXPECT_TRUE(keysOpen());
    EXPECT_NE(Contents(m_path).find("\"state\":\"connected\""), std::string::npos);
    const int writes = ready.Writes();
    ready.OnKeysOpen();  // once a connection
    EXPECT_EQ(ready.Writes(), writes);
    ready.OnLinkEvent(Event(LinkEvent::ClosedByPeer));
    EXPECT_FALSE(keysOpen());
    ready.OnLinkEvent(Event(LinkEvent::Attempt));
    ready.OnLinkEvent(Event(LinkEvent::Connected));
    EXPECT_FALSE(keysOpen()) << "a new connection waits for its own display data";
    ready.OnKeysOpen();
    EXPECT_TRUE(keysOpen());
}

TEST_F(ReadyFileTest, UnwritablePlaceIsRefusedAtTheStartAndNothingIsLeft) {
    std::string error;
    EXPECT_TRUE(ReadyFile(m_path, m_identity, nullptr).CheckWritable(error)) << error;
    EXPECT_TRUE(std::filesystem::is_empty(m_dir));

    const std::string missing = m_dir + "/no such dir/ready.json";
    EXPECT_FALSE(ReadyFile(missing, m_identity, nullptr).CheckWritable(error));
    EXPECT_NE(error.find("cannot write the ready file \"" + missing + "\""), std::string::npos)
        << error;
    // A file never written is not removed either: what stands there is somebody else's.
    std::ofstream(m_path) << "theirs";
    { ReadyFile unused(m_path, m_identity, nullptr); }
    EXPECT_EQ(Contents(m_path), "theirs");
}

}  // namespace
