// The handset window's audio against a fake sound system: the sink operations are called as the
// link's worker would call them, and the notices are pumped as the user-interface thread would.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "audio/AudioRules.h"
#include "link/WireFormat.h"
#include "platform/null/FakeAudio.h"
#include "skin/SkinTestSupport.h"

namespace {

using platform::FakeAudioDriver;
using testsupport::Bytes;
using testsupport::FakeGateway;
using Access = CSIPPHONEDlgTestAccess;

constexpr std::size_t kLevelOffset = 28;
constexpr std::size_t kFlagWordOffset = 22;

Bytes Pcm(std::size_t count, uint8_t seed) {
    Bytes pcm(count);
    for (std::size_t i = 0; i < count; ++i) {
        pcm[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return pcm;
}

class DlgAudio : public skintest::SkinWindowTest {
  protected:
    void SetUp() override {
        skintest::SkinWindowTest::SetUp();
        platform::SetCurrentAudioDriver(&m_driver);
    }
    void TearDown() override {
        Close();
        EXPECT_EQ(m_driver.OpenOutputs(), 0u) << "a device outlived the window";
        EXPECT_EQ(m_driver.OpenInputs(), 0u) << "a device outlived the window";
        platform::SetCurrentAudioDriver(nullptr);
        waveOutSetVolume(nullptr, 0xFFFFFFFF);  // the default level outlives the test
        skintest::SkinWindowTest::TearDown();
    }

    uint16_t StatusWord(std::size_t offset) {
        const auto bytes = Access::Link(*m_dlg).StatusRecordCopy().Bytes();
        return static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
    }

    void Data(const Bytes& pcm) {
        m_dlg->OnAudioData(pcm.data(), static_cast<int32_t>(pcm.size()));
    }

    // The AudioUploads that reach the gateway until it stays quiet for quietMs: value and size.
    std::vector<std::pair<uint16_t, std::size_t>> Uploads(FakeGateway& gateway, int quietMs) {
        std::vector<std::pair<uint16_t, std::size_t>> uploads;
        for (;;) {
            m_dlg->PumpMessages();
            const Bytes frame = gateway.ReadFrame(quietMs);
            if (frame.empty()) {
                return uploads;
            }
            if (frame[2 + wire::kKindOffset] == wire::kKindAudio) {
                uploads.emplace_back(testsupport::FrameU16(frame, wire::kValueOffset),
                                     frame.size() - 2 - wire::kHeaderSize);
            }
        }
    }

    FakeAudioDriver m_driver;
};

TEST_F(DlgAudio, ModesOpenTheDevicesInTheirFormats) {
    Open(1.0, "127.27.9.255");
    struct Step {
        uint16_t mode;
        std::size_t outputs;  // open after the step
        std::size_t inputs;
        uint16_t flags;
    };
    const Step steps[] = {
        {0, 0, 0, 0x001F & ~0x0060},  // nothing open: only the flags change
        {1, 1, 0, 0x0040 | 0x001F},  {7, 1, 0, 0x0040 | 0x001F},  // 7 opens and closes nothing
        {2, 1, 1, 0x0060 | 0x001F},  {1, 1, 1, 0x0060 | 0x001F},  // recording goes on
        {3, 1, 1, 0x0060 | 0x001F},  {4, 1, 1, 0x0060 | 0x001F}, {0, 0, 0, 0x001F},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(::testing::Message() << "mode " << s.mode);
        m_dlg->OnAudioMode(s.mode);
        m_dlg->PumpMessages();
        EXPECT_EQ(Access::AudioMode(*m_dlg), s.mode);
        EXPECT_EQ(m_driver.OpenOutputs(), s.outputs);
        EXPECT_EQ(m_driver.OpenInputs(), s.inputs);
        EXPECT_EQ(StatusWord(kFlagWordOffset) & 0x0060, s.flags & 0x0060);
        EXPECT_EQ(Access::FillAccumulator(*m_dlg), 0);
        EXPECT_EQ(Access::VolumeState(*m_dlg), 0);
    }
    // Every open, in order, in the format of its mode.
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

TEST_F(DlgAudio, BlocksPlayInRingOrderAndComeBackThroughTheNotices) {
    Open(1.0, "127.27.9.255");
    m_dlg->OnAudioMode(1);
    const Bytes a = Pcm(544, 1), b = Pcm(0, 0), c = Pcm(100, 9);
    Data(a);
    Data(b);  // an empty block is queued too
    Data(c);
    EXPECT_EQ(Access::QueuedBuffers(*m_dlg), 3);
    EXPECT_EQ(Access::RingPosition(*m_dlg), 3);

    // Full volume: the device plays the bytes as they came.
    const Bytes played = m_driver.PullOutput(644);
    EXPECT_EQ(played, testsupport::Concat({a, c}));
    EXPECT_TRUE(PumpUntil([&] { return Access::QueuedBuffers(*m_dlg) == 0; }));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Access::PlaybackBuffer(*m_dlg, i)->dwFlags & WHDR_PREPARED, 0u) << i;
    }
    // Nothing queued: silence.
    EXPECT_EQ(m_driver.PullOutput(8), Bytes(8, 0));
}

// Buffers played while the event queue is full still come back: the count of queued buffers
// returns to 0 and the next burst of 200 blocks plays whole.
TEST_F(DlgAudio, BuffersComeBackWhenTheEventQueueIsFull) {
    Open(1.0, "127.27.9.255");
    m_dlg->OnAudioMode(1);
    m_dlg->PumpMessages();
    Backend().queueCapacity = Backend().Pending();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 200; ++i) {
            Data(Pcm(544, static_cast<uint8_t>(i)));
        }
        EXPECT_EQ(Access::QueuedBuffers(*m_dlg), 200);
        EXPECT_FALSE(m_dlg->PostMessage(WM_NULL));
        m_driver.PullOutput(544 * 200);
        Backend().queueCapacity = SIZE_MAX;
        // Any message at all lets the window find what waits.
        ASSERT_TRUE(m_dlg->PostMessage(WM_NULL));
        EXPECT_TRUE(PumpUntil([&] { return Access::QueuedBuffers(*m_dlg) == 0; }));
        Backend().queueCapacity = Backend().Pending();
    }
}

