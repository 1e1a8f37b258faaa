// The control session on its own: a plain window of the null platform takes the channel's posts
// and hands them to the session as the handset window does, the host is a recorder with a
// framebuffer of the test's own, and the clients are real ones on the channel.

#include "control/ControlSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/ControlCommands.h"
#include "platform/ControlChannel.h"
#include "platform/framework/Wnd.h"
#include "platform/null/NullPlatform.h"
#include "support/TestRuntime.h"

namespace {

using control::ControlSession;
using platform::ControlClient;
using platform::ControlServer;
using Kind = ControlClient::Received::Kind;

const DialogTemplate kTemplate{20, 20, {}};

class RecordingHost : public control::SessionHost {
  public:
    bool IsConnected() const override { return connected; }
    void SendKey(uint16_t mask) override { keys.push_back(mask); }
    // Each picture differs from the one before in every pixel.
    void CopyFramebuffer(std::span<uint8_t, control::kExportBytes> out) override {
        ++copies;
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = static_cast<uint8_t>(i * 7 + i / 512 + static_cast<std::size_t>(copies));
        }
    }
    static std::string Picture(int copy) {
        std::string bytes(control::kExportBytes, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>(i * 7 + i / 512 + static_cast<std::size_t>(copy));
        }
        return bytes;
    }

    bool connected = false;
    std::vector<uint16_t> keys;
    int copies = 0;
};

// Hands the control message to the session, as the handset window does.
class SessionWindow : public CDialog {
  public:
    SessionWindow() : CDialog(&kTemplate, nullptr) {}
    ControlSession* session = nullptr;
    int controlMessages = 0;

  protected:
    bool OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override {
        if (session != nullptr && session->TakeMessage(message)) {
            ++controlMessages;
            result = session->OnControlMessage(wParam, lParam);
            return true;
        }
        return CDialog::OnWndMsg(message, wParam, lParam, result);
    }
};

class ControlSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(m_runtimeDir.Path().empty());
        ASSERT_NE(control::RegisterControlMessage(), 0u);
        platform::SetCurrentPlatform(&m_platform);
        ASSERT_TRUE(m_window.CreateIndirect());
        m_window.session = &m_session;
    }
    void TearDown() override {
        m_clients.clear();
        m_session.Close();
        m_window.DestroyWindow();
        platform::SetCurrentPlatform(nullptr);
    }

    void Open() {
        std::string error;
        ASSERT_TRUE(m_session.Open(&m_window, error)) << error;
    }
    ControlClient& NewClient(uint64_t handle) {
        m_clients.push_back(std::make_unique<ControlClient>());
        std::string error;
        EXPECT_TRUE(m_clients.back()->Open(handle, error)) << error;
        return *m_clients.back();
    }
    // Registers client straight away and takes its acknowledgement.
    void Register(ControlClient& client) {
        ASSERT_EQ(m_session.OnControlMessage(control::ControlRegister, client.Handle()), 1);
        ASSERT_EQ(m_session.ClientWindow(), client.Handle());
        const ControlClient::Received ack = client.Receive(2000);
        ASSERT_EQ(ack.kind, Kind::kControl);
        EXPECT_EQ(ack.control.command, control::ControlAcknowledge);
        EXPECT_EQ(ack.control.argument, ControlServer::OwnHandle());
    }
    bool PumpUntil(const std::function<bool()>& done) {
        return testsupport::PumpUntil(m_window, done);
    }
    // The session's export with client answering result on a thread of its own.
    ControlClient::Received ExportAnsweredWith(ControlClient& client, uint64_t result) {
        ControlClient::Received copy;
        std::thread answer([&] { copy = client.Receive(3000, result); });
        EXPECT_EQ(m_session.OnControlMessage(control::ControlSendDisplay, 0), 1);
        answer.join();
        return copy;
    }

    platform::NullPlatform m_platform;
    SessionWindow m_window;
    RecordingHost m_host;
    ControlSession m_session{m_host};
    std::vector<std::unique_ptr<ControlClient>> m_clients;
    testsupport::ScopedRuntimeDir m_runtimeDir{"quibb-session"};
};

