// The handset window's wiring of the recorder: a picture where a batch of received lines was
// drawn (at the batch's end, at the flush before audio, for the idle screen), the played sound
// from the output device's callback, the microphone's buffers as they go to the link, and the
// file finished when the window closes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/null/FakeAudio.h"
#include "record/DecodedRecording.h"
#include "skin/SkinTestSupport.h"

namespace {

using platform::FakeAudioDriver;
using testsupport::Bytes;
using Access = CSIPPHONEDlgTestAccess;

class DlgRecord : public skintest::SkinWindowTest {
  protected:
    void SetUp() override {
        skintest::SkinWindowTest::SetUp();
        platform::SetCurrentAudioDriver(&m_driver);
        waveOutSetVolume(nullptr, 0xFFFFFFFF);
        m_path = testing::TempDir() + "quibb_dlg_record_" + std::to_string(getpid()) + ".mkv";
    }
    void TearDown() override {
        Close();
        platform::SetCurrentAudioDriver(nullptr);
        waveOutSetVolume(nullptr, 0xFFFFFFFF);
        std::filesystem::remove(m_path);
        skintest::SkinWindowTest::TearDown();
    }

    // The display as the decoder shows it: 0x00RRGGBB, rows top-down.
    std::vector<uint32_t> Shown() {
        std::vector<uint32_t> pixels(128 * 128);
        Access::Display(*m_dlg).WithFramebuffer([&](const uint8_t* framebuffer) {
            for (int y = 0; y < 128; ++y) {
                std::memcpy(&pixels[std::size_t(y) * 128], framebuffer + std::size_t(127 - y) * 512,
                            512);
            }
        });
        return pixels;
    }

    FakeAudioDriver m_driver;
    std::string m_path;
};

TEST_F(DlgRecord, TheWindowRecordsWhatItDrewPlayedAndSent) {
    Open(1.0, "127.27.9.255");
    std::string error;
    ASSERT_TRUE(m_dlg->Recorder().Start(m_path, {}, error)) << error;
    std::vector<std::vector<uint32_t>> want = {Shown()};
    ILinkReadBatch& batch = Access::ReadBatch(*m_dlg);

    // A batch of two lines: one picture at its end.
    batch.OnReadBatchBegin();
    m_dlg->OnDisplayData(20, Bytes(256, 0xF8).data(), 256);
    m_dlg->OnDisplayData(21, Bytes(256, 0x07).data(), 256);
    batch.OnReadBatchEnd();
    want.push_back(Shown());
    // A batch that writes the same pixels again: no frame.
    batch.OnReadBatchBegin();
    m_dlg->OnDisplayData(21, Bytes(256, 0x07).data(), 256);
    batch.OnReadBatchEnd();

    // Mode 2 plays at 8000 Hz and records the microphone in the same format.
    m_dlg->OnAudioMode(2);
    ASSERT_EQ(m_driver.OpenOutputs(), 1u);
    ASSERT_EQ(m_driver.OpenInputs(), 1u);
    Bytes block(544);
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    // Lines before audio are drawn before it: a picture at the flush, none at the batch's end.
    batch.OnReadBatchBegin();
    m_dlg->OnDisplayData(40, Bytes(256, 0x1F).data(), 256);
    m_dlg->OnAudioData(block.data(), static_cast<int32_t>(block.size()));
    want.push_back(Shown());
    batch.OnReadBatchEnd();
    const Bytes played = m_driver.PullOutput(800);
    Bytes spoken(512);
    for (std::size_t i = 0; i < spoken.size(); ++i) {
        spoken[i] = static_cast<uint8_t>(i * 3 + 5);
    }
    ASSERT_TRUE(m_driver.PushInput(spoken.data(), spoken.size()));
    EXPECT_TRUE(PumpUntil([&] { return Access::Audio(*m_dlg).QueuedBuffers() == 0; }));
    m_dlg->PumpMessages();

    // The connection ends: the idle screen is a picture too.
    m_dlg->OnLinkClosed();
    want.push_back(Shown());
    m_dlg->OnAudioMode(0);
    Close();

    const record_test::Decoded d = record_test::DecodeRecording(m_path);
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_EQ(d.frames.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_TRUE(d.frames[i].pixels == want[i]) << "frame " << i;
    }
    ASSERT_EQ(d.tracks.size(), 6u);
    auto asBytes = [](const std::vector<int16_t>& samples) {
        Bytes bytes(samples.size() * 2);
        std::memcpy(bytes.data(), samples.data(), bytes.size());
        return bytes;
    };
    const Bytes playedTrack = asBytes(d.tracks[1].samples);  // played, mode 2
    EXPECT_NE(std::search(playedTrack.begin(), playedTrack.end(), played.begin(), played.end()),
              playedTrack.end())
        << "the output device's block is on the played track";
    const Bytes microphoneTrack = asBytes(d.tracks[4].samples);  // microphone, mode 2
    EXPECT_NE(
        std::search(microphoneTrack.begin(), microphoneTrack.end(), spoken.begin(), spoken.end()),
        microphoneTrack.end())
        << "the microphone's buffer is on its track";
}

}  // namespace
