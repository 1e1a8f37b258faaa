#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ControlChannel.h"
#include "platform/framework/Wnd.h"
#include "platform/null/NullPlatform.h"
#include "support/TestRuntime.h"

namespace {

using platform::ControlClient;
using platform::ControlDatagram;
using platform::ControlServer;
using platform::CopyDataView;
using Kind = ControlClient::Received::Kind;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kClientHandle = 4242;
constexpr int kWaitMs = 2000;

Bytes LittleEndian(uint64_t value, int count) {
    Bytes out;
    for (int i = 0; i < count; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
    return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

Bytes ControlBytes(uint32_t command, uint32_t pad, uint64_t argument) {
    return Concat({LittleEndian(command, 4), LittleEndian(pad, 4), LittleEndian(argument, 8)});
}

Bytes CopyBytes(uint32_t command, uint32_t pad, uint64_t sender, uint32_t dwData, uint32_t cbData,
                const Bytes& data) {
    return Concat({LittleEndian(command, 4), LittleEndian(pad, 4), LittleEndian(sender, 8),
                   LittleEndian(dwData, 4), LittleEndian(cbData, 4), data});
}

TEST(ControlChannelDatagramTest, ParsesOnlyTheExactLayout) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool valid;
        ControlDatagram expected;
    };
    const Case kCases[] = {
        {"small", ControlBytes(2, 0, 8), true, {2, 8}},
        {"every byte counts",
         ControlBytes(0x04030201, 0, 0x0C0B0A0908070605ull),
         true,
         {0x04030201, 0x0C0B0A0908070605ull}},
        {"non-zero pad", ControlBytes(2, 1, 8), false, {}},
        {"pad high byte", ControlBytes(2, 0x01000000, 8), false, {}},
        {"one short", Bytes(15, 0), false, {}},
        {"one long", Concat({ControlBytes(2, 0, 8), {0}}), false, {}},
        {"empty", Bytes{}, false, {}},
    };
    for (const Case& c : kCases) {
        ControlDatagram parsed{99, 99};
        EXPECT_EQ(platform::ParseControlDatagram(c.bytes.data(), c.bytes.size(), parsed), c.valid)
            << c.name;
        if (c.valid) {
            EXPECT_EQ(parsed.command, c.expected.command) << c.name;
            EXPECT_EQ(parsed.argument, c.expected.argument) << c.name;
            uint8_t encoded[platform::kControlDatagramBytes];
            platform::EncodeControlDatagram(c.expected, encoded);
            EXPECT_EQ(Bytes(encoded, encoded + sizeof encoded), c.bytes) << c.name;
        }
    }
}

TEST(ControlChannelDatagramTest, ParsesOnlyConsistentDataCopies) {
    const Bytes payload{0xAA, 0xBB, 0xCC};
    struct Case {
        const char* name;
        Bytes bytes;
        bool valid;
        uint32_t cbData;
    };
    const Case kCases[] = {
        {"three bytes", CopyBytes(0x4A, 0, 0x0807060504030201ull, 0x0D0C0B0A, 3, payload), true, 3},
        {"no bytes", CopyBytes(0x4A, 0, 0x0807060504030201ull, 0x0D0C0B0A, 0, {}), true, 0},
        {"count above the bytes", CopyBytes(0x4A, 0, 1, 2, 4, payload), false, 0},
        {"count below the bytes", CopyBytes(0x4A, 0, 1, 2, 2, payload), false, 0},
        {"other command", CopyBytes(0x4B, 0, 1, 2, 3, payload), false, 0},
        {"non-zero pad", CopyBytes(0x4A, 0x100, 1, 2, 3, payload), false, 0},
        {"header cut short",
         [] {
             Bytes header = CopyBytes(0x4A, 0, 1, 2, 0, {});
             header.pop_back();
             return header;
         }(),
         false, 0},
    };
    for (const Case& c : kCases) {
        CopyDataView view;
        ASSERT_EQ(platform::ParseCopyDataDatagram(c.bytes.data(), c.bytes.size(), view), c.valid)
            << c.name;
        if (c.valid) {
            EXPECT_EQ(view.sender, 0x0807060504030201ull) << c.name;
            EXPECT_EQ(view.dwData, 0x0D0C0B0Au) << c.name;
            EXPECT_EQ(view.cbData, c.cbData) << c.name;
            EXPECT_EQ(view.data, c.bytes.data() + platform::kCopyDataHeaderBytes) << c.name;
            EXPECT_EQ(Bytes(view.data, view.data + view.cbData),
                      Bytes(payload.begin(), payload.begin() + c.cbData))
                << c.name;
        }
    }
}

TEST(ControlChannelDatagramTest, EncodesDataCopiesAndAnswersByteForByte) {
    const Bytes payload{0xAA, 0xBB, 0xCC};
    const Bytes largest(platform::kMaxCopyDataBytes + 1, 0x5A);
    struct Case {
        const char* name;
        COPYDATASTRUCT record;
        bool encoded;
        Bytes expected;
    };
    const Case kCases[] = {
        {"three bytes",
         {0x0D0C0B0A, 3, payload.data()},
         true,
         CopyBytes(0x4A, 0, 0x0807060504030201ull, 0x0D0C0B0A, 3, payload)},
        {"no bytes, no address",
         {7, 0, nullptr},
         true,
         CopyBytes(0x4A, 0, 0x0807060504030201ull, 7, 0, {})},
        {"the largest copy",
         {0, static_cast<uint32_t>(platform::kMaxCopyDataBytes), largest.data()},
         true,
         CopyBytes(0x4A, 0, 0x0807060504030201ull, 0,
                   static_cast<uint32_t>(platform::kMaxCopyDataBytes),
                   Bytes(largest.begin(), largest.end() - 1))},
        {"one byte over the largest",
         {0, static_cast<uint32_t>(largest.size()), largest.data()},
         false,
         {}},
        {"bytes without an address", {0, 3, nullptr}, false, {}},
    };
    for (const Case& c : kCases) {
        Bytes out{0x11};
        ASSERT_EQ(platform::EncodeCopyDataDatagram(0x0807060504030201ull, c.record, out), c.encoded)
            << c.name;
        EXPECT_EQ(out, c.encoded ? c.expected : Bytes{0x11}) << c.name;
    }

    uint8_t answer[platform::kCopyAnswerBytes];
    platform::EncodeCopyAnswer(0x8877665544332211ull, answer);
    EXPECT_EQ(Bytes(answer, answer + sizeof answer), LittleEndian(0x8877665544332211ull, 8));
    const Bytes nine = Concat({LittleEndian(1, 8), {0}});
    uint64_t result = 42;
    EXPECT_FALSE(platform::ParseCopyAnswer(nine.data(), 7, result));
    EXPECT_FALSE(platform::ParseCopyAnswer(nine.data(), nine.size(), result));
    EXPECT_EQ(result, 42u);
    EXPECT_TRUE(platform::ParseCopyAnswer(nine.data(), 8, result));
    EXPECT_EQ(result, 1u);
}

TEST(ControlChannelNamesTest, OneNumberPerName) {
    const UINT first = platform::RegisterWindowMessage("control test: first");
    const UINT second = platform::RegisterWindowMessage("control test: second");
    EXPECT_GE(first, WM_REGISTERED_FIRST);
    EXPECT_GE(second, WM_REGISTERED_FIRST);
    EXPECT_NE(first, second);
    EXPECT_EQ(platform::RegisterWindowMessage("control test: first"), first);
    EXPECT_EQ(platform::RegisterWindowMessage(std::string("control test: second").c_str()), second);
    EXPECT_EQ(platform::RegisterWindowMessage(""), 0u);
    EXPECT_EQ(platform::RegisterWindowMessage(nullptr), 0u);
}

const DialogTemplate kTemplate{20, 20, {}};

// Every test has its own XDG_RUNTIME_DIR and a window of the null platform that collects what
// the receiver thread posts.
class ControlChannelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(m_runtime.Path().empty());
        m_runtimeDir = m_runtime.Path();
        m_dir = m_runtimeDir + "/" + platform::kControlChannelName;
        platform::SetCurrentPlatform(&m_platform);
        ASSERT_TRUE(m_window.CreateIndirect());
        m_message = platform::RegisterWindowMessage("control channel test");
    }
    void TearDown() override {
        m_server.Close();
        m_window.DestroyWindow();
        platform::SetCurrentPlatform(nullptr);
    }

    void OpenServer() {
        std::string error;
        ASSERT_TRUE(m_server.Open(&m_window, m_message, error)) << error;
    }
    void OpenClient(ControlClient& client, uint64_t handle = kClientHandle) {
        std::string error;
        ASSERT_TRUE(client.Open(handle, error)) << error;
    }

    // The next post of the test's message, skipping the window's own traffic.
    std::optional<MSG> NextPost() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        while (std::chrono::steady_clock::now() < deadline) {
            MSG msg;
            while (m_platform.LastBackend()->PeekMessage(msg)) {
                if (msg.message == m_message) {
                    return msg;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return std::nullopt;
    }

    // A socket bound where the simulator's would be, which the test reads itself or not at all.
    int BindStandIn() {
        mkdir(m_dir.c_str(), 0700);
        const sockaddr_un address = AddressOf("simulator");
        const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        return fd;
    }

    // Queues empty datagrams at the stand-in until it takes no more, as a flood of other
    // clients would. A sender's own buffer holds only so many: fresh senders join until the
    // first datagram of one is refused. The datagrams stay queued after their senders close.
    void FillQueue() {
        const sockaddr_un address = AddressOf("simulator");
        for (int senders = 0; senders < 1000; ++senders) {
            const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            int sent = 0;
            while (sendto(fd, "", 0, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&address),
                          sizeof address) == 0) {
                ++sent;
            }
            const int reason = errno;
            close(fd);
            ASSERT_EQ(reason, EAGAIN);
            if (sent == 0) {
                return;
            }
        }
        FAIL() << "the stand-in's queue never filled";
    }

    sockaddr_un AddressOf(const std::string& name) const {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = m_dir + "/" + name;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        return address;
    }

    bool SendRaw(const std::string& name, const Bytes& bytes) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = m_dir + "/" + name;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const ssize_t sent = sendto(fd, bytes.data(), bytes.size(), 0,
                                    reinterpret_cast<const sockaddr*>(&address), sizeof address);
        close(fd);
        return sent == static_cast<ssize_t>(bytes.size());
    }

    platform::NullPlatform m_platform;
    CDialog m_window{&kTemplate, nullptr};
    ControlServer m_server;
    UINT m_message = 0;
    std::string m_runtimeDir;
    std::string m_dir;
    testsupport::ScopedRuntimeDir m_runtime{"quibb-control"};
};