TEST_F(ControlSessionTest, AClientRegistersThroughTheChannelAndALaterOneReplacesIt) {
    Open();
    ControlClient& first = NewClient(2001);
    ASSERT_TRUE(first.Send(control::ControlRegister, first.Handle()));
    ASSERT_TRUE(PumpUntil([&] { return m_session.ClientWindow() == first.Handle(); }));
    const ControlClient::Received ack = first.Receive(2000);
    ASSERT_EQ(ack.kind, Kind::kControl);
    EXPECT_EQ(ack.control.command, control::ControlAcknowledge);
    EXPECT_EQ(ack.control.argument, ControlServer::OwnHandle());

    ControlClient& second = NewClient(2002);
    Register(second);
    for (const uint16_t mask : std::vector<uint16_t>{0x0008, 0x0000, 0x2000}) {
        m_session.NotifyClient(mask);
        const ControlClient::Received r = second.Receive(2000);
        ASSERT_EQ(r.kind, Kind::kControl);
        EXPECT_EQ(r.control.command, control::ControlKeyMask);
        EXPECT_EQ(r.control.argument, mask);
    }
    // The first hears that it lost its place, and nothing after that.
    const ControlClient::Received notice = first.Receive(2000);
    ASSERT_EQ(notice.kind, Kind::kControl);
    EXPECT_TRUE(notice.fromSimulator);
    EXPECT_EQ(notice.control.command, control::ControlDisplaced);
    EXPECT_EQ(notice.control.argument, second.Handle());
    EXPECT_EQ(first.Receive(100).kind, Kind::kNothing);
}

// Only a client that loses its place is told: one that registers again keeps it and hears only
// its acknowledgement, and a notice that reaches nobody leaves the new registration as it is.
TEST_F(ControlSessionTest, ARegistrationTellsTheClientItReplacesAndNoOther) {
    Open();
    ControlClient& first = NewClient(2030);
    Register(first);
    Register(first);
    EXPECT_EQ(first.Receive(100).kind, Kind::kNothing);

    ControlClient& second = NewClient(2031);
    Register(second);
    const ControlClient::Received notice = first.Receive(2000);
    ASSERT_EQ(notice.kind, Kind::kControl);
    EXPECT_EQ(notice.control.command, control::ControlDisplaced);
    EXPECT_EQ(notice.control.argument, second.Handle());
    EXPECT_EQ(second.Receive(100).kind, Kind::kNothing);

    // second is gone when third takes its place: third is registered all the same.
    second.Close();
    ControlClient& third = NewClient(2032);
    Register(third);
    m_session.NotifyClient(0x0008);
    const ControlClient::Received key = third.Receive(2000);
    ASSERT_EQ(key.kind, Kind::kControl);
    EXPECT_EQ(key.control.command, control::ControlKeyMask);
    EXPECT_EQ(key.control.argument, 0x0008u);
    EXPECT_EQ(m_session.ClientWindow(), third.Handle());
    EXPECT_EQ(first.Receive(50).kind, Kind::kNothing);
}

TEST_F(ControlSessionTest, CommandsAnswerByWhetherTheyAreKnownAndKeysGoOnlyToAConnectedGateway) {
    struct Case {
        uint32_t command;
        uint64_t argument;
        bool connected;
        LRESULT result;
        std::vector<uint16_t> keys;
    };
    const Case kCases[] = {
        {control::ControlKeyMask, 0x0008, true, 1, {0x0008}},
        {control::ControlKeyMask, 0x00010008, true, 1, {0x0008}},  // the high bits are ignored
        {control::ControlKeyMask, 0xFFFFFFFFFFFF0000ull, true, 1, {0x0000}},
        {control::ControlKeyMask, 0x0004, false, 1, {}},  // dropped without a word
        {control::ControlAcknowledge, 0x0008, true, 0, {}},
        {control::ControlDisplaced, 0x0008, true, 0, {}},  // only the simulator sends it
        {0xFFFFFFFF, 0x0008, true, 0, {}},
    };
    Open();
    ControlClient& client = NewClient(2003);
    Register(client);
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << "command " << c.command << ", argument 0x" << std::hex
                                          << c.argument << (c.connected ? "" : ", not connected"));
        m_host.connected = c.connected;
        m_host.keys.clear();
        EXPECT_EQ(m_session.OnControlMessage(c.command, static_cast<LPARAM>(c.argument)), c.result);
        EXPECT_EQ(m_host.keys, c.keys);
        // Nothing of it goes back to the client, which stays registered.
        EXPECT_EQ(m_session.ClientWindow(), client.Handle());
        EXPECT_EQ(client.Receive(20).kind, Kind::kNothing);
    }
    EXPECT_EQ(m_host.copies, 0);
}

