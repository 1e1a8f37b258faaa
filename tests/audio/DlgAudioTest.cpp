// The handset window's wiring of its audio: the sink operations and forwarders reach it, the
// devices' notices come back through the window's message table, the status record and the
// uploads go through the window's link, and the teardown closes the devices. The audio's own
// rules are tested in HandsetAudioTest.

#include <gtest/gtest.h>

#include <vector>

#include "audio/AudioRules.h"
#include "audio/HandsetAudio.h"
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

class DlgAudio : public skintest::SkinWindowTest {
  protected:
    void SetUp() override {
        skintest::SkinWindowTest::SetUp();
        platform::SetCurrentAudioDriver(&m_driver);
        waveOutSetVolume(nullptr, 0xFFFFFFFF);  // the default level is process-wide
    }
    void TearDown() override {
        Close();
        EXPECT_EQ(m_driver.OpenOutputs(), 0u) << "a device outlived the window";
        EXPECT_EQ(m_driver.OpenInputs(), 0u) << "a device outlived the window";
        platform::SetCurrentAudioDriver(nullptr);
        waveOutSetVolume(nullptr, 0xFFFFFFFF);
        skintest::SkinWindowTest::TearDown();
    }

    uint16_t StatusWord(std::size_t offset) {
        const auto bytes = Access::Link(*m_dlg).StatusRecordCopy().Bytes();
        return static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
    }
    const audio::HandsetAudio& Audio() { return Access::Audio(*m_dlg); }

    FakeAudioDriver m_driver;
};

TEST_F(DlgAudio, SinkOperationsAndForwardersReachTheAudio) {
    Open(1.0, "127.27.9.255");
    m_dlg->OnAudioMode(2);
    EXPECT_EQ(Audio().Mode(), 2);
    EXPECT_EQ(m_driver.OpenOutputs(), 1u);
    EXPECT_EQ(m_driver.OpenInputs(), 1u);
    EXPECT_EQ(StatusWord(kFlagWordOffset) & 0x0060, 0x0020);

    // A block: its level figure lands in the status record, and its notice comes back through
    // the window's message table.
    const Bytes block(544, 0x11);
    m_dlg->OnAudioData(block.data(), static_cast<int32_t>(block.size()));
    EXPECT_EQ(StatusWord(kLevelOffset), 0xDCF0);
    EXPECT_EQ(Audio().QueuedBuffers(), 1);
    EXPECT_EQ(m_driver.PullOutput(block.size()), block);
    EXPECT_TRUE(PumpUntil([&] { return Audio().QueuedBuffers() == 0; }));

    m_dlg->OnVolume(0x0000);
    m_dlg->OnAudioData(block.data(), static_cast<int32_t>(block.size()));
    EXPECT_EQ(m_driver.PullOutput(block.size()), Bytes(block.size(), 0)) << "silent";
    m_dlg->OnVolume(0x80EF);
    EXPECT_EQ(Audio().VolumeState(), 0x00EF);

    m_dlg->ClosePlayback();
    m_dlg->CloseCapture();
    EXPECT_EQ(Audio().PlaybackDevice(), nullptr);
    EXPECT_EQ(m_driver.OpenOutputs(), 0u);
    EXPECT_EQ(m_driver.OpenInputs(), 0u);
    EXPECT_EQ(m_dlg->OpenCapture(*audio::FormatForMode(3)), MMSYSERR_NOERROR);
    EXPECT_EQ(m_driver.OpenInputs(), 1u);
    EXPECT_EQ(m_driver.Opens().back().format.nSamplesPerSec, 16000u);

    m_dlg->OnAudioMode(0);
    EXPECT_EQ(StatusWord(kFlagWordOffset) & 0x0060, 0);
    EXPECT_EQ(m_driver.OpenInputs(), 0u);
}

TEST_F(DlgAudio, RecordedBuffersReachTheGatewayWithTheCurrentMode) {
    FakeGateway gateway("127.27.9.1");
    Open(1.0, gateway.AddressText());
    Connect(gateway);
    m_dlg->OnAudioMode(2);
    ASSERT_EQ(m_driver.OpenInputs(), 1u);

    const Bytes recorded(512, 0x5A);
    ASSERT_TRUE(m_driver.PushInput(recorded.data(), recorded.size()));
    m_dlg->PumpMessages();
    Bytes frame = gateway.ReadFrame();
    while (!frame.empty() && frame[2 + wire::kKindOffset] != wire::kKindAudio) {
        frame = gateway.ReadFrame();
    }
    ASSERT_EQ(frame.size(), 2 + wire::kHeaderSize + 512);
    EXPECT_EQ(testsupport::FrameU16(frame, wire::kValueOffset), 2);
    EXPECT_EQ(Bytes(frame.end() - 512, frame.end()), recorded);
}

TEST_F(DlgAudio, ClosingTheWindowWhileRecordingSendsNothingMore) {
    FakeGateway gateway("127.27.9.2");
    Open(1.0, gateway.AddressText());
    Connect(gateway);
    m_dlg->OnAudioMode(3);
    const Bytes recorded(300, 1);
    ASSERT_TRUE(m_driver.PushInput(recorded.data(), recorded.size()));
    Close();
    EXPECT_EQ(m_driver.OpenInputs(), 0u);
    EXPECT_EQ(m_driver.OpenOutputs(), 0u);
    // The stream ends without an AudioUpload.
    for (Bytes frame = gateway.ReadFrame(2000); !frame.empty(); frame = gateway.ReadFrame(2000)) {
        EXPECT_NE(frame[2 + wire::kKindOffset], wire::kKindAudio);
    }
}

}  // namespace
