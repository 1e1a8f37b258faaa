// The gateway link against a real peer on loopback.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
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
        {"49 characters and CR", "FoundQuibbBoxes=" + pad49 + "\r\n", IPv4Address(127, 25, 2, 2)},
        {"comma as 50th character", "FoundQuibbBoxes=" + pad49 + ",\n", platform::kNoAddress},
        {"only the first line counts", "FoundQuibbBoxes=" + pad50 + "\nFoundQuibbBoxes=10.0.0.7\n",
         platform::kNoAddress},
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
        const linktest::StopAtExit stopAtExit{link};
        ASSERT_TRUE(gateway.Accept());
        EXPECT_EQ(gateway.ReadFrame(), ToBytes(wire::ConnectRequest()));
        link.Stop();
        link.Close();
        EXPECT_TRUE(worker.WaitDone());
    }
}

// A default address that does not parse is named once on stderr and 127.0.0.1 is used, instead
// of dialling 255.255.255.255 for ever.
TEST(LinkGatewayAddress, UnparsableDefaultFallsBackToTheBuiltInOneWithOneWarning) {
    const char* const values[] = {"localhost", "::1", "1.2.3.4.5", "garbage", "255.255.255.255"};
    for (const char* value : values) {
        SCOPED_TRACE(value);
        RecordingSink sink;
        LinkSettings settings = linktest::SettingsFor("127.25.2.26");
        settings.configFile = linktest::WriteConfig("Other=1\n");
        settings.defaultGateway = value;
        CVelkSocketKeyDisp link(&sink, settings);
        testing::internal::CaptureStderr();
        for (int run = 0; run < 2; ++run) {
            link.Stop();
            link.Run();
        }
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(link.GatewayAddress(), platform::IPv4Address(127, 0, 0, 1));
        EXPECT_EQ(err, std::string("quibb-mini: the default gateway \"") + value +
                           "\" is no IPv4 address; using 127.0.0.1\n");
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

// However a connection ended, the next Run opens a new one whose ConnectRequest comes first,
// whose sequence numbers start again, and whose frames are read and dispatched, while nothing
// the gateway sent on the old one is.
TEST(LinkRestart, NextRunStartsAfresh) {
    enum class End { CloseRequest, RefusedLengthWord, GatewayClosed };
    struct Case {
        const char* name;
        const char* address;
        End end;
    };
    const Case cases[] = {
        {"close request", "127.25.2.19", End::CloseRequest},
        {"refused length word", "127.25.2.20", End::RefusedLengthWord},
        {"gateway closed", "127.25.2.21", End::GatewayClosed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGateway gateway(c.address);
        ASSERT_TRUE(gateway.IsListening());
        RecordingSink sink;
        CVelkSocketKeyDisp link(&sink, linktest::SettingsFor(c.address));
        auto worker = std::make_unique<Worker>([&] { link.Run(); });
        ASSERT_TRUE(gateway.Accept());
        ASSERT_EQ(gateway.ReadFrame(), ToBytes(wire::ConnectRequest()));
        for (uint16_t expected : {uint16_t{2}, uint16_t{4}}) {
            link.SendKey(1);
            EXPECT_EQ(FrameU16(gateway.ReadFrame(), 2), expected);
        }
        const Bytes behind = testsupport::DisplayLinesFrame(1, {0xAA, 0xAA});
        switch (c.end) {
            case End::CloseRequest:
                ASSERT_TRUE(gateway.Write(
                    testsupport::Concat({testsupport::GatewayFrame('r', 0, 0, 10), behind})));
                break;
            case End::RefusedLengthWord:
                ASSERT_TRUE(gateway.Write(
                    testsupport::Concat({testsupport::RawFrame(11, Bytes(9)), behind})));
                break;
            case End::GatewayClosed:
                gateway.CloseConnection();
                break;
        }
        ASSERT_TRUE(worker->WaitDone());
        EXPECT_EQ(sink.Calls(), (std::vector<SinkCall>{{Op::LinkClosed, 0, {}, 0}}));
        // Between connections a key goes to the ended connection or nowhere, never to the next.
        link.SendKey(2);

        worker = std::make_unique<Worker>([&] { link.Run(); });
        ASSERT_TRUE(gateway.Accept());
        ASSERT_EQ(gateway.ReadFrame(), ToBytes(wire::ConnectRequest()));
        link.SendKey(8);
        const Bytes key = gateway.ReadFrame();
        EXPECT_EQ(FrameU16(key, 2), 2);
        EXPECT_EQ(FrameU16(key, 10), 8);
        ASSERT_TRUE(gateway.Write(testsupport::DisplayLinesFrame(5, {0x12, 0x34})));
        ASSERT_TRUE(sink.WaitFor(Op::DisplayData, 1));
        EXPECT_EQ(sink.Calls(), (std::vector<SinkCall>{{Op::LinkClosed, 0, {}, 0},
                                                       {Op::DisplayData, 5, {0x12, 0x34}, 2}}));
        link.Stop();
        link.Close();
        EXPECT_TRUE(worker->WaitDone());
    }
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

// Until the first connection has been established only SendAudio writes, even where a socket
// is already connected: the others test the link-established marker.
TEST(LinkSenders, MarkerTestBeforeTheFirstConnection) {
    struct Case {
        const char* name;
        std::function<void(CVelkSocketKeyDisp&)> send;
        std::size_t frameSize;  // 0: nothing is written
    };
    const uint8_t pcm[6] = {1, 2, 3, 4, 5, 6};
    const Case cases[] = {
        {"key", [](CVelkSocketKeyDisp& link) { link.SendKey(0x0008); }, 0},
        {"status", [](CVelkSocketKeyDisp& link) { link.SendStatus(); }, 0},
        {"probe reply", [](CVelkSocketKeyDisp& link) { link.SendProbeReply(); }, 0},
        {"connect request", [](CVelkSocketKeyDisp& link) { link.SendConnectRequest(); }, 0},
        {"audio", [&](CVelkSocketKeyDisp& link) { link.SendAudio(pcm, 6, 2); }, 24},
    };
    FakeGateway gateway("127.25.2.18");
    ASSERT_TRUE(gateway.IsListening());
    RecordingSink sink;
    CVelkSocketKeyDisp link(&sink, linktest::SettingsFor("127.25.2.18"));
    ASSERT_TRUE(link.Create());
    ASSERT_EQ(link.Connect(gateway.Address(), kGatewayPort), 0);
    ASSERT_TRUE(gateway.Accept());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.send(link);
        if (c.frameSize == 0) {
            EXPECT_TRUE(gateway.StaysQuiet(100));
        } else {
            const Bytes frame = gateway.ReadFrame();
            ASSERT_EQ(frame.size(), c.frameSize);
            EXPECT_EQ(frame[2 + 8], 'a');
        }
    }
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

// An AudioUpload carries exactly its PCM bytes behind the header, whichever way it is written;
// a count the length word cannot describe sends nothing.
TEST_F(LinkTest, AudioUploadSizes) {
    struct Case {
        int32_t count;
        bool sent;
    };
    const Case cases[] = {
        {0, true},
        {1, true},
        {512, true},
        {1024, true},
        {1025, true},
        {4000, true},
        {wire::kMaxUploadBytes, true},
        {-1, false},
        {wire::kMaxUploadBytes + 1, false},
        {-65536, false},
    };
    Start("127.25.2.22");
    Connect();
    std::vector<uint8_t> pcm(static_cast<std::size_t>(wire::kMaxUploadBytes) + 1);
    for (std::size_t i = 0; i < pcm.size(); ++i) {
        pcm[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        m_link->SendAudio(pcm.data(), c.count, 3);
        // A key behind it shows where the upload ends.
        m_link->SendKey(0x0100);
        Bytes frame = m_gateway->ReadFrame();
        if (c.sent) {
            ASSERT_EQ(frame.size(), 18u + static_cast<std::size_t>(c.count));
            EXPECT_EQ(frame[2 + 8], 'a');
            EXPECT_EQ(frame[2 + 9], 's');
            EXPECT_EQ(FrameU16(frame, 10), 3);
            EXPECT_EQ(Bytes(frame.begin() + 18, frame.end()),
                      Bytes(pcm.begin(), pcm.begin() + c.count));
            frame = m_gateway->ReadFrame();
        }
        ASSERT_EQ(frame.size(), 18u);
        EXPECT_EQ(frame[2 + 8], 'k');
        EXPECT_EQ(FrameU16(frame, 10), 0x0100);
    }
}

TEST_F(LinkTest, StatusReportCarriesAudioFlagsAndPlaybackLevel) {
    Start("127.25.2.12");
    Connect();
    m_link->SetFlagWord(0x005F);  // after mode 1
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

// The pending receive fails, the sink hears OnLinkClosed, and Run still makes its end pause.
TEST_F(LinkTest, StopAndCloseWhileReceivingEndsTheConnection) {
    Start("127.25.2.15", linktest::SettingsFor("127.25.2.15", kLinkEndPauseMs));
    Connect();
    const auto stoppedAt = linktest::Clock::now();
    m_link->Stop();
    m_link->Close();
    ASSERT_TRUE(m_worker->WaitDone());
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(m_worker->EndedAt() - stoppedAt)
                  .count(),
              kLinkEndPauseMs - 20);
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
// waiting for the attempts, both refused ones and one that hangs; none of those frames reaches
// the next connection, which begins with its ConnectRequest.
TEST(LinkSenders, DoNotWaitForConnectionAttempts) {
    struct Case {
        const char* name;
        const char* address;
        bool answerless;
    };
    const Case cases[] = {{"refused", "127.25.2.17", false},
                          {"never answering", "127.25.2.23", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto gateway = std::make_unique<FakeGateway>(c.address, c.answerless ? 0 : 8);
        ASSERT_TRUE(gateway->IsListening());
        RecordingSink sink;
        CVelkSocketKeyDisp link(&sink, linktest::SettingsFor(c.address));
        auto worker = std::make_unique<Worker>([&] { link.Run(); });
        ASSERT_TRUE(gateway->Accept());
        ASSERT_EQ(gateway->ReadFrame(), ToBytes(wire::ConnectRequest()));
        if (c.answerless) {
            ASSERT_TRUE(gateway->FillAcceptQueue());
        } else {
            gateway->StopListening();
        }
        gateway->CloseConnection();
        ASSERT_TRUE(worker->WaitDone());
        worker = std::make_unique<Worker>([&] { link.Run(); });
        Worker sender([&] {
            const uint8_t pcm[512] = {};
            for (int i = 0; i < 100; ++i) {
                link.SendKey(1);
                link.SendStatus();
                link.SendAudio(pcm, 512, 2);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        EXPECT_TRUE(sender.WaitDone(5000));
        EXPECT_FALSE(worker->WaitDone(0));
        if (!c.answerless) {
            gateway = std::make_unique<FakeGateway>(c.address);
            ASSERT_TRUE(gateway->IsListening());
            ASSERT_TRUE(gateway->Accept());
            EXPECT_EQ(gateway->ReadFrame(), ToBytes(wire::ConnectRequest()));
            EXPECT_TRUE(gateway->StaysQuiet(100));
        }
        link.Stop();
        link.Close();
        EXPECT_TRUE(worker->WaitDone());
    }
}

// A gateway that stops reading must never hold up a sender, whichever thread it is on: what the
// system cannot take waits in the outbox or is dropped, and a gateway that takes nothing while
// bytes wait is taken for gone, so the connection ends as any lost one does.
TEST_F(LinkTest, GatewayThatStopsReadingNeverHoldsUpASender) {
    LinkSettings settings = linktest::SettingsFor("127.25.2.24");
    settings.sendStallMs = 300;
    Start("127.25.2.24", settings);
    Connect();
    std::atomic<bool> filled{false};
    Worker sender([&] {
        const uint8_t pcm[512] = {};
        // Far more than any loopback socket buffers; stops once the outbox is full.
        for (int i = 0; i < 200000 && m_link->DroppedSends() == 0; ++i) {
            m_link->SendAudio(pcm, sizeof pcm, 2);
            m_link->SendKey(0x0020);
        }
        filled = m_link->DroppedSends() > 0;
    });
    const bool senderReturned = sender.WaitDone(10000);
    if (!senderReturned) {
        // Let the blocked sender go, so the failure is reported instead of hanging.
        m_gateway->CloseConnection();
    }
    ASSERT_TRUE(senderReturned) << "a send waited for the gateway";
    EXPECT_TRUE(filled);
    const auto stalledAt = linktest::Clock::now();
    ASSERT_TRUE(m_sink.WaitFor(Op::LinkClosed, 1, 5000));
    EXPECT_LT(MsSince(stalledAt), 2000);
    EXPECT_EQ(m_link->StalledConnections(), 1u);
    EXPECT_TRUE(m_worker->WaitDone());
    // Sending after the end is harmless and waits for nothing either.
    m_link->SendKey(0x0020);
}

// Frames that had to wait in the outbox reach a slow gateway whole and in order.
TEST_F(LinkTest, FramesQueuedBehindASlowGatewayArriveWholeAndInOrder) {
    Start("127.25.2.25");
    Connect();
    constexpr int kFrames = 20000;
    Worker sender([&] {
        std::vector<uint8_t> pcm(wire::kMaxUploadBytes);
        for (int i = 0; i < kFrames; ++i) {
            pcm[0] = static_cast<uint8_t>(i & 0xFF);
            pcm[1] = static_cast<uint8_t>(i >> 8);
            m_link->SendAudio(pcm.data(), 2 + (i * 37) % 2000, 3);
        }
    });
    ASSERT_TRUE(sender.WaitDone(20000));
    const uint64_t dropped = m_link->DroppedSends();
    int last = -1;
    for (int got = 0; got < kFrames - static_cast<int>(dropped); ++got) {
        const Bytes frame = m_gateway->ReadFrame();
        ASSERT_GE(frame.size(), 20u);
        const int index = frame[18] | (frame[19] << 8);
        ASSERT_GT(index, last);
        ASSERT_EQ(frame.size(), 18u + static_cast<std::size_t>(2 + (index * 37) % 2000));
        last = index;
    }
    EXPECT_TRUE(m_gateway->StaysQuiet(100));
}

}  // namespace

// The read batches around the sink's calls: every call of a frame lies inside one batch,
// batches never overlap, and none is open at OnLinkClosed.
void ExpectWellFramedBatches(const std::vector<SinkCall>& calls) {
    bool open = false;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const Op op = calls[i].op;
        SCOPED_TRACE(::testing::Message() << "call " << i << ": " << calls[i]);
        if (op == Op::BatchBegin) {
            EXPECT_FALSE(open);
            open = true;
        } else if (op == Op::BatchEnd) {
            EXPECT_TRUE(open);
            open = false;
        } else if (op == Op::LinkClosed) {
            EXPECT_FALSE(open);
        } else {
            EXPECT_TRUE(open);
        }
    }
}

std::vector<SinkCall> WithoutBatches(const std::vector<SinkCall>& calls) {
    std::vector<SinkCall> out;
    for (const SinkCall& call : calls) {
        if (call.op != Op::BatchBegin && call.op != Op::BatchEnd) {
            out.push_back(call);
        }
    }
    return out;
}

// Frames that came in together end their batch when the link waits for more, so nothing that
// came in is held back while the gateway is quiet; a connection that ends closes its batch
// before OnLinkClosed.
TEST_F(LinkTest, AReadBatchEndsWhenTheLinkWaitsAndBeforeTheConnectionEnds) {
    Start("127.25.2.26");
    m_link->SetReadBatch(&m_sink);
    Connect();
    const Bytes line = {0xF8, 0x00};
    ASSERT_TRUE(m_gateway->Write(testsupport::Concat(
        {testsupport::DisplayLinesFrame(20, line), testsupport::DisplayLinesFrame(21, line),
         testsupport::GatewayFrame('a', 'v', 7, 16), testsupport::DisplayLinesFrame(22, line)})));
    // The gateway stays quiet now: only the link's wait can end the last batch.
    ASSERT_TRUE(m_sink.WaitUntil([](const std::vector<SinkCall>& calls) {
        return WithoutBatches(calls).size() == 4 && calls.back().op == Op::BatchEnd;
    }));
    ExpectWellFramedBatches(m_sink.Calls());

    // Data and the end of the stream together: no wait in between.
    ASSERT_TRUE(m_gateway->Write(testsupport::DisplayLinesFrame(23, line)));
    m_gateway->CloseConnection();
    ASSERT_TRUE(m_sink.WaitFor(Op::LinkClosed, 1));
    const std::vector<SinkCall> calls = m_sink.Calls();
    ExpectWellFramedBatches(calls);
    EXPECT_EQ(WithoutBatches(calls), (std::vector<SinkCall>{{Op::DisplayData, 20, line, 2},
                                                            {Op::DisplayData, 21, line, 2},
                                                            {Op::Volume, 7, {}, 0},
                                                            {Op::DisplayData, 22, line, 2},
                                                            {Op::DisplayData, 23, line, 2},
                                                            {Op::LinkClosed, 0, {}, 0}}));
}

// A stream whose bytes are all there when the link reads is one batch however many reads it
// takes, unless the batch outlasts its longest time.
TEST(LinkReadBatch, AStreamThatKeepsComingIsOneBatchUpToTheLongestTime) {
    struct Case {
        uint32_t maxMs;
        bool oneBatch;
    };
    const Case kCases[] = {{UINT32_MAX, true}, {0, false}};
    // More than one read of the frame reader takes, little enough for the kernel to hold.
    constexpr int kFrames = 300;
    Bytes stream;
    for (int i = 0; i < kFrames; ++i) {
        const Bytes frame =
            testsupport::DisplayLinesFrame(static_cast<uint8_t>(16 + i % 112), Bytes(256, 0x11));
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    ASSERT_GT(stream.size(), wire::FrameReader::kDefaultBufferSize);
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << "longest batch " << c.maxMs << " ms");
        FakeGateway gateway("127.25.2.27");
        ASSERT_TRUE(gateway.IsListening());
        RecordingSink sink;
        CVelkSocketKeyDisp link(&sink, linktest::SettingsFor("127.25.2.27"));
        link.SetReadBatch(&sink, c.maxMs);
        // The worker holds in the first frame until the whole stream is in the kernel's hands.
        std::promise<void> written;
        std::shared_future<void> allWritten = written.get_future().share();
        std::atomic<bool> first{true};
        sink.onDisplay = [&] {
            if (first.exchange(false)) {
                allWritten.wait();
            }
        };
        Worker worker([&] { link.Run(); });
        const linktest::StopAtExit stopAtExit{link};
        ASSERT_TRUE(gateway.Accept());
        ASSERT_EQ(gateway.ReadFrame(), ToBytes(wire::ConnectRequest()));
        const bool wrote = gateway.Write(stream);
        written.set_value();
        ASSERT_TRUE(wrote);
        ASSERT_TRUE(sink.WaitFor(Op::DisplayData, kFrames));
        // The stream's last batch ends at the link's wait.
        ASSERT_TRUE(sink.WaitUntil(
            [](const std::vector<SinkCall>& calls) { return calls.back().op == Op::BatchEnd; }));
        ExpectWellFramedBatches(sink.Calls());
        const int batches = sink.Count(Op::BatchBegin);
        if (c.oneBatch) {
            EXPECT_EQ(batches, 1);
        } else {
            EXPECT_GE(batches, 2);
        }
    }
}