TEST_F(ControlSessionTest, EachExportTakesTheHostsPictureAnewAndGoesToTheRegisteredClient) {
    Open();
    // With no client nothing is taken and nothing delivered.
    EXPECT_EQ(m_session.OnControlMessage(control::ControlSendDisplay, 0), 1);
    EXPECT_EQ(m_host.copies, 0);

    ControlClient& client = NewClient(2004);
    Register(client);
    for (int copy = 1; copy <= 2; ++copy) {
        SCOPED_TRACE(::testing::Message() << "export " << copy);
        const ControlClient::Received r = ExportAnsweredWith(client, 1);
        ASSERT_EQ(r.kind, Kind::kCopyData);
        EXPECT_EQ(r.sender, ControlServer::OwnHandle());
        EXPECT_EQ(r.dwData, control::kExportTag);
        ASSERT_EQ(r.data.size(), control::kExportBytes);
        EXPECT_TRUE(r.data == RecordingHost::Picture(copy));
        EXPECT_EQ(m_host.copies, copy);
        EXPECT_EQ(m_session.ClientWindow(), client.Handle());
    }
}

TEST_F(ControlSessionTest, EveryFailedDeliveryForgetsTheClient) {
    struct Case {
        const char* name;
        uint64_t handle;
        // What happens to the registered client, and the delivery that then fails.
        std::function<void(ControlClient&)> fail;
    };
    const Case kCases[] = {
        {"the client answers the export with 0", 2005,
         [this](ControlClient& client) {
             EXPECT_EQ(ExportAnsweredWith(client, 0).kind, Kind::kCopyData);
         }},
        {"the client is gone at the next notification", 2006,
         [this](ControlClient& client) {
             client.Close();
             m_session.NotifyClient(0x0008);
         }},
        {"the client is gone at the next export", 2007,
         [this](ControlClient& client) {
             client.Close();
             EXPECT_EQ(m_session.OnControlMessage(control::ControlSendDisplay, 0), 1);
         }},
    };
    Open();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ControlClient& client = NewClient(c.handle);
        Register(client);
        c.fail(client);
        EXPECT_EQ(m_session.ClientWindow(), 0u);
        // Later keys are not posted until a client registers again.
        m_session.NotifyClient(0x0008);
        EXPECT_EQ(client.Receive(50).kind, Kind::kNothing);
    }
    // Registrations whose acknowledgement reaches nobody replace the client and leave none;
    // the client they replace is told, and hears nothing after that.
    struct Registration {
        uint64_t earlier;
        uint64_t handle;
    };
    const Registration kRegistrations[] = {{2008, 0}, {2009, 424242}};  // nothing binds 424242
    for (const Registration& r : kRegistrations) {
        SCOPED_TRACE(::testing::Message() << "registration of " << r.handle);
        ControlClient& earlier = NewClient(r.earlier);
        Register(earlier);
        EXPECT_EQ(m_session.OnControlMessage(control::ControlRegister, r.handle), 1);
        EXPECT_EQ(m_session.ClientWindow(), 0u);
        const ControlClient::Received notice = earlier.Receive(2000);
        EXPECT_EQ(notice.kind, Kind::kControl);
        EXPECT_EQ(notice.control.command, control::ControlDisplaced);
        EXPECT_EQ(notice.control.argument, r.handle);
        m_session.NotifyClient(0x0008);
        EXPECT_EQ(earlier.Receive(50).kind, Kind::kNothing);
    }
}