TEST_F(DlgAudio, PlaybackLevelFigureReachesTheStatusRecord) {
    Open(1.0, "127.27.9.255");
    m_dlg->OnAudioMode(1);
    Data(Pcm(544, 3));
    EXPECT_EQ(StatusWord(kLevelOffset), 0xDCF0);  // -8976
    Data(Pcm(544, 3));
    EXPECT_EQ(Access::FillAccumulator(*m_dlg), 136);
    EXPECT_EQ(StatusWord(kLevelOffset), 0xDCF0);
    // A new mode starts the accumulator again.
    m_dlg->OnAudioMode(1);
    EXPECT_EQ(Access::FillAccumulator(*m_dlg), 0);
}

TEST_F(DlgAudio, TheBlockAfterTwoHundredWaitingIsDroppedButStillMeasured) {
    Open(1.0, "127.27.9.255");
    m_dlg->OnAudioMode(1);
    int32_t accumulator = 0;
    for (int i = 0; i < 200; ++i) {
        accumulator = audio::NextFill(accumulator, i, 544).accumulator;
        Data(Pcm(544, static_cast<uint8_t>(i)));
    }
    EXPECT_EQ(Access::QueuedBuffers(*m_dlg), 200);
    EXPECT_EQ(Access::RingPosition(*m_dlg), 0);
    const audio::FillStep dropped = audio::NextFill(accumulator, 200, 544);
    Data(Pcm(544, 77));
    EXPECT_EQ(Access::QueuedBuffers(*m_dlg), 200);
    EXPECT_EQ(Access::RingPosition(*m_dlg), 0);
    EXPECT_EQ(Access::FillAccumulator(*m_dlg), dropped.accumulator);
    EXPECT_EQ(StatusWord(kLevelOffset), static_cast<uint16_t>(dropped.figure));

    // The first block played frees its buffer, which takes the next one.
    m_driver.PullOutput(544);
    ASSERT_TRUE(PumpUntil([&] { return Access::QueuedBuffers(*m_dlg) == 199; }));
    Data(Pcm(544, 78));
    EXPECT_EQ(Access::QueuedBuffers(*m_dlg), 200);
    EXPECT_EQ(Access::RingPosition(*m_dlg), 1);
}

TEST_F(DlgAudio, WithoutADeviceBlocksAreNotQueuedAndNothingIsReported) {
    Open(1.0, "127.27.9.255");
    m_driver.SetFailOpens(true);
    m_dlg->OnAudioMode(2);
    EXPECT_EQ(Access::PlaybackDevice(*m_dlg), nullptr);
    EXPECT_EQ(Access::CaptureDevice(*m_dlg), nullptr);
    Data(Pcm(544, 5));
    EXPECT_EQ(Access::QueuedBuffers(*m_dlg), 0);
    EXPECT_EQ(Access::RingPosition(*m_dlg), 0);
    EXPECT_EQ(StatusWord(kLevelOffset), 0xDCF0);
    m_driver.SetFailOpens(false);
    m_dlg->OnAudioMode(1);
    Data(Pcm(544, 5));
    EXPECT_EQ(Access::QueuedBuffers(*m_dlg), 1);
}

