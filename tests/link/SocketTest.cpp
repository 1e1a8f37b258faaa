#include "platform/Socket.h"

#include <gtest/gtest.h>

#include <vector>

#include "link/CVelkSocket.h"
#include "link/LinkConstants.h"
#include "link/LinkTestSupport.h"
#include "support/FakeGateway.h"

namespace {

using linktest::Worker;

TEST(PlatformSocket, ParsesAddressesLikeInetAddr) {
    struct Case {
        const char* text;
        uint32_t expected;
    };
    using platform::IPv4Address;
    // With fewer than four parts, the last one fills the remaining bytes, so "1.2.3" gives
    // 1.2.0.3. A leading 0x means hexadecimal and a leading 0 octal, so "010" is 8. Text after a
    // space is ignored, but "4x" spoils the number. The broadcast address yields kNoAddress
    // because inet_addr uses that same value to report failure.
    const Case cases[] = {
        {"127.0.0.1", IPv4Address(127, 0, 0, 1)},  {"10.1.2.3", IPv4Address(10, 1, 2, 3)},
        {"1.2.3", IPv4Address(1, 2, 0, 3)},        {"0x7f.1", IPv4Address(127, 0, 0, 1)},
        {"010.0.0.1", IPv4Address(8, 0, 0, 1)},    {"1.2.3.4 trailing", IPv4Address(1, 2, 3, 4)},
        {"256.0.0.1", platform::kNoAddress},       {"1.2.3.4x", platform::kNoAddress},
        {"gateway", platform::kNoAddress},         {"", platform::kNoAddress},
        {"255.255.255.255", platform::kNoAddress},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::ParseIPv4Address(c.text), c.expected) << '"' << c.text << '"';
    }
}

// Addresses typed on a command line: one rule for dialling a gateway and for listening.
TEST(PlatformSocket, EndpointsFollowOneRule) {
    using platform::EndpointProblem;
    using platform::EndpointUse;
    using platform::IPv4Address;
    struct Case {
        const char* text;
        EndpointUse use;
        EndpointProblem problem;
        uint32_t address;
        uint16_t port;
    };
    const EndpointUse kDial = EndpointUse::kDial;
    const EndpointUse kListen = EndpointUse::kListen;
    const Case cases[] = {
        {"10.0.0.2", kDial, EndpointProblem::kNone, IPv4Address(10, 0, 0, 2), 2502},
        {"10.0.0.2:4000", kDial, EndpointProblem::kNone, IPv4Address(10, 0, 0, 2), 4000},
        {"0.0.0.0", kListen, EndpointProblem::kNone, IPv4Address(0, 0, 0, 0), 2502},
        {"127.0.0.1:65535", kListen, EndpointProblem::kNone, IPv4Address(127, 0, 0, 1), 65535},
        // A leading zero could be read as octal: refused, as it is in the address.
        {"1.2.3.4:080", kDial, EndpointProblem::kNotAPort, 0, 0},
        {"1.2.3.4:08", kListen, EndpointProblem::kNotAPort, 0, 0},
        {"1.2.3.4:0", kDial, EndpointProblem::kNotAPort, 0, 0},
        {"1.2.3.4:", kDial, EndpointProblem::kNotAPort, 0, 0},
        {"1.2.3.4:2502x", kDial, EndpointProblem::kNotAPort, 0, 0},
        {"01.2.3.4", kDial, EndpointProblem::kNotAnAddress, 0, 0},
        {"1.2.3", kDial, EndpointProblem::kNotAnAddress, 0, 0},
        {"localhost:2502", kDial, EndpointProblem::kNotAnAddress, 0, 0},
        {"", kDial, EndpointProblem::kNotAnAddress, 0, 0},
        {"::1", kDial, EndpointProblem::kIPv6, 0, 0},
        {"[::1]:2502", kListen, EndpointProblem::kIPv6, 0, 0},
        {"0.0.0.0", kDial, EndpointProblem::kNotAHost, 0, 0},
        {"255.255.255.255", kDial, EndpointProblem::kNotAHost, 0, 0},
        {"255.255.255.255", kListen, EndpointProblem::kNotAHost, 0, 0},
        {"224.0.0.1:2502", kDial, EndpointProblem::kNotAHost, 0, 0},
        {"239.255.255.255", kListen, EndpointProblem::kNotAHost, 0, 0},
        {"223.255.255.255", kDial, EndpointProblem::kNone, IPv4Address(223, 255, 255, 255), 2502},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.use == kDial ? " (dial)" : " (listen)"));
        uint32_t address = 0x5A5A5A5Au;
        uint16_t port = 2502;
        EXPECT_EQ(platform::ParseEndpoint(c.text, c.use, address, port), c.problem);
        if (c.problem == EndpointProblem::kNone) {
            EXPECT_EQ(address, c.address);
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_EQ(address, 0x5A5A5A5Au);
            EXPECT_EQ(port, 2502);
        }
    }
}

