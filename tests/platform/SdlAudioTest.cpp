// SDL's include path comes with the SDL backend; a test binary without it has no SDL tests.
#if __has_include(<SDL.h>)

#include <SDL.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/framework/Audio.h"
#include "platform/framework/Wnd.h"
#include "platform/null/NullPlatform.h"
#include "platform/sdl/SdlAudio.h"
#include "support/NoticeWindow.h"
#include "support/TestRuntime.h"

namespace {

const DialogTemplate kTemplate{20, 20, {}};
constexpr auto kNoticeWait = std::chrono::seconds(5);

// Never zero, so the bytes stand out from the silence SDL plays around them.
std::vector<uint8_t> Pattern(std::size_t count, unsigned seed) {
    std::vector<uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<uint8_t>((i * 7 + seed) % 251 + 1);
    }
    return bytes;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool HaveDiskDriver() {
    for (int i = 0; i < SDL_GetNumAudioDrivers(); ++i) {
        if (std::string(SDL_GetAudioDriver(i)) == "disk") {
            return true;
        }
    }
    return false;
}

struct Buffer {
    explicit Buffer(std::vector<uint8_t> bytes) : data(std::move(bytes)) {
        header.lpData = data.data();
        header.dwBufferLength = static_cast<uint32_t>(data.size());
    }
    std::vector<uint8_t> data;
    WAVEHDR header;
};

// SDL's disk driver: what is played goes to a file, what is recorded comes from one. SDL reads
// the variables when its audio starts, so the fixture sets them before the first open and shuts
// SDL's audio down after each test.
class SdlAudioTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (SDL_WasInit(SDL_INIT_AUDIO) != 0) {
            GTEST_SKIP() << "SDL audio was started elsewhere with another driver";
        }
        if (!HaveDiskDriver()) {
            GTEST_SKIP() << "this SDL has no disk audio driver";
        }
        const std::string base =
            ::testing::TempDir() + "sdl_audio_" + std::to_string(getpid()) + "_";
        m_outPath = base + "out.raw";
        m_inPath = base + "in.raw";
        m_env.Set("SDL_AUDIODRIVER", "disk");
        m_env.Set("SDL_DISKAUDIOFILE", m_outPath);
        m_env.Set("SDL_DISKAUDIOFILEIN", m_inPath);
        platform::SetCurrentPlatform(&m_platform);
        platform::SetCurrentAudioDriver(&platform::SdlAudio());
        ASSERT_TRUE(m_window.CreateIndirect());
    }
    void TearDown() override {
        platform::SetCurrentAudioDriver(nullptr);
        if (m_window.IsWindow()) {
            m_window.DestroyWindow();
        }
        platform::SetCurrentPlatform(nullptr);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        m_env.Restore();
        std::remove(m_outPath.c_str());
        std::remove(m_inPath.c_str());
    }

    // The headers of the first `count` notices of that kind, polled until they came or the wait
    // ran out.
    std::vector<const WAVEHDR*> WaitForNotices(UINT message, std::size_t count) {
        std::vector<const WAVEHDR*> headers;
        const auto deadline = std::chrono::steady_clock::now() + kNoticeWait;
        while (headers.size() < count && std::chrono::steady_clock::now() < deadline) {
            m_window.PumpMessages();
            if (m_window.notices.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            for (const testsupport::Notice& notice : m_window.notices) {
                if (notice.message == message) {
                    headers.push_back(notice.header);
                }
            }
            m_window.notices.clear();
        }
        return headers;
    }

    platform::NullPlatform m_platform;
    testsupport::NoticeWindow m_window{&kTemplate};
    std::string m_outPath;
    std::string m_inPath;
    testsupport::SavedEnvironment m_env;
};