TEST_F(DlgAudio, VolumeWordsSetTheOutputLevel) {
    Open(1.0, "127.27.9.255");
    // Before any mode the state starts at 0; the level is kept for the next device.
    m_dlg->OnVolume(0x0000);
    EXPECT_EQ(Access::VolumeState(*m_dlg), 0);
    m_dlg->OnAudioMode(2);                                                // mono
    const Bytes loud = {0xFF, 0x7F, 0x00, 0x80, 0x00, 0x40, 0x01, 0x00};  // 32767, -32768, ...
    Data(loud);
    EXPECT_EQ(m_driver.PullOutput(loud.size()), Bytes(loud.size(), 0)) << "silent";

    m_dlg->OnVolume(0x80EF);  // full
    EXPECT_EQ(Access::VolumeState(*m_dlg), 0x00EF);
    Data(loud);
    EXPECT_EQ(m_driver.PullOutput(loud.size()), loud);

    m_dlg->OnVolume(0x0025);  // from f = 15: f = 10, value 11, level 25745
    Data(loud);
    const Bytes scaled = m_driver.PullOutput(loud.size());
    const int16_t first = static_cast<int16_t>(scaled[0] | (scaled[1] << 8));
    EXPECT_EQ(first, 32767 * 25745 / 65535);

    // A mode change sets the fine step back to 0 but not the device level.
    m_dlg->OnAudioMode(1);
    EXPECT_EQ(Access::VolumeState(*m_dlg), 0);
}

TEST_F(DlgAudio, RecordedBuffersGoToTheGatewayWithTheCurrentMode) {
    FakeGateway gateway("127.27.9.1");
    Open(1.0, gateway.AddressText());
    Connect(gateway);
    m_dlg->OnAudioMode(2);
    ASSERT_EQ(m_driver.OpenInputs(), 1u);

    // Seven full buffers: the three circulate.
    const Bytes recorded = Pcm(512 * 7, 11);
    ASSERT_TRUE(m_driver.PushInput(recorded.data(), recorded.size()));
    auto uploads = Uploads(gateway, 300);
    ASSERT_EQ(uploads.size(), 3u) << "only three buffers were queued while nothing was pumped";
    for (const auto& [mode, size] : uploads) {
        EXPECT_EQ(mode, 2);
        EXPECT_EQ(size, 512u);
    }
    // Handed back, they fill again.
    ASSERT_TRUE(m_driver.PushInput(recorded.data(), 512 * 2));
    uploads = Uploads(gateway, 300);
    EXPECT_EQ(uploads.size(), 2u);

    // Mode 1 directly after: recording goes on, the uploads carry 1.
    m_dlg->OnAudioMode(1);
    ASSERT_TRUE(m_driver.PushInput(recorded.data(), 512));
    uploads = Uploads(gateway, 300);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].first, 1);

    // Mode 0: what the buffers hold comes back once with mode 0, then recording has stopped.
    ASSERT_TRUE(m_driver.PushInput(recorded.data(), 100));
    std::thread worker([&] { m_dlg->OnAudioMode(0); });
    ASSERT_TRUE(PumpUntil([&] { return m_driver.OpenInputs() == 0; }));
    worker.join();
    uploads = Uploads(gateway, 300);
    ASSERT_LE(uploads.size(), 3u);
    ASSERT_GE(uploads.size(), 1u);
    EXPECT_EQ(uploads[0], (std::pair<uint16_t, std::size_t>{0, 100}));
    for (const auto& [mode, size] : uploads) {
        EXPECT_EQ(mode, 0);
        EXPECT_LE(size, 512u);
    }
    EXPECT_FALSE(m_driver.PushInput(recorded.data(), 512));
}

TEST_F(DlgAudio, ClosingTheWindowWhileRecordingSendsNothingMore) {
    FakeGateway gateway("127.27.9.2");
    Open(1.0, gateway.AddressText());
    Connect(gateway);
    m_dlg->OnAudioMode(3);
    const Bytes recorded = Pcm(300, 1);
    ASSERT_TRUE(m_driver.PushInput(recorded.data(), recorded.size()));
    Close();
    EXPECT_EQ(m_driver.OpenInputs(), 0u);
    EXPECT_EQ(m_driver.OpenOutputs(), 0u);
    // The stream ends without an AudioUpload.
    for (Bytes frame = gateway.ReadFrame(2000); !frame.empty(); frame = gateway.ReadFrame(2000)) {
        EXPECT_NE(frame[2 + wire::kKindOffset], wire::kKindAudio);
    }
}

TEST_F(DlgAudio, PlaybackWhileTheUserInterfaceThreadReleasesBuffers) {
    Open(1.0, "127.27.9.255");
    m_dlg->OnAudioMode(1);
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
        m_dlg->PumpMessages();
    }
    worker.join();
    device.join();
    m_driver.PullOutput(544 * 200);
    EXPECT_TRUE(PumpUntil([&] { return Access::QueuedBuffers(*m_dlg) == 0; }));
}

}  // namespace
