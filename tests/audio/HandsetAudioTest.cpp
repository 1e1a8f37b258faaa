// The handset's audio on its own, against the fake sound system: the gateway's messages are
// called as the link's worker would call them, the devices' notices reach it through a plain
// window pumped as the user-interface thread would, and the link is a recorder.

#include "audio/HandsetAudio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/AudioRules.h"
#include "platform/framework/Wnd.h"
#include "platform/null/FakeAudio.h"
#include "platform/null/NullPlatform.h"
#include "support/TestRuntime.h"

namespace {

using audio::HandsetAudio;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kFullVolume = 0xFFFFFFFF;
constexpr uint32_t kClosePauseMs = 10;
const DialogTemplate kTemplate{20, 20, {}};

Bytes Pcm(std::size_t count, uint8_t seed) {
    Bytes pcm(count);
    for (std::size_t i = 0; i < count; ++i) {
        pcm[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return pcm;
}

// Hands the devices' notices to the audio, as the handset window does.
class AudioWindow : public CDialog {
  public:
    AudioWindow() : CDialog(&kTemplate, nullptr) {}
    HandsetAudio* audio = nullptr;

  protected:
    bool OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override {
        if (audio != nullptr && message == MM_WOM_DONE) {
            audio->OnWaveOutDone(reinterpret_cast<WaveOutDevice*>(wParam),
                                 reinterpret_cast<WAVEHDR*>(lParam));
            result = 0;
            return true;
        }
        if (audio != nullptr && message == MM_WIM_DATA) {
            audio->OnWaveInData(reinterpret_cast<WAVEHDR*>(lParam));
            result = 0;
            return true;
        }
        return CDialog::OnWndMsg(message, wParam, lParam, result);
    }
};

struct Upload {
    uint16_t mode;
    std::size_t bytes;
    friend bool operator==(const Upload&, const Upload&) = default;
};

// Both threads call it: the worker sets flags and levels, the user-interface thread uploads.
class RecordingLink : public audio::AudioLink {
  public:
    void SetAudioFlags(uint16_t audioMode) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_flags.push_back(audioMode);
    }
    void SetPlaybackLevel(int16_t level) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_levels.push_back(level);
    }
    void SendAudio(const uint8_t*, int32_t count, uint16_t audioMode) override {
        std::lock_guard<std::mutex> guard(m_lock);
        m_uploads.push_back({audioMode, static_cast<std::size_t>(count)});
    }

    std::vector<uint16_t> Flags() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_flags;
    }
    std::vector<int16_t> Levels() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_levels;
    }
    // The uploads since the last call.
    std::vector<Upload> TakeUploads() {
        std::lock_guard<std::mutex> guard(m_lock);
        return std::exchange(m_uploads, {});
    }

  private:
    std::mutex m_lock;
    std::vector<uint16_t> m_flags;
    std::vector<int16_t> m_levels;
    std::vector<Upload> m_uploads;
};

class HandsetAudioTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::SetCurrentPlatform(&m_platform);
        platform::SetCurrentAudioDriver(&m_driver);
        waveOutSetVolume(nullptr, kFullVolume);  // the default level is process-wide
        ASSERT_TRUE(m_window.CreateIndirect());
        m_audio = std::make_unique<HandsetAudio>(&m_window, m_link, kClosePauseMs);
        m_window.audio = m_audio.get();
    }
    void TearDown() override {
        m_window.audio = nullptr;
        m_audio.reset();
        EXPECT_EQ(m_driver.OpenOutputs(), 0u) << "a device outlived the audio";
        EXPECT_EQ(m_driver.OpenInputs(), 0u) << "a device outlived the audio";
        m_window.DestroyWindow();
        platform::SetCurrentAudioDriver(nullptr);
        waveOutSetVolume(nullptr, kFullVolume);
        platform::SetCurrentPlatform(nullptr);
    }

    HandsetAudio& Audio() { return *m_audio; }
    void Data(const Bytes& pcm) {
        m_audio->OnAudioData(pcm.data(), static_cast<int32_t>(pcm.size()));
    }
    platform::NullBackend& Backend() { return *m_platform.LastBackend(); }

    // Pumps the window's messages until done() holds or a few seconds pass.
    bool PumpUntil(const std::function<bool()>& done) {
        return testsupport::PumpUntil(m_window, done);
    }
    // Handles every notice already posted, then takes the uploads they made.
    std::vector<Upload> PumpUploads() {
        m_window.PumpMessages();
        return m_link.TakeUploads();
    }

    platform::NullPlatform m_platform;
    platform::FakeAudioDriver m_driver;
    AudioWindow m_window;
    RecordingLink m_link;
    std::unique_ptr<HandsetAudio> m_audio;
};

