// The link with a capture whose file is stalled, as on a slow or hung disk (127.25.4.x). A sent
// frame reaches the link's observer while the sender holds the link's locks; the capture must
// take its blocks without waiting for the file.

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "capture/Capture.h"
#include "capture/CaptureReader.h"
#include "capture/StallingCaptureFile.h"
#include "link/CVelkSocketKeyDisp.h"
#include "link/LinkTestSupport.h"
#include "link/RecordingSink.h"
#include "platform/CaptureFile.h"
#include "support/FakeGateway.h"

namespace {

using Kind = capture::CaptureEvent::Kind;
using testsupport::Bytes;

// Records the link into a capture writer, as the program's capture does: each frame whole.
class CapturingObserver final : public ILinkObserver {
  public:
    explicit CapturingObserver(capture::CaptureWriter& writer) : m_writer(writer) {}

    void OnLinkEvent(const LinkEventInfo& info) override {
        if (info.event == LinkEvent::Connected) {
            m_writer.SetEndpoints({info.localAddress, info.localPort},
                                  {info.peerAddress, info.peerPort});
            m_writer.OnConnected(platform::WallClockUs());
        }
    }
    void OnLinkFrame(bool sent, const uint8_t* head, std::size_t headSize, const uint8_t* body,
                     std::size_t bodySize) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_bytes.assign(head, head + headSize);
        m_bytes.insert(m_bytes.end(), body, body + bodySize);
        m_writer.OnBytes(sent ? capture::Direction::Sent : capture::Direction::Received,
                         m_bytes.data(), m_bytes.size(), platform::WallClockUs());
    }

    void OnLinkRefused(const uint8_t* bytes, std::size_t size) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_writer.OnBytes(capture::Direction::Received, bytes, size, platform::WallClockUs());
    }

  private:
    capture::CaptureWriter& m_writer;
    std::mutex m_lock;
    std::vector<uint8_t> m_bytes;
};

// The link to the gateway recorded into file as the program records it; the worker runs it for
// as long as this lives, and the capture's end writes out what waited.
struct CapturedLink {
    CapturedLink(testsupport::FakeGateway& gateway, capturetest::StallingCaptureFile& file)
        : sink(file), link(&events, Settings(gateway, observer)) {}

    static LinkSettings Settings(testsupport::FakeGateway& gateway, CapturingObserver& observer) {
        LinkSettings settings = linktest::SettingsFor(gateway.AddressText());
        settings.observer = &observer;
        return settings;
    }

    capture::CaptureFileSink sink;
    capture::CaptureWriter writer{sink, 0, 0, 0, 0};
    CapturingObserver observer{writer};
    linktest::RecordingSink events;
    CVelkSocketKeyDisp link;
    linktest::Worker worker{[this] { link.Run(); }};
    const linktest::StopAtExit stopAtExit{link};
};

TEST(LinkCapture, AStalledCaptureFileHoldsUpNoKeySend) {
    testsupport::FakeGateway gateway("127.25.4.1");
    ASSERT_TRUE(gateway.IsListening());
    capturetest::StallingCaptureFile file;
    {
        CapturedLink captured(gateway, file);
        ASSERT_TRUE(gateway.Accept());
        ASSERT_FALSE(gateway.ReadFrame().empty());

        file.Hold();
        {
            linktest::Worker send([&] { captured.link.SendKey(0x0020); });
            // Generous: only a send that waits for the file takes this long.
            EXPECT_TRUE(send.WaitDone(3000)) << "the key send waited for the capture file";
            EXPECT_EQ(gateway.ReadFrame().size(), 18u) << "the key reached the gateway";
            EXPECT_TRUE(file.WaitUntilStalled()) << "the capture's write was held meanwhile";
            file.Release();
        }
        gateway.CloseConnection();
        ASSERT_TRUE(captured.worker.WaitDone());
    }
    // The sink's end wrote out what had waited: the key is in the file.
    const std::vector<uint8_t> bytes = file.Bytes();
    capture::CaptureContents contents;
    ASSERT_EQ(capture::ReadCapture(bytes.data(), bytes.size(), contents),
              capture::ReadResult::Read);
    EXPECT_FALSE(contents.truncated);
    std::vector<std::size_t> sent;
    for (const capture::CaptureEvent& event : contents.events) {
        if (event.kind == Kind::Frame && event.direction == capture::Direction::Sent) {
            sent.push_back(event.bytes.size());
        }
    }
    EXPECT_EQ(sent, (std::vector<std::size_t>{44, 18})) << "the ConnectRequest and the key";
}

// A length word the handset refuses is on the wire, so it is in the capture too, with what came
// with it; the frame before it is whole.
TEST(LinkCapture, ARefusedLengthWordIsCapturedAsItCame) {
    testsupport::FakeGateway gateway("127.25.4.2");
    ASSERT_TRUE(gateway.IsListening());
    capturetest::StallingCaptureFile file;
    const Bytes volume = testsupport::GatewayFrame('a', 'v', 5, 16);
    const Bytes refused = testsupport::RawFrame(600, Bytes(20, 0x5A));
    {
        CapturedLink captured(gateway, file);
        ASSERT_TRUE(gateway.Accept());
        ASSERT_FALSE(gateway.ReadFrame().empty());
        ASSERT_TRUE(gateway.Write(volume));
        ASSERT_TRUE(captured.events.WaitFor(linktest::SinkCall::Op::Volume, 1));
        ASSERT_TRUE(gateway.Write(refused));
        ASSERT_TRUE(captured.worker.WaitDone());
    }
    const std::vector<uint8_t> bytes = file.Bytes();
    capture::CaptureContents contents;
    ASSERT_EQ(capture::ReadCapture(bytes.data(), bytes.size(), contents),
              capture::ReadResult::Read);
    std::vector<Bytes> fromGateway;
    bool sawRefused = false;
    for (const capture::CaptureEvent& event : contents.events) {
        if (event.direction != capture::Direction::Received) {
            continue;
        }
        if (event.kind == Kind::Frame) {
            fromGateway.push_back(event.bytes);
        } else if (event.kind == Kind::Refused) {
            sawRefused = true;
            EXPECT_EQ(Bytes(event.bytes.begin(), event.bytes.begin() + 2),
                      Bytes(refused.begin(), refused.begin() + 2));
        }
    }
    EXPECT_EQ(fromGateway, (std::vector<Bytes>{volume}));
    EXPECT_TRUE(sawRefused) << "the refused length word is in the capture";
}

}  // namespace