TEST_F(SdlAudioTest, PlaysWrittenBuffersInOrder) {
    WaveOutDevice* out = nullptr;
    ASSERT_EQ(waveOutOpen(&out, Pcm16Format(2, 44100), &m_window), MMSYSERR_NOERROR)
        << SDL_GetError();
    ASSERT_STREQ(SDL_GetCurrentAudioDriver(), "disk");
    // A little over one SDL buffer each, so the second starts inside a callback.
    std::deque<Buffer> buffers;
    buffers.emplace_back(Pattern(4400, 1));
    buffers.emplace_back(Pattern(4400, 2));
    for (Buffer& buffer : buffers) {
        ASSERT_EQ(waveOutPrepareHeader(out, &buffer.header), MMSYSERR_NOERROR);
        ASSERT_EQ(waveOutWrite(out, &buffer.header), MMSYSERR_NOERROR);
    }
    const std::vector<const WAVEHDR*> done = WaitForNotices(MM_WOM_DONE, 2);
    EXPECT_EQ(done, (std::vector<const WAVEHDR*>{&buffers[0].header, &buffers[1].header}));
    if (done.size() < 2) {
        waveOutReset(out);
    }
    ASSERT_EQ(waveOutClose(out), MMSYSERR_NOERROR);

    std::vector<uint8_t> expected = buffers[0].data;
    expected.insert(expected.end(), buffers[1].data.begin(), buffers[1].data.end());
    const std::vector<uint8_t> written = ReadFile(m_outPath);
    EXPECT_NE(std::search(written.begin(), written.end(), expected.begin(), expected.end()),
              written.end())
        << "the played bytes are not in the file of " << written.size() << " bytes";
}

TEST_F(SdlAudioTest, RecordsTheInputFromItsStart) {
    constexpr std::size_t kBufferBytes = 512;
    const std::vector<uint8_t> source = Pattern(4096, 3);
    {
        std::ofstream file(m_inPath, std::ios::binary);
        file.write(reinterpret_cast<const char*>(source.data()),
                   static_cast<std::streamsize>(source.size()));
    }
    WaveInDevice* in = nullptr;
    ASSERT_EQ(waveInOpen(&in, Pcm16Format(1, 8000), &m_window), MMSYSERR_NOERROR) << SDL_GetError();
    std::deque<Buffer> buffers;
    for (int i = 0; i < 3; ++i) {
        Buffer& buffer = buffers.emplace_back(std::vector<uint8_t>(kBufferBytes));
        ASSERT_EQ(waveInPrepareHeader(in, &buffer.header), MMSYSERR_NOERROR);
        ASSERT_EQ(waveInAddBuffer(in, &buffer.header), MMSYSERR_NOERROR);
    }
    ASSERT_EQ(waveInStart(in), MMSYSERR_NOERROR);
    const std::vector<const WAVEHDR*> done = WaitForNotices(MM_WIM_DATA, 3);
    EXPECT_EQ(waveInReset(in), MMSYSERR_NOERROR);
    ASSERT_EQ(waveInClose(in), MMSYSERR_NOERROR);

    ASSERT_EQ(done.size(), 3u);
    for (std::size_t i = 0; i < buffers.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(done[i], &buffers[i].header);
        EXPECT_EQ(buffers[i].header.dwBytesRecorded, kBufferBytes);
        EXPECT_TRUE(std::equal(buffers[i].data.begin(), buffers[i].data.end(),
                               source.begin() + static_cast<std::ptrdiff_t>(i * kBufferBytes)));
    }
}

}  // namespace

#endif  // __has_include(<SDL.h>)

namespace {

// Without a sound device the program says so once, in one line, and the sound library's own
// lines stay out of stderr. Run in a child, so SDL's audio state here stays untouched.
TEST(SdlAudioWithoutDevice, SaysOnceThatTheHandsetRunsSilent) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(pipeFds[1], STDERR_FILENO);
        close(pipeFds[0]);
        // ALSA with a device that does not exist: what a machine without sound looks like.
        setenv("SDL_AUDIODRIVER", "alsa", 1);
        setenv("AUDIODEV", "hw:97,0", 1);
        int opened = 0;
        for (int i = 0; i < 3; ++i) {
            opened +=
                platform::SdlAudio().OpenOutput(Pcm16Format(2, 44100), [](uint8_t*, std::size_t) {})
                    ? 1
                    : 0;
            opened += platform::SdlAudio().OpenInput(Pcm16Format(1, 8000),
                                                     [](const uint8_t*, std::size_t) {})
                          ? 1
                          : 0;
        }
        _exit(opened == 0 ? 0 : 3);
    }
    close(pipeFds[1]);
    std::string err;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0) {
        err.append(buffer, static_cast<std::size_t>(got));
    }
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) {
        GTEST_SKIP() << "this machine has that sound device";
    }
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.rfind("quibb-mini: no sound output (", 0), 0u) << err;
    EXPECT_NE(err.find("); the handset runs silent\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("ALSA lib"), std::string::npos) << err;
}

}  // namespace