TEST_F(HandsetAudioTest, ModesOpenTheDevicesInTheirFormats) {
    struct Step {
        uint16_t mode;
        std::size_t outputs;  // open after the step
        std::size_t inputs;
    };
    const Step steps[] = {
        {0, 0, 0},             // nothing open: nothing to close
        {1, 1, 0}, {7, 1, 0},  // 7 opens and closes nothing
        {2, 1, 1}, {1, 1, 1},  // recording goes on
        {3, 1, 1}, {4, 1, 1}, {0, 0, 0},
    };
    std::vector<uint16_t> flags;
    for (const Step& s : steps) {
        SCOPED_TRACE(::testing::Message() << "mode " << s.mode);
        Audio().OnVolume(0x8085);  // a fine step for the mode to reset
        Audio().OnAudioMode(s.mode);
        m_window.PumpMessages();
        flags.push_back(s.mode);
        EXPECT_EQ(Audio().Mode(), s.mode);
        EXPECT_EQ(m_link.Flags(), flags) << "every mode goes to the link, whatever its value";
        EXPECT_EQ(m_driver.OpenOutputs(), s.outputs);
        EXPECT_EQ(m_driver.OpenInputs(), s.inputs);
        EXPECT_EQ(Audio().PlaybackDevice() != nullptr, s.outputs == 1);
        EXPECT_EQ(Audio().CaptureDevice() != nullptr, s.inputs == 1);
        EXPECT_EQ(Audio().FillAccumulator(), 0);
        EXPECT_EQ(Audio().VolumeState(), 0);
        EXPECT_EQ(Audio().QueuedBuffers(), 0);
        EXPECT_EQ(Audio().RingPosition(), 0);
    }
    // Every open, in order, in the format of its mode; a device of an earlier mode was closed
    // before each new one.
    struct Opened {
        bool input;
        uint32_t rate;
        uint16_t channels;
        uint32_t bytesPerSecond;
        uint16_t blockAlign;
    };
    const Opened expected[] = {
        {false, 44100, 2, 176400, 4}, {false, 8000, 1, 16000, 2},  {true, 8000, 1, 16000, 2},
        {false, 44100, 2, 176400, 4}, {false, 16000, 1, 32000, 2}, {true, 16000, 1, 32000, 2},
        {false, 48000, 2, 192000, 4},
    };
    const auto opens = m_driver.Opens();
    ASSERT_EQ(opens.size(), std::size(expected));
    for (std::size_t i = 0; i < opens.size(); ++i) {
        SCOPED_TRACE(::testing::Message() << "open " << i);
        EXPECT_EQ(opens[i].input, expected[i].input);
        EXPECT_EQ(opens[i].format.wFormatTag, WAVE_FORMAT_PCM);
        EXPECT_EQ(opens[i].format.nSamplesPerSec, expected[i].rate);
        EXPECT_EQ(opens[i].format.nChannels, expected[i].channels);
        EXPECT_EQ(opens[i].format.wBitsPerSample, 16);
        EXPECT_EQ(opens[i].format.nAvgBytesPerSec, expected[i].bytesPerSecond);
        EXPECT_EQ(opens[i].format.nBlockAlign, expected[i].blockAlign);
    }
}