TEST(PlatformSocket, ErrorQuotesAreBounded) {
    EXPECT_EQ(platform::QuoteForError("1.2.3.4"), "1.2.3.4");
    const std::string exact(platform::kQuoteLimit, 'x');
    EXPECT_EQ(platform::QuoteForError(exact), exact);
    EXPECT_EQ(platform::QuoteForError(std::string(100000, 'x')), exact + "...");
}

// A blocked call on the socket ends once another thread shuts it down: a receive, a connect to
// a gateway that never answers, and a send into a peer that does not read.
TEST(PlatformSocket, ShutdownFromAnotherThreadEndsBlockedCall) {
    enum class Call { Receive, Connect, Send };
    struct Case {
        const char* name;
        const char* address;
        Call call;
    };
    const Case cases[] = {
        {"receive", "127.25.1.1", Call::Receive},
        {"connect without answer", "127.25.1.2", Call::Connect},
        {"send without reader", "127.25.1.3", Call::Send},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::FakeGateway gateway(c.address, 0);
        ASSERT_TRUE(gateway.IsListening());
        auto socket = platform::TcpSocket::Create();
        ASSERT_TRUE(socket);
        // Only the connect case leaves the socket unconnected, since its blocking call is the
        // connect itself. Receive and send need an established connection first.
        if (c.call == Call::Connect) {
            ASSERT_TRUE(gateway.FillAcceptQueue());
        } else {
            ASSERT_EQ(socket->Connect(gateway.Address(), kGatewayPort), 0);
            ASSERT_TRUE(gateway.Accept());
        }
        // Starts at 1, which the final check rejects, so the test passes only if the worker stored
        // a result of 0 or less.
        std::atomic<int32_t> result{1};
        Worker worker([&] {
            switch (c.call) {
                case Call::Receive: {
                    uint8_t byte = 0;
                    result = socket->Receive(&byte, 1);
                    break;
                }
                case Call::Connect:
                    result = socket->Connect(gateway.Address(), kGatewayPort);
                    break;
                case Call::Send: {
                    // Up to 1000 blocks of 1 MiB are far more than the socket buffers hold, so
                    // with no reader some send must block. The limit keeps the loop finite if none
                    // does.
                    std::vector<uint8_t> block(1 << 20, 0x55);
                    bool sent = true;
                    for (int i = 0; i < 1000 && sent; ++i) {
                        sent = socket->SendAll(block.data(), block.size());
                    }
                    result = sent ? 1 : -1;
                    break;
                }
            }
        });
        // Without this check, a call that failed at once would look as if Shutdown had ended it.
        EXPECT_FALSE(worker.WaitDone(200)) << "the call did not block";
        socket->Shutdown();
        ASSERT_TRUE(worker.WaitDone(2000));
        EXPECT_LE(result.load(), 0);
    }
}

TEST(PlatformSocket, CallsAfterShutdownFailAtOnce) {
    testsupport::FakeGateway gateway("127.25.1.4");
    ASSERT_TRUE(gateway.IsListening());
    auto socket = platform::TcpSocket::Create();
    ASSERT_TRUE(socket);
    socket->Shutdown();
    EXPECT_EQ(socket->Connect(gateway.Address(), kGatewayPort), -1);
    uint8_t byte = 0;
    // Receive reports 0 here, as at the end of a stream, while Connect and SendAll report failure.
    EXPECT_EQ(socket->Receive(&byte, 1), 0);
    EXPECT_FALSE(socket->SendAll(&byte, 1));
}

