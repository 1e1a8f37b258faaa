// The handset window's side of the control channel, driven through the real channel by a
// client in the same process, with a fake gateway.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "control/ControlCommands.h"
#include "platform/ControlChannel.h"
#include "skin/SkinTestSupport.h"

namespace {

using platform::ControlClient;
using skintest::SyntheticKeyPoint;
using testsupport::FakeGateway;
using Access = CSIPPHONEDlgTestAccess;
using Kind = ControlClient::Received::Kind;

constexpr int kKeyIndexOfCode3 = 6;  // mask 0x0008

// Gives each test its own temporary XDG_RUNTIME_DIR and puts the old value back afterwards. Tests
// reach the window either through a ControlClient, whose messages are handled only while the
// window pumps, or through Command, which calls it directly.
class DlgControl : public skintest::SkinWindowTest {
  protected:
    void SetUp() override {
        skintest::SkinWindowTest::SetUp();
        // mkdtemp replaces the X's in place, so the pattern has to be a writable array; the
        // finished path is kept for TearDown.
        char pattern[] = "/tmp/quibb_control_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_runtimeDir = pattern;
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        // Unset and empty are told apart, so that TearDown can remove a variable that was not
        // there before. The text is copied because a later setenv may invalidate the pointer from
        // getenv.
        m_hadRuntimeDir = old != nullptr;
        m_oldRuntimeDir = old != nullptr ? old : "";
        setenv("XDG_RUNTIME_DIR", m_runtimeDir.c_str(), 1);
        ASSERT_NE(control::RegisterControlMessage(), 0u);
    }
    void TearDown() override {
        // Clients go first and the window next, while the variable still names the test's
        // directory; only then is it restored and the directory deleted.
        m_clients.clear();
        skintest::SkinWindowTest::TearDown();
        if (m_hadRuntimeDir) {
            setenv("XDG_RUNTIME_DIR", m_oldRuntimeDir.c_str(), 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
        std::string command = "rm -rf '" + m_runtimeDir + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }

    // The returned reference stays valid when more clients are added, because the vector holds
    // pointers and only those move when it grows.
    ControlClient& NewClient(uint64_t handle) {
        m_clients.push_back(std::make_unique<ControlClient>());
        std::string error;
        EXPECT_TRUE(m_clients.back()->Open(handle, error)) << error;
        return *m_clients.back();
    }

    // Hands the command to the window synchronously, past the channel, so its effect can be
    // checked on the next line without pumping. The answer is 1 for a known command, even one that
    // is dropped or whose delivery fails, and 0 for an unknown one.
    LRESULT Command(uint32_t command, uint64_t argument) {
        return m_dlg->SendMessage(control::ControlMessage(), command,
                                  static_cast<LPARAM>(argument));
    }

    // Registers client through the channel and waits for its acknowledgement.
    void Register(ControlClient& client) {
        ASSERT_TRUE(client.Send(control::ControlRegister, client.Handle()));
        // The registration is handled only when this thread pumps the window's messages, so wait
        // for its effect before looking for the acknowledgement.
        ASSERT_TRUE(PumpUntil([&] { return Access::ClientWindow(*m_dlg) == client.Handle(); }));
        const ControlClient::Received ack = client.Receive(2000);
        ASSERT_EQ(ack.kind, Kind::kControl);
        EXPECT_EQ(ack.control.command, control::ControlAcknowledge);
        EXPECT_EQ(ack.control.argument, platform::ControlServer::OwnHandle());
    }

    // One press and one release, which a connected window reports as two masks: for key index 6
    // these are 0x0008 and then 0. The scale 1.0 has to match the one given to Open.
    void Click(int keyIndex) {
        const Point p = SyntheticKeyPoint(keyIndex, 1.0);
        Down(p.x, p.y);
        Up(p.x, p.y);
    }

    std::string m_runtimeDir;
    std::string m_oldRuntimeDir;
    bool m_hadRuntimeDir = false;
    std::vector<std::unique_ptr<ControlClient>> m_clients;
};

TEST_F(DlgControl, RegistrationIsAcknowledgedAndANewClientReplacesTheOldOne) {
    FakeGateway gateway("127.27.8.1");
    Open(1.0, gateway.AddressText());
    Connect(gateway);
    ControlClient& first = NewClient(1001);
    Register(first);
    ControlClient& second = NewClient(1002);
    EXPECT_EQ(Command(control::ControlRegister, second.Handle()), 1);
    EXPECT_EQ(second.Receive(2000).control.command, control::ControlAcknowledge);

    Click(kKeyIndexOfCode3);
    EXPECT_EQ(second.Receive(2000).control.argument, 0x0008u);
    EXPECT_EQ(second.Receive(2000).control.argument, 0u);
    // The old one hears that it lost its place, and no key.
    const ControlClient::Received notice = first.Receive(2000);
    EXPECT_EQ(notice.control.command, control::ControlDisplaced);
    EXPECT_EQ(notice.control.argument, second.Handle());
    EXPECT_EQ(first.Receive(100).kind, Kind::kNothing);
}

TEST_F(DlgControl, MouseKeysReachTheGatewayAndThenTheClientOnlyWhileConnected) {
    FakeGateway gateway("127.27.8.2");
    Open(1.0, gateway.AddressText());
    ControlClient& client = NewClient(1003);
    Register(client);

    Click(kKeyIndexOfCode3);  // not connected yet
    EXPECT_EQ(client.Receive(100).kind, Kind::kNothing);

    Connect(gateway);
    Click(kKeyIndexOfCode3);
    EXPECT_EQ(SentKeys(gateway), (std::vector<uint16_t>{0x0008, 0}));
    // The client gets the same two masks in the same order as the gateway: press, then release.
    for (uint64_t mask : {0x0008u, 0u}) {
        const ControlClient::Received r = client.Receive(2000);
        ASSERT_EQ(r.kind, Kind::kControl);
        EXPECT_EQ(r.control.command, control::ControlKeyMask);
        EXPECT_EQ(r.control.argument, mask);
    }
}

// Injected keys differ from mouse keys in that the client is not told of them, so a client does
// not get its own key back.
TEST_F(DlgControl, InjectedMasksGoToTheGatewayOnlyAndOnlyWhileConnected) {
    FakeGateway gateway("127.27.8.3");
    Open(1.0, gateway.AddressText());
    ControlClient& client = NewClient(1004);
    Register(client);

    EXPECT_EQ(Command(control::ControlKeyMask, 0x0004), 1);  // dropped: not connected
    Connect(gateway);
    // Connecting does not bring the earlier mask back: it was discarded, not queued.
    EXPECT_EQ(SentKeys(gateway), std::vector<uint16_t>{});

    // Through the channel, with bits above the mask, which are ignored.
    ASSERT_TRUE(client.Send(control::ControlKeyMask, 0x00010008));
    // Gathered across polls, since the datagram first has to pass the channel, the window and the
    // gateway. Of 0x00010008 only the low 16 bits, 0x0008, arrive.
    std::vector<uint16_t> keys;
    ASSERT_TRUE(PumpUntil([&] {
        for (uint16_t k : SentKeys(gateway)) {
            keys.push_back(k);
        }
        return !keys.empty();
    }));
    EXPECT_EQ(keys, std::vector<uint16_t>{0x0008});
    EXPECT_EQ(client.Receive(100).kind, Kind::kNothing);
}

TEST_F(DlgControl, DisplayRequestDeliversTheFramebufferToTheRegisteredClient) {
    FakeGateway gateway("127.27.8.4");
    Open(1.0, gateway.AddressText());
    Connect(gateway);
    // Line 16 in pure red (RGB565 0xF800, high byte first).
    testsupport::Bytes red;
    for (int i = 0; i < 128; ++i) {
        red.push_back(0xF8);
        red.push_back(0x00);
    }
    ASSERT_TRUE(gateway.Write(testsupport::DisplayLinesFrame(16, red)));
    ControlClient& client = NewClient(1005);
    Register(client);
    ControlClient& stranger = NewClient(1006);
    // The worker writes the framebuffer; the test reads it under the display's lock.
    auto framebufferBytes = [&] {
        std::string bytes;
        Access::Display(*m_dlg).WithFramebuffer([&](const uint8_t* framebuffer) {
            bytes.assign(reinterpret_cast<const char*>(framebuffer), 65536);
        });
        return bytes;
    };
    ASSERT_TRUE(PumpUntil([&] { return framebufferBytes()[(127 - 16) * 512 + 2] == '\xF8'; }));

    // Asked by a window that is not the client: the copy still goes to the client.
    ControlClient::Received copy;
    std::atomic<bool> answered{false};
    // The window waits for an answer while it exports, and this thread has to pump for the window
    // to run at all, so the client receives on a thread of its own. The second argument, 1, is its
    // answer to the copy.
    std::thread answer([&] {
        copy = client.Receive(3000, 1);
        answered = true;
    });
    ASSERT_TRUE(stranger.Send(control::ControlSendDisplay, 0));
    const bool delivered = PumpUntil([&] { return answered.load(); });
    // Joined before the ASSERT, which on failure would leave the function and destroy a joinable
    // thread, ending the process. After the join, copy can be read here without a lock.
    answer.join();
    ASSERT_TRUE(delivered);

    ASSERT_EQ(copy.kind, Kind::kCopyData);
    EXPECT_EQ(copy.sender, platform::ControlServer::OwnHandle());
    EXPECT_EQ(copy.dwData, 0u);
    ASSERT_EQ(copy.data.size(), 65536u);
    EXPECT_TRUE(copy.data == framebufferBytes());
    // Line 16 lies 111 lines above the bottom one; blue, green, red, 0.
    const std::size_t line16 = (127 - 16) * 512;
    // The length is given because the text begins with zero bytes, at which a plain C string would
    // end.
    EXPECT_EQ(copy.data.substr(line16, 4), std::string("\x00\x00\xF8\x00", 4));
    EXPECT_EQ(Access::ClientWindow(*m_dlg), client.Handle());
    EXPECT_EQ(stranger.Receive(100).kind, Kind::kNothing);
}

// A failed delivery shows in the stored client handle going to 0, not in the command's answer,
// which stays 1. The first three blocks therefore register a new client of their own.
TEST_F(DlgControl, FailedDeliveriesForgetTheClient) {
    FakeGateway gateway("127.27.8.5");
    Open(1.0, gateway.AddressText());
    Connect(gateway);

    {
        SCOPED_TRACE("a client that answers the copy with 0");
        ControlClient& client = NewClient(1007);
        Register(client);
        // Command blocks until the copy is answered, so the answer has to come from another
        // thread.
        std::thread answer([&] { client.Receive(3000, 0); });
        EXPECT_EQ(Command(control::ControlSendDisplay, 0), 1);
        answer.join();
        EXPECT_EQ(Access::ClientWindow(*m_dlg), 0u);
        Click(kKeyIndexOfCode3);
        EXPECT_EQ(client.Receive(100).kind, Kind::kNothing);
    }
    {
        SCOPED_TRACE("a client whose window is gone, at the next notification");
        ControlClient& client = NewClient(1008);
        Register(client);
        // Nothing is pumped between this and the click, so the window finds out by failing to
        // deliver the key.
        client.Close();
        Click(kKeyIndexOfCode3);
        EXPECT_EQ(Access::ClientWindow(*m_dlg), 0u);
    }
    {
        SCOPED_TRACE("a client whose window is gone, at the next export");
        ControlClient& client = NewClient(1009);
        Register(client);
        client.Close();
        EXPECT_EQ(Command(control::ControlSendDisplay, 0), 1);
        EXPECT_EQ(Access::ClientWindow(*m_dlg), 0u);
    }
    {
        SCOPED_TRACE("a registration whose acknowledgement cannot be posted");
        EXPECT_EQ(Command(control::ControlRegister, 0), 1);
        EXPECT_EQ(Access::ClientWindow(*m_dlg), 0u);
        EXPECT_EQ(Command(control::ControlRegister, 424242), 1);  // nobody binds client-424242
        EXPECT_EQ(Access::ClientWindow(*m_dlg), 0u);
    }
    // Keys went to the gateway all the same.
    EXPECT_EQ(SentKeys(gateway), (std::vector<uint16_t>{0x0008, 0, 0x0008, 0}));
}

TEST_F(DlgControl, UnknownCommandsAnswerZeroAndChangeNothing) {
    FakeGateway gateway("127.27.8.6");
    Open(1.0, gateway.AddressText());
    Connect(gateway);
    ControlClient& client = NewClient(1010);
    Register(client);
    // The argument 0x0008 would be a valid key mask, so a command wrongly taken for a key would
    // show up at the gateway.
    for (uint32_t command : {1u, 4u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(::testing::Message() << "command " << command);
        EXPECT_EQ(m_dlg->SendMessage(control::ControlMessage(), command, 0x0008), 0);
    }
    EXPECT_EQ(Access::ClientWindow(*m_dlg), client.Handle());
    EXPECT_EQ(SentKeys(gateway), std::vector<uint16_t>{});
    EXPECT_EQ(client.Receive(100).kind, Kind::kNothing);
}

// While the window is busy (here: not pumping at all, as during an export that is never
// answered), a flood of datagrams puts at most a bounded number of messages into the event queue
// and the rest is dropped and counted; the channel works again once the window does.
TEST_F(DlgControl, AFloodCannotFillTheEventQueue) {
    FakeGateway gateway("127.27.8.7");
    Open(1.0, gateway.AddressText());
    Connect(gateway);
    m_dlg->PumpMessages();
    ControlClient& flooder = NewClient(1010);
    // Taken after the queue has been pumped, so that the later difference comes from the flood and
    // not from messages left by opening and connecting.
    const std::size_t before = Backend().Pending();
    constexpr int kDatagrams = 5000;
    int sent = 0;
    for (int i = 0; i < kDatagrams; ++i) {
        sent += flooder.Send(control::ControlKeyMask, 0) ? 1 : 0;
    }
    // Enough datagrams must get through to go well past the limit, otherwise hardly any dropping
    // would be tested.
    ASSERT_GT(sent, 2 * platform::ControlServer::kMaxPostsInFlight);
    auto& server = Access::ControlServer(*m_dlg);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Drops are counted while this thread sleeps, so poll for up to 5 seconds. As the window takes
    // nothing meanwhile, the count should settle at the number sent minus the limit.
    while (server.DroppedMessages() <
               static_cast<uint64_t>(sent - platform::ControlServer::kMaxPostsInFlight) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A few besides: the link's worker may ask for a repaint meanwhile.
    EXPECT_LE(Backend().Pending(), before + platform::ControlServer::kMaxPostsInFlight + 4);
    EXPECT_EQ(server.DroppedMessages(),
              static_cast<uint64_t>(sent - platform::ControlServer::kMaxPostsInFlight));
    // Once the window has taken what waits, the channel answers again.
    m_dlg->PumpMessages();
    ControlClient& client = NewClient(1011);
    Register(client);
}

// A client that never answers the export holds up the window for its second, but not the
// display: lines the gateway sends meanwhile reach the framebuffer at once.
TEST_F(DlgControl, AnExportWaitingForItsAnswerDoesNotHoldUpTheDisplay) {
    FakeGateway gateway("127.27.8.8");
    Open(1.0, gateway.AddressText());
    Connect(gateway);
    ControlClient& client = NewClient(1012);
    Register(client);
    testsupport::Bytes red;
    for (int i = 0; i < 128; ++i) {
        red.push_back(0xF8);
        red.push_back(0x00);
    }
    const auto start = std::chrono::steady_clock::now();
    // The launch policy matters: a deferred task would start only at get(), after the export is
    // over. Both times are measured from the same start, which makes them comparable.
    auto lineSeenMs = std::async(std::launch::async, [&] {
        // Lets the export get under way first, so that the line arrives during the wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(gateway.Write(testsupport::DisplayLinesFrame(20, red)));
        for (;;) {
            bool seen = false;
            Access::Display(*m_dlg).WithFramebuffer([&](const uint8_t* framebuffer) {
                seen = framebuffer[(127 - 20) * 512 + 2] == 0xF8;
            });
            const auto elapsed = std::chrono::steady_clock::now() - start;
            // Gives up after 3 seconds, which is well beyond the export's wait of one second, so a
            // line that never shows fails the final comparison instead of hanging the test.
            if (seen || elapsed > std::chrono::seconds(3)) {
                return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // The client never answers: the send waits out its 1000 ms.
    EXPECT_EQ(Command(control::ControlSendDisplay, 0), 1);
    const auto exportMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
    // Shows that the window really did wait; 900 leaves some slack below the 1000 ms.
    EXPECT_GE(exportMs, 900);
    EXPECT_LT(lineSeenMs.get(), exportMs);
}

}  // namespace