TEST_F(HandsetAudioTest, BlocksPlayInRingOrderAndComeBackThroughTheNotices) {
    Audio().OnAudioMode(1);
    const Bytes a = Pcm(544, 1), b = Pcm(0, 0), c = Pcm(100, 9);
    Data(a);
    Data(b);  // an empty block is queued too
    Data(c);
    EXPECT_EQ(Audio().QueuedBuffers(), 3);
    EXPECT_EQ(Audio().RingPosition(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(Audio().PlaybackBuffer(i).dwFlags & WHDR_PREPARED, 0u) << i;
    }

    // Full volume: the device plays the bytes as they came.
    const Bytes played = m_driver.PullOutput(644);
    Bytes expected = a;
    expected.insert(expected.end(), c.begin(), c.end());
    EXPECT_EQ(played, expected);
    EXPECT_TRUE(PumpUntil([&] { return Audio().QueuedBuffers() == 0; }));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Audio().PlaybackBuffer(i).dwFlags & WHDR_PREPARED, 0u) << i;
    }
    // Nothing queued: silence.
    EXPECT_EQ(m_driver.PullOutput(8), Bytes(8, 0));
}

// Buffers played while the event queue is full still come back: the count of queued buffers
// returns to 0 and the next burst of 200 blocks plays whole.
TEST_F(HandsetAudioTest, BuffersComeBackWhenTheEventQueueIsFull) {
    Audio().OnAudioMode(1);
    m_window.PumpMessages();
    Backend().queueCapacity = Backend().Pending();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 200; ++i) {
            Data(Pcm(544, static_cast<uint8_t>(i)));
        }
        EXPECT_EQ(Audio().QueuedBuffers(), 200);
        EXPECT_FALSE(m_window.PostMessage(WM_NULL));
        m_driver.PullOutput(std::size_t{544} * 200);
        Backend().queueCapacity = SIZE_MAX;
        // Any message at all lets the window find what waits.
        ASSERT_TRUE(m_window.PostMessage(WM_NULL));
        EXPECT_TRUE(PumpUntil([&] { return Audio().QueuedBuffers() == 0; }));
        Backend().queueCapacity = Backend().Pending();
    }
}

TEST_F(HandsetAudioTest, PlaybackLevelFigureGoesToTheLinkForEveryBlock) {
    Audio().OnAudioMode(1);
    Data(Pcm(544, 3));
    Data(Pcm(544, 3));
    EXPECT_EQ(Audio().FillAccumulator(), 136);
    Data(Pcm(0, 0));  // the accumulator only forgets 1/1024 of itself
    EXPECT_EQ(Audio().FillAccumulator(), 136);
    Data(Pcm(3, 0));  // less than one 4-byte unit
    EXPECT_EQ(Audio().FillAccumulator(), 136);
    // The first two are the worked values for 544-byte blocks: -8976 (0xDCF0) each.
    EXPECT_EQ(m_link.Levels(), (std::vector<int16_t>{-8976, -8976, 0, 0}));
    // A new mode starts the accumulator again.
    Audio().OnAudioMode(1);
    EXPECT_EQ(Audio().FillAccumulator(), 0);
}

TEST_F(HandsetAudioTest, TheBlockAfterTwoHundredWaitingIsDroppedButStillMeasured) {
    Audio().OnAudioMode(1);
    int32_t accumulator = 0;
    for (int i = 0; i < 200; ++i) {
        accumulator = audio::NextFill(accumulator, i, 544).accumulator;
        Data(Pcm(544, static_cast<uint8_t>(i)));
    }
    EXPECT_EQ(Audio().QueuedBuffers(), 200);
    EXPECT_EQ(Audio().RingPosition(), 0);
    const audio::FillStep dropped = audio::NextFill(accumulator, 200, 544);
    Data(Pcm(544, 77));
    EXPECT_EQ(Audio().QueuedBuffers(), 200);
    EXPECT_EQ(Audio().RingPosition(), 0);
    EXPECT_EQ(Audio().FillAccumulator(), dropped.accumulator);
    ASSERT_EQ(m_link.Levels().size(), 201u);
    EXPECT_EQ(m_link.Levels().back(), static_cast<int16_t>(dropped.figure));

    // The first block played frees its buffer, which takes the next one.
    m_driver.PullOutput(544);
    ASSERT_TRUE(PumpUntil([&] { return Audio().QueuedBuffers() == 199; }));
    const Bytes next = Pcm(544, 78);
    Data(next);
    EXPECT_EQ(Audio().QueuedBuffers(), 200);
    EXPECT_EQ(Audio().RingPosition(), 1);
    EXPECT_EQ(Bytes(Audio().PlaybackBuffer(0).lpData, Audio().PlaybackBuffer(0).lpData + 544),
              next);
}

