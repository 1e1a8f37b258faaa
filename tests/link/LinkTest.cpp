// The gateway link against a real peer on loopback.

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "link/CVelkSocketKeyDisp.h"
#include "link/LinkTestSupport.h"
#include "link/RecordingSink.h"
#include "link/WireFormat.h"
#include "platform/Socket.h"
#include "support/FakeGateway.h"

namespace {

using linktest::MsSince;
using linktest::RecordingSink;
using linktest::SinkCall;
using linktest::Worker;
using testsupport::Bytes;
using testsupport::FakeGateway;
using testsupport::FrameU16;
using Op = SinkCall::Op;

template <std::size_t N>
Bytes ToBytes(const std::array<uint8_t, N>& frame) {
    return Bytes(frame.begin(), frame.end());
}

// A link and its worker against a fake gateway; the test plays the gateway.
class LinkTest : public ::testing::Test {
  protected:
    void Start(const std::string& address, LinkSettings settings) {
        m_gateway = std::make_unique<FakeGateway>(address);
        ASSERT_TRUE(m_gateway->IsListening());
        m_link = std::make_unique<CVelkSocketKeyDisp>(&m_sink, settings);
    }
    void Start(const std::string& address) { Start(address, linktest::SettingsFor(address)); }

    // Starts one Run and takes its connection with the ConnectRequest.
    void Connect() {
        m_runStarted = linktest::Clock::now();
        m_worker = std::make_unique<Worker>([this] { m_link->Run(); });
        ASSERT_TRUE(m_gateway->Accept());
        ASSERT_EQ(m_gateway->ReadFrame(), ToBytes(wire::ConnectRequest()));
    }

    void TearDown() override {
        if (m_link) {
            m_link->Stop();
            m_link->Close();
        }
        m_worker.reset();
    }