// The receiver lets only a bounded number of posts wait in the window's queue: taking each one
// is what makes room for the next, so a client sending more than that bound, one at a time, is
// never cut off.
TEST_F(ControlSessionTest, TakingTheControlMessageMakesRoomForTheNext) {
    EXPECT_FALSE(m_session.TakeMessage(0));
    EXPECT_FALSE(m_session.TakeMessage(WM_PAINT));
    Open();
    m_host.connected = true;
    ControlClient& client = NewClient(2010);
    constexpr int kSends = 3 * ControlServer::kMaxPostsInFlight;
    for (int i = 0; i < kSends; ++i) {
        ASSERT_TRUE(client.Send(control::ControlKeyMask, static_cast<uint64_t>(i)));
        ASSERT_TRUE(PumpUntil([&] { return m_window.controlMessages == i + 1; })) << "send " << i;
    }
    EXPECT_EQ(m_session.Server().DroppedMessages(), 0u);
    ASSERT_EQ(m_host.keys.size(), static_cast<std::size_t>(kSends));
    EXPECT_EQ(m_host.keys.back(), kSends - 1);
}

// A channel that cannot be opened leaves the rest working: keys still reach the gateway, and a
// registration, which cannot be acknowledged, leaves no client.
TEST_F(ControlSessionTest, WithoutAChannelTheCommandsStillWork) {
    unsetenv("XDG_RUNTIME_DIR");
    std::string error;
    EXPECT_FALSE(m_session.Open(&m_window, error));
    EXPECT_NE(error.find("XDG_RUNTIME_DIR"), std::string::npos) << error;
    m_host.connected = true;
    EXPECT_EQ(m_session.OnControlMessage(control::ControlKeyMask, 0x0010), 1);
    EXPECT_EQ(m_host.keys, std::vector<uint16_t>{0x0010});
    EXPECT_EQ(m_session.OnControlMessage(control::ControlRegister, 2011), 1);
    EXPECT_EQ(m_session.ClientWindow(), 0u);
}

// Text commands from two clients, one of them registered: each answer goes to the client that
// asked, in the order asked, and the registration stays as it was.
TEST_F(ControlSessionTest, TextCommandsAreAnsweredToTheirSenderByTheRegisteredHandler) {
    std::vector<std::string> heard;
    ASSERT_TRUE(m_session.RegisterTextCommand("echo", [&](std::string_view arguments) {
        heard.emplace_back(arguments);
        return control::TextAnswer{arguments != "no", "echo " + std::string(arguments)};
    }));
    EXPECT_FALSE(m_session.RegisterTextCommand(
        "echo", [](std::string_view) { return control::TextAnswer{}; }));
    Open();
    ControlClient& registered = NewClient(2020);
    Register(registered);
    ControlClient& other = NewClient(2021);
    struct Case {
        ControlClient* client;
        const char* command;
        const char* answer;
    };
    const Case kCases[] = {
        {&other, "echo one", "ok echo one"},
        {&registered, "echo two", "ok echo two"},
        {&other, "echo no", "error: echo no"},
        {&other, "link show", "error: unknown command 'link'; the commands are echo"},
    };
    const auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(2); };
    for (const Case& c : kCases) {
        platform::ControlError error;
        ASSERT_TRUE(c.client->SendText(c.command, deadline(), error)) << error.message;
    }
    ASSERT_TRUE(PumpUntil([&] { return m_window.controlMessages == 4; }));
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.command);
        const ControlClient::Received answer = c.client->Receive(2000);
        ASSERT_EQ(answer.kind, Kind::kCopyData);
        EXPECT_TRUE(answer.fromSimulator);
        EXPECT_EQ(answer.dwData, platform::kTextAnswerTag);
        EXPECT_EQ(answer.sender, ControlServer::OwnHandle());
        EXPECT_EQ(answer.data, c.answer);
    }
    EXPECT_EQ(heard, (std::vector<std::string>{"one", "two", "no"}));
    EXPECT_EQ(m_session.ClientWindow(), registered.Handle());
    // A post of the receiver's kind with no text behind it changes nothing.
    EXPECT_EQ(m_session.OnControlMessage(platform::kTextCommandPosted, 2021), 1);
    EXPECT_EQ(other.Receive(100).kind, Kind::kNothing);
}

}  // namespace