TEST_F(HandsetAudioTest, WithoutADeviceBlocksAreNotQueuedAndNothingIsReported) {
    m_driver.SetFailOpens(true);
    Audio().OnAudioMode(2);
    EXPECT_EQ(Audio().PlaybackDevice(), nullptr);
    EXPECT_EQ(Audio().CaptureDevice(), nullptr);
    for (int i = 0; i < HandsetAudio::kCaptureBufferCount; ++i) {
        EXPECT_EQ(Audio().CaptureBuffer(i).dwFlags, 0u) << "no buffer went to a device " << i;
    }
    EXPECT_EQ(Audio().OpenCapture(*audio::FormatForMode(2)), MMSYSERR_ERROR);
    Data(Pcm(544, 5));
    EXPECT_EQ(Audio().QueuedBuffers(), 0);
    EXPECT_EQ(Audio().RingPosition(), 0);
    EXPECT_EQ(m_link.Levels(), (std::vector<int16_t>{-8976}));
    m_driver.SetFailOpens(false);
    Audio().OnAudioMode(1);
    Data(Pcm(544, 5));
    EXPECT_EQ(Audio().QueuedBuffers(), 1);
    EXPECT_EQ(Audio().RingPosition(), 1);
}

TEST_F(HandsetAudioTest, VolumeWordsSetTheOutputLevel) {
    // Before any mode the state starts at 0; the level is kept for the next device.
    Audio().OnVolume(0x0000);
    EXPECT_EQ(Audio().VolumeState(), 0);
    Audio().OnAudioMode(2);                                               // mono
    const Bytes loud = {0xFF, 0x7F, 0x00, 0x80, 0x00, 0x40, 0x01, 0x00};  // 32767, -32768, ...
    Data(loud);
    EXPECT_EQ(m_driver.PullOutput(loud.size()), Bytes(loud.size(), 0)) << "silent";

    Audio().OnVolume(0x80EF);  // full
    EXPECT_EQ(Audio().VolumeState(), 0x00EF);
    Data(loud);
    EXPECT_EQ(m_driver.PullOutput(loud.size()), loud);

    Audio().OnVolume(0x0025);  // from f = 15: f = 10, value 11, level 25745
    EXPECT_EQ(Audio().VolumeState(), 0x002A);
    Data(loud);
    const Bytes scaled = m_driver.PullOutput(loud.size());
    const int16_t first = static_cast<int16_t>(scaled[0] | (scaled[1] << 8));
    EXPECT_EQ(first, 32767 * 25745 / 65535);

    // A mode change sets the fine step back to 0 but not the device level.
    Audio().OnAudioMode(1);
    EXPECT_EQ(Audio().VolumeState(), 0);
}