TEST(PlatformSocket, ConnectFailures) {
    struct Case {
        const char* name;
        const char* address;
        bool listen;
    };
    // The refused case has no listener, so it fails without the timeout. The other has a full
    // accept queue and relies on the 200 ms limit passed to Connect.
    const Case cases[] = {{"refused", "127.25.1.5", false}, {"no answer", "127.25.1.6", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<testsupport::FakeGateway> gateway;
        if (c.listen) {
            gateway = std::make_unique<testsupport::FakeGateway>(c.address, 0);
            ASSERT_TRUE(gateway->FillAcceptQueue());
        }
        auto socket = platform::TcpSocket::Create();
        ASSERT_TRUE(socket);
        EXPECT_EQ(socket->Connect(platform::ParseIPv4Address(c.address), kGatewayPort, 200), -1);
    }
}

TEST(PlatformSocket, WritingToAClosedPeerFailsWithoutSignal) {
    testsupport::FakeGateway gateway("127.25.1.7");
    auto socket = platform::TcpSocket::Create();
    ASSERT_TRUE(socket);
    ASSERT_EQ(socket->Connect(gateway.Address(), kGatewayPort), 0);
    ASSERT_TRUE(gateway.Accept());
    gateway.CloseConnection();
    // SIGPIPE would end the test binary here.
    std::vector<uint8_t> block(64 * 1024, 0);
    bool sent = true;
    // The first sends may still succeed, because the system accepts data before it learns that the
    // peer is gone. Hence the loop repeats until one fails.
    for (int i = 0; i < 100 && sent; ++i) {
        sent = socket->SendAll(block.data(), block.size());
    }
    EXPECT_FALSE(sent);
}

TEST(PlatformSocket, AcceptEndsOnShutdownAndTimeout) {
    auto listener =
        platform::TcpListener::Listen(platform::ParseIPv4Address("127.25.1.8"), kGatewayPort, 4);
    ASSERT_TRUE(listener);
    EXPECT_EQ(listener->Accept(50), nullptr);
    // A negative timeout waits without limit, so only Shutdown can end this call. It returns null,
    // just as the timed-out call does.
    Worker worker([&] { EXPECT_EQ(listener->Accept(-1), nullptr); });
    EXPECT_FALSE(worker.WaitDone(100));
    listener->Shutdown();
    EXPECT_TRUE(worker.WaitDone(2000));
}

}  // namespace

namespace {

TEST(CVelkSocket, ReceiveExactAndSendWithAndWithoutSocket) {
    struct Case {
        const char* name;
        testsupport::Bytes sent;
        bool peerCloses;
        // Return value of ReceiveExact when asked for 5 bytes.
        int32_t expected;
    };
    const Case cases[] = {
        {"all in pieces", {1, 2, 3, 4, 5}, false, 5},
        {"ended early", {1, 2}, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::FakeGateway gateway("127.25.1.9");
        ASSERT_TRUE(gateway.IsListening());
        CVelkSocket socket;
        uint8_t buffer[5] = {};
        // Before Create there is no socket, and both calls report -1, which keeps this apart from
        // the 0 of a closed connection.
        EXPECT_EQ(socket.ReceiveExact(buffer, 5), -1);
        EXPECT_EQ(socket.Send(buffer, 5), -1);
        ASSERT_TRUE(socket.Create());
        ASSERT_EQ(socket.Connect(gateway.Address(), kGatewayPort), 0);
        ASSERT_TRUE(gateway.Accept());
        EXPECT_EQ(socket.Send("hello", 5), 5);
        EXPECT_EQ(gateway.ReadBytes(5), (testsupport::Bytes{'h', 'e', 'l', 'l', 'o'}));
        // Single bytes with pauses make ReceiveExact gather its 5 bytes over several reads. In the
        // second case the stream ends after 2, and the result is 0, not the partial count.
        linktest::Worker writer([&] {
            for (uint8_t byte : c.sent) {
                gateway.Write(&byte, 1);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (c.peerCloses) {
                gateway.CloseConnection();
            }
        });
        EXPECT_EQ(socket.ReceiveExact(buffer, 5), c.expected);
        ASSERT_TRUE(writer.WaitDone());
        if (c.expected == 5) {
            EXPECT_EQ(testsupport::Bytes(buffer, buffer + 5), c.sent);
        }
        socket.Close();
        EXPECT_FALSE(socket.HasSocket());
        EXPECT_EQ(socket.ReceiveExact(buffer, 1), -1);
    }
}

}  // namespace