    RecordingSink m_sink;
    std::unique_ptr<FakeGateway> m_gateway;
    std::unique_ptr<CVelkSocketKeyDisp> m_link;
    std::unique_ptr<Worker> m_worker;
    linktest::Clock::time_point m_runStarted;
};

TEST_F(LinkTest, ConnectsToFirstGatewayOfTheList) {
    LinkSettings settings = linktest::SettingsFor("127.25.2.1,127.25.2.99");
    Start("127.25.2.1", settings);
    Connect();
    EXPECT_EQ(m_link->GatewayAddress(), m_gateway->Address());
}

// Which address the configured text gives; kNoAddress where the default takes over.
TEST(LinkGatewayAddress, ReadFromConfiguration) {
    struct Case {
        const char* name;
        std::string contents;
        uint32_t expected;
    };
    using platform::IPv4Address;
    const std::string pad49 = "127.25.2.2," + std::string(49 - 11, 'x');
    const std::string pad50 = "127.25.2.2," + std::string(50 - 11, 'x');
    const Case cases[] = {
        {"single", "FoundQuibbBoxes=10.0.0.7\n", IPv4Address(10, 0, 0, 7)},
        {"list", "FoundQuibbBoxes=10.0.0.7,10.0.0.8\n", IPv4Address(10, 0, 0, 7)},
        {"empty second item", "FoundQuibbBoxes=10.0.0.7,\n", IPv4Address(10, 0, 0, 7)},
        {"carriage return", "FoundQuibbBoxes=10.0.0.7\r\n", IPv4Address(10, 0, 0, 7)},
        {"among other lines", "Other=1.1.1.1\nFoundQuibbBoxes=10.0.0.9", IPv4Address(10, 0, 0, 9)},
        {"49 characters", "FoundQuibbBoxes=" + pad49 + "\n", IPv4Address(127, 25, 2, 2)},
        {"50 characters", "FoundQuibbBoxes=" + pad50 + "\n", platform::kNoAddress},
        {"not an address", "FoundQuibbBoxes=gateway.local,10.0.0.7\n", platform::kNoAddress},
        {"empty first item", "FoundQuibbBoxes=,10.0.0.7\n", platform::kNoAddress},
        {"broadcast", "FoundQuibbBoxes=255.255.255.255\n", platform::kNoAddress},
        {"value missing", "FoundQuibbBoxe=10.0.0.7\n", platform::kNoAddress},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingSink sink;
        LinkSettings settings;
        settings.configFile = linktest::WriteConfig(c.contents);
        CVelkSocketKeyDisp link(&sink, settings);
        EXPECT_EQ(link.ReadGatewayAddress(), c.expected);
    }
    RecordingSink sink;
    LinkSettings settings;
    settings.configFile = testing::TempDir() + "quibb_link_no_such_file.conf";
    CVelkSocketKeyDisp link(&sink, settings);
    EXPECT_EQ(link.ReadGatewayAddress(), platform::kNoAddress);
}

TEST(LinkGatewayAddress, DefaultWhenTheListGivesNone) {
    struct Case {
        const char* name;
        const char* address;
        std::string contents;
    };
    const Case cases[] = {
        {"missing", "127.25.2.3", "Other=1\n"},
        {"too long", "127.25.2.4", "FoundQuibbBoxes=127.25.2.90," + std::string(40, 'x') + "\n"},
        {"unparsable", "127.25.2.5", "FoundQuibbBoxes=127.25.2.x\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGateway gateway(c.address);
        ASSERT_TRUE(gateway.IsListening());
        RecordingSink sink;
        LinkSettings settings = linktest::SettingsFor(c.address);
        settings.configFile = linktest::WriteConfig(c.contents);
        settings.defaultGateway = c.address;
        CVelkSocketKeyDisp link(&sink, settings);
        Worker worker([&] { link.Run(); });
        ASSERT_TRUE(gateway.Accept());
        EXPECT_EQ(gateway.ReadFrame(), ToBytes(wire::ConnectRequest()));
        link.Stop();
        link.Close();
        EXPECT_TRUE(worker.WaitDone());
    }
}

TEST_F(LinkTest, GatewayClosingAtOnceEndsRunAfterThePause) {
    Start("127.25.2.6", linktest::SettingsFor("127.25.2.6", kLinkEndPauseMs));
    Connect();
    m_gateway->CloseConnection();
    ASSERT_TRUE(m_sink.WaitFor(Op::LinkClosed, 1));
    const auto closedAt = linktest::Clock::now();
    ASSERT_TRUE(m_worker->WaitDone());
    const auto pauseMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(m_worker->EndedAt() - closedAt);
    EXPECT_GE(pauseMs.count(), kLinkEndPauseMs - 20);
    EXPECT_EQ(m_sink.Calls(), (std::vector<SinkCall>{{Op::LinkClosed, 0, {}, 0}}));
}

TEST_F(LinkTest, CloseRequestClosesTheSocketAndDropsFramesReadAhead) {
    Start("127.25.2.7");
    Connect();
    ASSERT_TRUE(m_gateway->Write(testsupport::Concat(
        {testsupport::GatewayFrame('r', 0, 0, 10), testsupport::DisplayLinesFrame(1, Bytes(4))})));
    EXPECT_TRUE(m_gateway->WaitForEnd());
    ASSERT_TRUE(m_worker->WaitDone());
    EXPECT_EQ(m_sink.Calls(), (std::vector<SinkCall>{{Op::LinkClosed, 0, {}, 0}}));
}

TEST_F(LinkTest, LengthWordArrivingByteByByte) {
    Start("127.25.2.8");
    Connect();
    const Bytes frame = testsupport::DisplayLinesFrame(9, {0xF8, 0x00, 0x07, 0xE0});
    for (uint8_t byte : frame) {
        ASSERT_TRUE(m_gateway->Write(&byte, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(m_sink.WaitFor(Op::DisplayData, 1));
    EXPECT_EQ(m_sink.Calls(),
              (std::vector<SinkCall>{{Op::DisplayData, 9, {0xF8, 0x00, 0x07, 0xE0}, 4}}));
}

TEST_F(LinkTest, RefusedLengthWordEndsConnectionAndNextRunClosesTheSocket) {
    Start("127.25.2.9");
    Connect();
    ASSERT_TRUE(m_gateway->Write(testsupport::Concat(
        {testsupport::RawFrame(600, Bytes(598)), testsupport::GatewayFrame('a', 'v', 5, 12)})));
    ASSERT_TRUE(m_worker->WaitDone());
    EXPECT_EQ(m_sink.Calls(), (std::vector<SinkCall>{{Op::LinkClosed, 0, {}, 0}}));
    // The socket stays open until the next Run replaces it.
    EXPECT_TRUE(m_gateway->StaysQuiet(100));
    m_worker = std::make_unique<Worker>([this] { m_link->Run(); });
    EXPECT_TRUE(m_gateway->WaitForEnd());
    ASSERT_TRUE(m_gateway->Accept());
    EXPECT_EQ(m_gateway->ReadFrame(), ToBytes(wire::ConnectRequest()));
}

TEST_F(LinkTest, SendersWriteNothingBeforeTheFirstConnection) {
    Start("127.25.2.10");
    const uint8_t pcm[4] = {1, 2, 3, 4};
    m_link->SendKey(0x0008);
    m_link->SendStatus();
    m_link->SendProbeReply();
    m_link->SendConnectRequest();
    m_link->SendAudio(pcm, 4, 2);
    Connect();
    EXPECT_TRUE(m_gateway->StaysQuiet(100));
}

TEST_F(LinkTest, SequenceNumbersOverTheWire) {
    Start("127.25.2.11");
    Connect();
    m_link->SendKey(0x0008);
    Bytes frame = m_gateway->ReadFrame();
    EXPECT_EQ(frame.size(), 18u);
    EXPECT_EQ(FrameU16(frame, 2), 2);
    EXPECT_EQ(FrameU16(frame, 10), 0x0008);

    ASSERT_TRUE(m_gateway->Write(testsupport::GatewayFrame('e', 0, 0, 10)));
    frame = m_gateway->ReadFrame();
    EXPECT_EQ(frame.size(), 42u);
    EXPECT_EQ(FrameU16(frame, 2), 4);

    ASSERT_TRUE(m_gateway->Write(testsupport::GatewayFrame('u', 0, 0, 10)));
    EXPECT_EQ(m_gateway->ReadFrame(), ToBytes(wire::BuildProbeReply()));

    m_link->SendKey(0);
    frame = m_gateway->ReadFrame();
    EXPECT_EQ(FrameU16(frame, 2), 7);
    EXPECT_EQ(FrameU16(frame, 10), 0);

    // A ConnectNotice with another sub-kind changes nothing; with sub-kind 0 it restarts at 1.
    ASSERT_TRUE(m_gateway->Write(testsupport::Concat(
        {testsupport::GatewayFrame('c', 1, 0, 10), testsupport::GatewayFrame('e', 0, 0, 10)})));
    EXPECT_EQ(FrameU16(m_gateway->ReadFrame(), 2), 9);
    ASSERT_TRUE(m_gateway->Write(testsupport::Concat(
        {testsupport::GatewayFrame('c', 0, 0, 10), testsupport::GatewayFrame('e', 0, 0, 10)})));
    EXPECT_EQ(FrameU16(m_gateway->ReadFrame(), 2), 2);

    const uint8_t pcm[512] = {};
    m_link->SendAudio(pcm, 512, 3);
    frame = m_gateway->ReadFrame();
    ASSERT_EQ(frame.size(), 530u);
    EXPECT_EQ(FrameU16(frame, 2), 4);
    EXPECT_EQ(FrameU16(frame, 10), 3);
}

TEST_F(LinkTest, StatusReportCarriesAudioFlagsAndPlaybackLevel) {
    Start("127.25.2.12");
    Connect();
    m_link->SetAudioFlags(1);
    m_link->SetPlaybackLevel(-3);
    m_link->SendStatus();
    const Bytes frame = m_gateway->ReadFrame();
    ASSERT_EQ(frame.size(), 42u);
    EXPECT_EQ(FrameU16(frame, 22), 0x005F);
    EXPECT_EQ(FrameU16(frame, 28), 0xFFFD);
    wire::StatusRecord expected = m_link->StatusRecordCopy();
    EXPECT_EQ(Bytes(frame.begin() + 2, frame.end()),
              Bytes(expected.Bytes().begin(), expected.Bytes().end()));
}

// Stop then Close while Run attempts: Run returns without OnLinkClosed and without the pause,
// both against a refused address and against a gateway that never answers.
TEST(LinkStop, DuringAttemptsReturnsAtOnce) {
    struct Case {
        const char* name;
        const char* address;
        bool answerless;
    };
    const Case cases[] = {{"refused", "127.25.2.13", false},
                          {"never answering", "127.25.2.14", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<FakeGateway> gateway;
        if (c.answerless) {
            gateway = std::make_unique<FakeGateway>(c.address, 0);
            ASSERT_TRUE(gateway->FillAcceptQueue());
        }
        RecordingSink sink;
        LinkSettings settings = linktest::SettingsFor(c.address, 60000);
        settings.refusedAttemptPauseMs = 60000;
        CVelkSocketKeyDisp link(&sink, settings);
        Worker worker([&] { link.Run(); });
        EXPECT_FALSE(worker.WaitDone(200));
        link.Stop();
        link.Close();
        EXPECT_TRUE(worker.WaitDone(2000));
        EXPECT_TRUE(sink.Calls().empty());
    }
}

TEST_F(LinkTest, StopAndCloseWhileReceivingEndsTheConnection) {
    Start("127.25.2.15");
    Connect();
    m_link->Stop();
    m_link->Close();
    ASSERT_TRUE(m_worker->WaitDone());
    EXPECT_EQ(m_sink.Calls(), (std::vector<SinkCall>{{Op::LinkClosed, 0, {}, 0}}));
    EXPECT_TRUE(m_gateway->WaitForEnd());
}

// Keys and audio from one thread, status reports answered by the worker: every frame reaches
// the gateway whole, and no two carry the same sequence number.
TEST_F(LinkTest, FramesFromBothThreadsNeverInterleave) {
    Start("127.25.2.16");
    Connect();
    constexpr int kKeys = 3000;
    constexpr int kUploads = 300;
    constexpr int kStatusRequests = 1000;
    Bytes requests;
    for (int i = 0; i < kStatusRequests; ++i) {
        requests = testsupport::Concat({requests, testsupport::GatewayFrame('e', 0, 0, 10)});
    }
    Worker sender([this] {
        uint8_t pcm[512];
        for (int i = 0; i < 512; ++i) {
            pcm[i] = static_cast<uint8_t>(i);
        }
        for (int i = 0; i < kKeys; ++i) {
            m_link->SendKey(static_cast<uint16_t>(1u << (i % 14)));
            if (i % (kKeys / kUploads) == 0) {
                m_link->SendAudio(pcm, 512, 2);
            }
        }
    });
    ASSERT_TRUE(m_gateway->Write(requests));
    int keys = 0;
    int uploads = 0;
    int reports = 0;
    std::set<uint16_t> sequences;
    while (keys + uploads + reports < kKeys + kUploads + kStatusRequests) {
        const Bytes frame = m_gateway->ReadFrame();
        ASSERT_GE(frame.size(), 18u)
            << "after " << keys << " keys, " << uploads << " uploads, " << reports << " reports";
        ASSERT_EQ(FrameU16(frame, 0), 0x5ADA);
        EXPECT_TRUE(sequences.insert(FrameU16(frame, 2)).second);
        switch (frame[2 + 8]) {
            case 'k':
                ASSERT_EQ(frame.size(), 18u);
                ++keys;
                break;
            case 'a':
                ASSERT_EQ(frame.size(), 530u);
                for (int i = 0; i < 512; ++i) {
                    ASSERT_EQ(frame[18 + i], static_cast<uint8_t>(i));
                }
                ++uploads;
                break;
            case 'e':
                ASSERT_EQ(frame.size(), 42u);
                ++reports;
                break;
            default:
                FAIL() << "kind " << int{frame[2 + 8]};
        }
    }
    EXPECT_EQ(keys, kKeys);
    EXPECT_EQ(uploads, kUploads);
    EXPECT_EQ(reports, kStatusRequests);
    EXPECT_TRUE(sender.WaitDone());
}

// While a connection is being set up after a lost one, senders drop their frames instead of
// waiting for the attempts.
TEST_F(LinkTest, SendersDoNotWaitForConnectionAttempts) {
    Start("127.25.2.17");
    Connect();
    m_gateway->StopListening();
    m_gateway->CloseConnection();
    ASSERT_TRUE(m_worker->WaitDone());
    m_worker = std::make_unique<Worker>([this] { m_link->Run(); });
    Worker sender([this] {
        for (int i = 0; i < 100; ++i) {
            m_link->SendKey(1);
            m_link->SendStatus();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    EXPECT_TRUE(sender.WaitDone(5000));
    EXPECT_FALSE(m_worker->WaitDone(0));
}

}  // namespace