TEST_F(HandsetAudioTest, RecordedBuffersGoToTheLinkWithTheCurrentMode) {
    Audio().OnAudioMode(2);
    ASSERT_EQ(m_driver.OpenInputs(), 1u);
    const Upload full2{2, 512};

    // Seven full buffers while nothing is pumped: only the three queued ones are filled.
    const Bytes recorded = Pcm(std::size_t{512} * 7, 11);
    ASSERT_TRUE(m_driver.PushInput(recorded.data(), recorded.size()));
    EXPECT_EQ(PumpUploads(), (std::vector<Upload>{full2, full2, full2}));
    // Handed back, they fill again.
    ASSERT_TRUE(m_driver.PushInput(recorded.data(), std::size_t{512} * 2));
    EXPECT_EQ(PumpUploads(), (std::vector<Upload>{full2, full2}));

    // Mode 3 directly after: a new device takes the buffers; the old one's notices for them are
    // stale and send nothing.
    Audio().OnAudioMode(3);
    EXPECT_EQ(m_driver.OpenInputs(), 1u);
    EXPECT_EQ(PumpUploads(), std::vector<Upload>{});
    ASSERT_TRUE(m_driver.PushInput(recorded.data(), 512));
    EXPECT_EQ(PumpUploads(), (std::vector<Upload>{{3, 512}}));

    // Mode 1 directly after: recording goes on, the uploads carry 1.
    Audio().OnAudioMode(1);
    ASSERT_TRUE(m_driver.PushInput(recorded.data(), 512));
    EXPECT_EQ(PumpUploads(), (std::vector<Upload>{{1, 512}}));

    // Mode 0 on the worker: what the buffers hold comes back once with mode 0, while this
    // thread handles the notices during the pause; then recording has stopped.
    ASSERT_TRUE(m_driver.PushInput(recorded.data(), 100));
    std::thread worker([&] { Audio().OnAudioMode(0); });
    ASSERT_TRUE(PumpUntil([&] { return m_driver.OpenInputs() == 0; }));
    worker.join();
    const std::vector<Upload> uploads = PumpUploads();
    ASSERT_EQ(uploads.size(), 3u);
    EXPECT_EQ(uploads[0], (Upload{0, 100}));
    EXPECT_EQ(uploads[1], (Upload{0, 0}));
    EXPECT_EQ(uploads[2], (Upload{0, 0}));
    EXPECT_FALSE(m_driver.PushInput(recorded.data(), 512));
    for (int i = 0; i < HandsetAudio::kCaptureBufferCount; ++i) {
        EXPECT_EQ(Audio().CaptureBuffer(i).dwFlags & (WHDR_PREPARED | WHDR_INQUEUE), 0u) << i;
    }
}

std::mutex g_stepsLock;
std::vector<std::string> g_steps;

void RecordStep(const char* step) {
    std::lock_guard<std::mutex> guard(g_stepsLock);
    g_steps.emplace_back(step);
}

// What a late audio mode left open when the window was already gone: the destructor closes it,
// sends nothing, and frees the buffers only after that.
TEST_F(HandsetAudioTest, DestructorClosesTheDevicesBeforeFreeingTheBuffers) {
    m_window.audio = nullptr;
    m_audio.reset();
    g_steps.clear();
    m_audio = std::make_unique<HandsetAudio>(&m_window, m_link, kClosePauseMs, &RecordStep);
    Audio().OnAudioMode(2);
    for (int i = 0; i < 5; ++i) {
        Data(Pcm(544, static_cast<uint8_t>(i)));
    }
    const Bytes recorded = Pcm(300, 1);
    ASSERT_TRUE(m_driver.PushInput(recorded.data(), recorded.size()));
    ASSERT_EQ(m_driver.OpenOutputs(), 1u);
    ASSERT_EQ(m_driver.OpenInputs(), 1u);

    m_window.DestroyWindow();  // as the teardown leaves it: no notice is handled any more
    m_audio.reset();
    EXPECT_EQ(m_driver.OpenOutputs(), 0u);
    EXPECT_EQ(m_driver.OpenInputs(), 0u);
    EXPECT_TRUE(m_link.TakeUploads().empty());
    EXPECT_EQ(g_steps,
              (std::vector<std::string>{"playback buffers freed", "capture buffers freed"}));
}

TEST_F(HandsetAudioTest, PlaybackWhileTheUserInterfaceThreadReleasesBuffers) {
    Audio().OnAudioMode(1);
    // The worker's side on its own thread, the device's on another, the notices on this one.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (int i = 0; i < 2000; ++i) {
            Data(Pcm(544, static_cast<uint8_t>(i)));
            if (i % 64 == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        done = true;
    });
    std::thread device([&] {
        while (!done) {
            m_driver.PullOutput(4096);
        }
    });
    while (!done) {
        m_window.PumpMessages();
    }
    worker.join();
    device.join();
    m_driver.PullOutput(std::size_t{544} * 200);
    EXPECT_TRUE(PumpUntil([&] { return Audio().QueuedBuffers() == 0; }));
}

}  // namespace