TEST_F(ControlChannelTest, DirectoryFollowsTheRuntimeDirectory) {
    EXPECT_EQ(platform::ControlDirectory(), m_dir);
    setenv("XDG_RUNTIME_DIR", "", 1);
    EXPECT_EQ(platform::ControlDirectory(), "");
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(platform::ControlDirectory(), "");
    std::string error;
    EXPECT_FALSE(m_server.Open(&m_window, m_message, error));
    EXPECT_NE(error.find("XDG_RUNTIME_DIR"), std::string::npos) << error;
}

TEST_F(ControlChannelTest, OpenMakesAPrivateDirectory) {
    const mode_t oldMask = umask(0277);  // a mask that would leave the owner without access
    OpenServer();
    umask(oldMask);
    struct stat info {};
    ASSERT_EQ(lstat(m_dir.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(lstat((m_dir + "/simulator").c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
}

TEST_F(ControlChannelTest, OpenRefusesADirectoryThatIsNotPrivate) {
    const std::string elsewhere = m_runtimeDir + "/elsewhere";
    struct Case {
        const char* name;
        void (*make)(const std::string& dir, const std::string& elsewhere);
    };
    const Case kCases[] = {
        {"mode 0755",
         [](const std::string& dir, const std::string&) {
             ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
             ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
         }},
        {"symlink to a private directory",
         [](const std::string& dir, const std::string& target) {
             ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
             ASSERT_EQ(symlink(target.c_str(), dir.c_str()), 0);
         }},
        {"plain file",
         [](const std::string& dir, const std::string&) {
             FILE* file = std::fopen(dir.c_str(), "w");
             ASSERT_NE(file, nullptr);
             std::fclose(file);
         }},
    };
    for (const Case& c : kCases) {
        c.make(m_dir, elsewhere);
        std::string error;
        EXPECT_FALSE(m_server.Open(&m_window, m_message, error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
        EXPECT_EQ(error.find('\n'), std::string::npos) << c.name;
        ControlClient client;
        EXPECT_FALSE(client.Open(kClientHandle, error)) << c.name;
        std::filesystem::remove_all(m_dir);
        std::filesystem::remove_all(elsewhere);
    }
}

TEST_F(ControlChannelTest, ClientCommandReachesTheWindow) {
    OpenServer();
    ControlClient client;
    OpenClient(client);
    EXPECT_EQ(client.Handle(), kClientHandle);
    ASSERT_TRUE(client.Send(2, 0x8877665544332211ull));
    const std::optional<MSG> post = NextPost();
    ASSERT_TRUE(post);
    EXPECT_EQ(post->wParam, 2u);
    EXPECT_EQ(post->lParam, static_cast<LPARAM>(0x8877665544332211ull));
}

TEST_F(ControlChannelTest, MalformedDatagramsAreDroppedAndServingGoesOn) {
    OpenServer();
    const Bytes kMalformed[] = {
        Bytes{},
        Bytes(15, 0),
        Concat({ControlBytes(1, 0, 1), {0}}),
        ControlBytes(1, 7, 1),
        CopyBytes(0x4A, 0, 1, 2, 0, {}),
        Concat({ControlBytes(1, 0, 1), Bytes(70000, 0)}),  // longer than any receive buffer
    };
    for (const Bytes& bytes : kMalformed) {
        ASSERT_TRUE(SendRaw("simulator", bytes)) << bytes.size();
    }
    ASSERT_TRUE(SendRaw("simulator", ControlBytes(5, 0, 55)));
    const std::optional<MSG> post = NextPost();
    ASSERT_TRUE(post);
    EXPECT_EQ(post->wParam, 5u);
    EXPECT_EQ(post->lParam, 55);
}

TEST_F(ControlChannelTest, PostReachesOnlyAClientThatExists) {
    ControlClient client;
    EXPECT_FALSE(m_server.Post(kClientHandle, 1, 2));  // not open
    OpenServer();
    OpenClient(client);
    ASSERT_TRUE(m_server.Post(kClientHandle, 1, 0xFEDCBA9876543210ull));
    const ControlClient::Received got = client.Receive(kWaitMs);
    ASSERT_EQ(got.kind, Kind::kControl);
    EXPECT_EQ(got.control.command, 1u);
    EXPECT_EQ(got.control.argument, 0xFEDCBA9876543210ull);

    EXPECT_FALSE(m_server.Post(kClientHandle + 1, 1, 2));
    EXPECT_FALSE(m_server.Post(0, 1, 2));
    client.Close();
    EXPECT_FALSE(m_server.Post(kClientHandle, 1, 2));
    EXPECT_EQ(client.Receive(0).kind, Kind::kNothing);
}

TEST_F(ControlChannelTest, DataCopyRoundTripReturnsTheClientsAnswer) {
    OpenServer();
    Bytes pixels(65536);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        pixels[i] = static_cast<uint8_t>(i * 31 + i / 256);
    }
    const COPYDATASTRUCT record{0x0D0C0B0A, static_cast<uint32_t>(pixels.size()), pixels.data()};
    struct Case {
        uint64_t answer;
        LRESULT expected;
    };
    // The top bit set is above LRESULT's range and must still read as non-zero.
    const Case kCases[] = {{7, 7}, {0, 0}, {1ull << 63, static_cast<LRESULT>(1ull << 63)}};
    for (const Case& c : kCases) {
        ControlClient client;
        OpenClient(client);
        ControlClient::Received got;
        std::thread answering([&] { got = client.Receive(kWaitMs, c.answer); });
        const LRESULT result = m_server.SendCopyData(kClientHandle, 0x0102030405060708ull, record);
        answering.join();
        EXPECT_EQ(result, c.expected) << c.answer;
        ASSERT_EQ(got.kind, Kind::kCopyData) << c.answer;
        EXPECT_EQ(got.sender, 0x0102030405060708ull);
        EXPECT_EQ(got.dwData, 0x0D0C0B0Au);
        EXPECT_TRUE(got.data == std::string(pixels.begin(), pixels.end()));
    }
    // Each exchange removes the socket it bound.
    for (const auto& entry : std::filesystem::directory_iterator(m_dir)) {
        EXPECT_EQ(entry.path().filename().string().rfind("copy-", 0), std::string::npos)
            << entry.path();
    }
}

TEST_F(ControlChannelTest, DataCopyWithoutAnAnswerGivesZeroAtTheTimeout) {
    OpenServer();
    const uint8_t byte = 1;
    const COPYDATASTRUCT record{0, 1, &byte};
    EXPECT_EQ(m_server.SendCopyData(kClientHandle, 1, record, 200), 0);  // nobody there

    ControlClient silent;
    OpenClient(silent);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m_server.SendCopyData(kClientHandle, 1, record, 200), 0);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(200));
    EXPECT_LT(waited, std::chrono::milliseconds(kWaitMs));
}

TEST_F(ControlChannelTest, CloseTwiceIsHarmlessAndRemovesTheSocket) {
    OpenServer();
    m_server.Close();
    m_server.Close();
    struct stat info {};
    EXPECT_NE(lstat((m_dir + "/simulator").c_str(), &info), 0);
    EXPECT_FALSE(m_server.Post(kClientHandle, 1, 2));
    OpenServer();  // and opens again after
}

TEST_F(ControlChannelTest, ReplacesTheSocketOfADeadServer) {
    ASSERT_EQ(mkdir(m_dir.c_str(), 0700), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = m_dir + "/simulator";
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    close(fd);  // the file stays behind, as after a crash

    OpenServer();
    ControlClient client;
    OpenClient(client);
    ASSERT_TRUE(client.Send(3, 0));
    const std::optional<MSG> post = NextPost();
    ASSERT_TRUE(post);
    EXPECT_EQ(post->wParam, 3u);
}

TEST_F(ControlChannelTest, LeavesASocketInUseAlone) {
    OpenServer();
    {
        SCOPED_TRACE("a second server while the first serves");
        ControlServer second;
        std::string error;
        EXPECT_FALSE(second.Open(&m_window, m_message, error));
        EXPECT_NE(error.find("in use"), std::string::npos) << error;
    }
    {
        SCOPED_TRACE("a second client with the same handle");
        ControlClient first;
        OpenClient(first);
        ControlClient second;
        std::string error;
        EXPECT_FALSE(second.Open(kClientHandle, error));
        EXPECT_TRUE(m_server.Post(kClientHandle, 2, 8));
        EXPECT_EQ(first.Receive(2000).control.argument, 8u);
    }
    // The first server still hears its clients.
    ControlClient client;
    OpenClient(client, kClientHandle + 1);
    ASSERT_TRUE(client.Send(3, 0));
    const std::optional<MSG> post = NextPost();
    ASSERT_TRUE(post);
    EXPECT_EQ(post->wParam, 3u);
}

TEST_F(ControlChannelTest, ClientNeedsTheSimulatorsDirectory) {
    ControlClient client;
    std::string error;
    EXPECT_FALSE(client.Open(kClientHandle, error));
    EXPECT_NE(error.find(m_dir), std::string::npos) << error;
    EXPECT_FALSE(client.Send(2, 8));

    OpenServer();
    ASSERT_TRUE(client.Open(0, error)) << error;
    EXPECT_EQ(client.Handle(), static_cast<uint64_t>(getpid()));
    struct stat info {};
    const std::string path = m_dir + "/client-" + std::to_string(getpid());
    EXPECT_EQ(lstat(path.c_str(), &info), 0);
    client.Close();
    EXPECT_NE(lstat(path.c_str(), &info), 0);
}

using platform::ControlError;
using platform::ControlFailure;
using Wait = ControlClient::Wait;

ControlClient::Deadline In(int ms) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

TEST_F(ControlChannelTest, ConnectTellsWhyThereIsNoSimulator) {
    struct Case {
        const char* name;
        std::function<void()> make;
        ControlFailure failure;
        const char* words;
    };
    const Case kCases[] = {
        {"no runtime directory", [] { unsetenv("XDG_RUNTIME_DIR"); }, ControlFailure::kNoChannel,
         "XDG_RUNTIME_DIR is not set"},
        {"no channel directory", [] {}, ControlFailure::kNotRunning,
         "-D11F83DE9582 does not exist"},
        {"mode 0755",
         [this] {
             ASSERT_EQ(mkdir(m_dir.c_str(), 0700), 0);
             ASSERT_EQ(chmod(m_dir.c_str(), 0755), 0);
         },
         ControlFailure::kNoChannel, "(it has mode 0755)"},
        {"symlink to a private directory",
         [this] {
             const std::string target = m_runtimeDir + "/elsewhere";
             ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
             ASSERT_EQ(symlink(target.c_str(), m_dir.c_str()), 0);
         },
         ControlFailure::kNoChannel, "it must be a directory of this user with mode 0700"},
        {"no socket", [this] { ASSERT_EQ(mkdir(m_dir.c_str(), 0700), 0); },
         ControlFailure::kNotRunning, "/simulator does not exist"},
        {"a socket left by a simulator that has ended", [this] { close(BindStandIn()); },
         ControlFailure::kNotRunning, "/simulator was left by one that has ended"},
    };
    for (const Case& c : kCases) {
        c.make();
        ControlClient client;
        ControlError error;
        EXPECT_FALSE(client.Connect(error)) << c.name;
        EXPECT_EQ(error.failure, c.failure) << c.name;
        EXPECT_NE(error.message.find(c.words), std::string::npos)
            << c.name << ": " << error.message;
        EXPECT_EQ(error.message.find('\n'), std::string::npos) << c.name;
        EXPECT_EQ(client.SimulatorPath(), "") << c.name;
        EXPECT_FALSE(client.SimulatorEnded()) << c.name;
        EXPECT_FALSE(client.SendAndWait(2, 8, In(0), error)) << c.name;
        setenv("XDG_RUNTIME_DIR", m_runtimeDir.c_str(), 1);
        std::filesystem::remove_all(m_dir);
        std::filesystem::remove_all(m_runtimeDir + "/elsewhere");
    }
}

TEST_F(ControlChannelTest, SendAndWaitReturnsOnceTheSimulatorHasRead) {
    OpenServer();
    ControlClient client;
    ControlError error;
    ASSERT_TRUE(client.Connect(error)) << error.message;
    EXPECT_EQ(client.SimulatorPath(), m_dir + "/simulator");
    // The sender binds nothing of its own.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir),
                            std::filesystem::directory_iterator()),
              1);
    ASSERT_TRUE(client.SendAndWait(2, 0x8877665544332211ull, In(kWaitMs), error)) << error.message;
    const std::optional<MSG> post = NextPost();
    ASSERT_TRUE(post);
    EXPECT_EQ(post->wParam, 2u);
    EXPECT_EQ(post->lParam, static_cast<LPARAM>(0x8877665544332211ull));
}

TEST_F(ControlChannelTest, SendAndWaitTellsAStoppedSimulatorFromAFullQueue) {
    const int standIn = BindStandIn();
    ControlClient client;
    ControlError error;
    ASSERT_TRUE(client.Connect(error)) << error.message;
    {
        SCOPED_TRACE("nothing reads the message");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(client.SendAndWait(2, 8, In(200), error));
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
        EXPECT_EQ(error.failure, ControlFailure::kNotRead);
        EXPECT_NE(error.message.find("does not read its messages"), std::string::npos)
            << error.message;
    }
    FillQueue();
    {
        SCOPED_TRACE("the queue stays full");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(client.SendAndWait(2, 8, In(200), error));
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
        EXPECT_EQ(error.failure, ControlFailure::kQueueFull);
        EXPECT_NE(error.message.find("its queue is full"), std::string::npos) << error.message;
    }
    {
        SCOPED_TRACE("the queue has room after a while");
        std::atomic<bool> heard{false};
        std::thread reader([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            uint8_t bytes[64];
            // Reads the flood, then the message; 2 s without one ends it.
            const timeval patience{2, 0};
            setsockopt(standIn, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
            for (ssize_t got; !heard && (got = recv(standIn, bytes, sizeof bytes, 0)) >= 0;) {
                heard = got == static_cast<ssize_t>(platform::kControlDatagramBytes) &&
                        Bytes(bytes, bytes + got) == ControlBytes(2, 0, 77);
            }
        });
        EXPECT_TRUE(client.SendAndWait(2, 77, In(kWaitMs), error)) << error.message;
        reader.join();
        EXPECT_TRUE(heard);
    }
    close(standIn);
}

TEST_F(ControlChannelTest, SimulatorEndedOnceItsSocketIsLeftOrGone) {
    struct Case {
        const char* name;
        bool leavesItsSocket;
    };
    for (const Case& c : {Case{"killed", true}, Case{"closed", false}}) {
        const int standIn = BindStandIn();
        ControlClient client;
        ControlError error;
        ASSERT_TRUE(client.Connect(error)) << c.name << ": " << error.message;
        EXPECT_FALSE(client.SimulatorEnded()) << c.name;
        close(standIn);
        if (!c.leavesItsSocket) {
            unlink((m_dir + "/simulator").c_str());
        }
        EXPECT_TRUE(client.SimulatorEnded()) << c.name;
        EXPECT_FALSE(client.SendAndWait(2, 8, In(kWaitMs), error)) << c.name;
        EXPECT_EQ(error.failure, ControlFailure::kEnded) << c.name;
        EXPECT_NE(error.message.find("/simulator has ended"), std::string::npos)
            << c.name << ": " << error.message;
        std::filesystem::remove_all(m_dir);
    }
    // The simulator's own close removes its socket as well.
    OpenServer();
    ControlClient client;
    ControlError error;
    ASSERT_TRUE(client.Connect(error)) << error.message;
    EXPECT_FALSE(client.SimulatorEnded());
    m_server.Close();
    EXPECT_TRUE(client.SimulatorEnded());
}

TEST_F(ControlChannelTest, ReceiveTellsTheSimulatorFromOtherSenders) {
    OpenServer();
    ControlClient client;
    ControlError error;
    ASSERT_TRUE(client.Open(kClientHandle, error)) << error.message;
    ASSERT_TRUE(m_server.Post(kClientHandle, 1, 5));
    ASSERT_TRUE(SendRaw("client-" + std::to_string(kClientHandle), ControlBytes(1, 0, 6)));
    const struct {
        uint64_t argument;
        bool fromSimulator;
    } kExpected[] = {{5, true}, {6, false}};
    for (const auto& expected : kExpected) {
        ControlClient::Received got;
        ASSERT_EQ(client.Receive(false, In(kWaitMs), got, error), Wait::kGot) << error.message;
        ASSERT_EQ(got.kind, Kind::kControl);
        EXPECT_EQ(got.control.argument, expected.argument);
        EXPECT_EQ(got.fromSimulator, expected.fromSimulator) << expected.argument;
    }
    ControlClient::Received got;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Receive(false, In(100), got, error), Wait::kTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(got.kind, Kind::kNothing);
    client.Close();
    EXPECT_EQ(client.Receive(false, In(100), got, error), Wait::kFailed);
    EXPECT_EQ(error.failure, ControlFailure::kLocal);
}

// A socket bound in the channel's directory under name, for datagrams the test makes itself.
int BindIn(const std::string& dir, const std::string& name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = dir + "/" + name;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    return fd;
}

Bytes TextBytes(uint64_t sender, uint32_t tag, const std::string& text) {
    return CopyBytes(0x4A, 0, sender, tag, static_cast<uint32_t>(text.size()),
                     Bytes(text.begin(), text.end()));
}

TEST_F(ControlChannelTest, TextCommandsComeOnlyFromTheClientTheyNameAndWaitForTheWindow) {
    OpenServer();
    ControlClient client;
    OpenClient(client);
    ControlError error;
    ASSERT_TRUE(client.SendText("link show", In(kWaitMs), error)) << error.message;
    const std::optional<MSG> post = NextPost();
    ASSERT_TRUE(post);
    EXPECT_EQ(post->wParam, platform::kTextCommandPosted);
    EXPECT_EQ(post->lParam, static_cast<LPARAM>(kClientHandle));
    uint64_t handle = 0;
    std::string text;
    ASSERT_TRUE(m_server.TakeText(handle, text));
    EXPECT_EQ(handle, kClientHandle);
    EXPECT_EQ(text, "link show");
    EXPECT_FALSE(m_server.TakeText(handle, text));

    // None of these is posted: a text in another client's name, from no client socket, with
    // another tag, too long, or a plain datagram that would pass for the receiver's post.
    const int other = BindIn(m_dir, "client-9");
    const sockaddr_un simulator = AddressOf("simulator");
    const auto sendFromOther = [&](const Bytes& bytes) {
        ASSERT_EQ(sendto(other, bytes.data(), bytes.size(), 0,
                         reinterpret_cast<const sockaddr*>(&simulator), sizeof simulator),
                  static_cast<ssize_t>(bytes.size()));
    };
    sendFromOther(TextBytes(kClientHandle, platform::kTextCommandTag, "link drop"));
    sendFromOther(TextBytes(9, platform::kTextAnswerTag, "link drop"));
    sendFromOther(TextBytes(9, platform::kTextCommandTag, std::string(1025, 'x')));
    sendFromOther(TextBytes(0, platform::kTextCommandTag, "link drop"));
    sendFromOther(ControlBytes(platform::kTextCommandPosted, 0, 9));
    ASSERT_TRUE(SendRaw("simulator", TextBytes(9, platform::kTextCommandTag, "link drop")));
    // ...while one of the longest is.
    sendFromOther(TextBytes(9, platform::kTextCommandTag, std::string(1024, 'y')));
    const std::optional<MSG> longest = NextPost();
    ASSERT_TRUE(longest);
    EXPECT_EQ(longest->wParam, platform::kTextCommandPosted);
    EXPECT_EQ(longest->lParam, 9);
    ASSERT_TRUE(m_server.TakeText(handle, text));
    EXPECT_EQ(text, std::string(1024, 'y'));
    EXPECT_FALSE(m_server.TakeText(handle, text));
    close(other);

    EXPECT_FALSE(client.SendText(std::string(1025, 'x'), In(kWaitMs), error));
    EXPECT_EQ(error.failure, ControlFailure::kLocal);
}

TEST_F(ControlChannelTest, TextAnswersReachTheirClientAndAreNotAnswered) {
    // A stand-in for the simulator's socket sees whatever the client sends back.
    const int standIn = BindStandIn();
    ControlClient client;
    OpenClient(client);
    const sockaddr_un clientAddress = AddressOf("client-" + std::to_string(kClientHandle));
    const Bytes answer = TextBytes(77, platform::kTextAnswerTag, "ok done");
    ASSERT_EQ(sendto(standIn, answer.data(), answer.size(), 0,
                     reinterpret_cast<const sockaddr*>(&clientAddress), sizeof clientAddress),
              static_cast<ssize_t>(answer.size()));
    ControlClient::Received got;
    ControlError error;
    ASSERT_EQ(client.Receive(false, In(kWaitMs), got, error), Wait::kGot) << error.message;
    EXPECT_EQ(got.kind, Kind::kCopyData);
    EXPECT_TRUE(got.fromSimulator);
    EXPECT_EQ(got.dwData, platform::kTextAnswerTag);
    EXPECT_EQ(got.sender, 77u);
    EXPECT_EQ(got.data, "ok done");
    uint8_t buffer[64];
    EXPECT_EQ(recv(standIn, buffer, sizeof buffer, MSG_DONTWAIT), -1) << "an answer to a text";
    close(standIn);
    unlink((m_dir + "/simulator").c_str());

    OpenServer();
    EXPECT_TRUE(m_server.SendText(kClientHandle, 78, "error: no"));
    ASSERT_EQ(client.Receive(false, In(kWaitMs), got, error), Wait::kGot) << error.message;
    EXPECT_EQ(got.kind, Kind::kCopyData);
    EXPECT_TRUE(got.fromSimulator);
    EXPECT_EQ(got.data, "error: no");
    EXPECT_FALSE(m_server.SendText(kClientHandle, 78, std::string(1025, 'x')));
    EXPECT_FALSE(m_server.SendText(0, 78, "ok"));
    EXPECT_FALSE(m_server.SendText(kClientHandle + 1, 78, "ok")) << "nobody there";
}

}  // namespace
