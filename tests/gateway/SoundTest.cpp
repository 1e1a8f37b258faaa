// What the gateway sends for sound: volume words that give the handset the intended level, the
// ring-back at the pace the handset plays it, the echo of a call, and the modes around them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "gateway/GatewayTestSupport.h"
#include "tools/gateway/Phone.h"
#include "tools/gateway/Sound.h"
#include "tools/gateway/Tones.h"

namespace {

using gateway::FrameWriter;
using gateway::Sound;
using gatewaytest::SentFrame;
using gatewaytest::SplitFrames;

// The handset's volume state and output level, as it computes them from each word.
struct HandsetVolume {
    uint16_t state = 0;
    uint32_t level = 0;

    void OnMode() { state = 0; }
    void OnWord(uint16_t word) {
        const uint16_t coarse = word & 0x00E0;
        const uint16_t step = word & 0x000F;
        state = static_cast<uint16_t>((state & 0xFF1F) | coarse);
        state = static_cast<uint16_t>((word & 0x8000) != 0 ? state + step : state - step);
        const uint32_t value = coarse == 0 ? 0 : (state & 0x000F) + 2 * (coarse >> 5) - 1;
        level = value * 65535 / 28;
    }
};

TEST(VolumeWord, EveryLevelFromEveryLevelGivesItsShareOfFullScale) {
    // Output values 0, 4, 8, ..., 28 of 28 for levels 0 to 7.
    for (int from = 0; from <= gateway::kMaxVolume; ++from) {
        for (int to = 0; to <= gateway::kMaxVolume; ++to) {
            HandsetVolume handset;
            int fine = 0;
            handset.OnMode();
            handset.OnWord(gateway::VolumeWord(from, fine));
            handset.OnWord(gateway::VolumeWord(to, fine));
            EXPECT_EQ(handset.level, static_cast<uint32_t>(4 * to * 65535 / 28))
                << "from level " << from << " to " << to;
        }
    }
}

std::vector<SentFrame> Take(FrameWriter& out) {
    std::vector<SentFrame> frames = SplitFrames(out.Bytes());
    out.Clear();
    return frames;
}

std::vector<uint16_t> Modes(const std::vector<SentFrame>& frames) {
    std::vector<uint16_t> modes;
    for (const SentFrame& f : frames) {
        if (f.IsAudio(wire::kSubAudioMode)) {
            modes.push_back(f.value);
        }
    }
    return modes;
}

std::size_t PcmBytes(const std::vector<SentFrame>& frames) {
    std::size_t bytes = 0;
    for (const SentFrame& f : frames) {
        if (f.IsAudio(wire::kSubAudioData)) {
            EXPECT_LE(f.message.size(), wire::kMaxMessageSize);
            bytes += f.message.size() - wire::kAudioPcmOffset;
        }
    }
    return bytes;
}

TEST(Sound, RingBackKeepsPaceWithRealTime) {
    FrameWriter out;
    Sound sound(7);
    sound.StartRingBack(0, 10000, out);
    auto frames = Take(out);
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(Modes(frames), std::vector<uint16_t>{1});
    HandsetVolume handset;
    handset.OnMode();
    handset.OnWord(frames[1].value);
    EXPECT_EQ(handset.level, 65535u) << "the level follows the mode";

    // After t ms the handset holds what plays from t to t + lead: never more, never a block
    // short of it.
    std::size_t sent = 0;
    for (uint64_t t : {0, 3, 50, 51, 400, 1000, 4000}) {
        sound.Pump(10000 + t, out);
        sent += PcmBytes(Take(out));
        const std::size_t due = (t + gateway::kLeadMs) * 44100 / 1000 * 4;
        EXPECT_LE(sent, due) << "at " << t << " ms";
        EXPECT_GT(sent + gateway::kMaxPcmBlock, due) << "at " << t << " ms";
    }
}

TEST(Sound, AnsweredCallEchoesTheMicrophoneAndHangingUpStopsIt) {
    FrameWriter out;
    Sound sound(5);
    sound.StartRingBack(1, 0, out);
    Take(out);
    std::vector<uint8_t> block(512);
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    sound.OnUpload(block.data(), block.size(), out);
    EXPECT_EQ(PcmBytes(Take(out)), 0u) << "no echo while it rings";

    sound.Answer(out);
    auto frames = Take(out);
    EXPECT_EQ(Modes(frames), std::vector<uint16_t>{2});
    sound.Pump(5000, out);
    EXPECT_EQ(PcmBytes(Take(out)), 0u) << "the ring-back stopped";
    sound.OnUpload(block.data(), block.size(), out);
    frames = Take(out);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Payload(wire::kAudioPcmOffset), block);

    // An oversized upload comes back in blocks the handset accepts, in order.
    std::vector<uint8_t> big(1200, 0x5A);
    big[1199] = 0x11;
    sound.OnUpload(big.data(), big.size(), out);
    frames = Take(out);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[2].Payload(wire::kAudioPcmOffset).back(), 0x11);

    sound.HangUp(out);
    EXPECT_EQ(Modes(Take(out)), std::vector<uint16_t>{0});
    sound.OnUpload(block.data(), block.size(), out);
    EXPECT_TRUE(Take(out).empty()) << "the microphone's last blocks after mode 0 stay here";
}

TEST(Sound, KeyTonesOpenTheSoundAndCloseItAfterAPause) {
    FrameWriter out;
    Sound sound(5);
    sound.KeyTone(3, 1000, out);
    sound.Pump(1000, out);
    sound.KeyTone(4, 1100, out);
    for (uint64_t t = 1100; t <= 1100 + gateway::kKeyToneHoldMs - 10; t += 10) {
        sound.Pump(t, out);
    }
    auto frames = Take(out);
    EXPECT_EQ(Modes(frames), std::vector<uint16_t>{1});
    EXPECT_EQ(PcmBytes(frames), 2 * gateway::KeyTonePcm(3).size());
    sound.Pump(1100 + gateway::kKeyToneHoldMs, out);
    EXPECT_EQ(Modes(Take(out)), std::vector<uint16_t>{0});
    EXPECT_EQ(sound.WaitMs(5000), -1);
}

TEST(Sound, AFloodOfKeysKeepsOneToneAndClosesAHoldAfterTheLast) {
    // A press every millisecond for a second, pumped between them as the session does: each
    // tone takes the place of what is left of the one before, so nothing piles up behind the
    // handset's playing.
    FrameWriter out;
    Sound sound(5);
    std::vector<SentFrame> flood;
    std::vector<uint8_t> last;
    constexpr uint64_t kStart = 1000;
    constexpr int kPresses = 1000;
    for (int i = 0; i < kPresses; ++i) {
        const uint64_t t = kStart + static_cast<uint64_t>(i);
        sound.KeyTone(i % 10, t, out);
        sound.Pump(t, out);
        for (SentFrame& f : Take(out)) {
            if (i == kPresses - 1 && f.IsAudio(wire::kSubAudioData)) {
                const auto pcm = f.Payload(wire::kAudioPcmOffset);
                last.insert(last.end(), pcm.begin(), pcm.end());
            }
            flood.push_back(std::move(f));
        }
    }
    const uint64_t lastMs = kStart + kPresses - 1;
    EXPECT_EQ(Modes(flood), std::vector<uint16_t>{1});
    EXPECT_LE(PcmBytes(flood),
              (kPresses + gateway::kLeadMs) * 44100 / 1000 * 4 + gateway::kMaxPcmBlock)
        << "never further ahead than the lead";

    std::vector<uint16_t> modes;
    for (uint64_t t = lastMs + 10; t <= lastMs + gateway::kKeyToneHoldMs; t += 10) {
        sound.Pump(t, out);
        for (const SentFrame& f : Take(out)) {
            if (f.IsAudio(wire::kSubAudioData)) {
                const auto pcm = f.Payload(wire::kAudioPcmOffset);
                last.insert(last.end(), pcm.begin(), pcm.end());
            } else if (f.IsAudio(wire::kSubAudioMode)) {
                modes.push_back(f.value);
            }
        }
    }
    EXPECT_TRUE(last == gateway::KeyTonePcm((kPresses - 1) % 10))
        << "the last key's tone, whole and alone, after it: " << last.size() << " bytes";
    EXPECT_EQ(modes, std::vector<uint16_t>{0}) << "closed a hold after the last key";
    EXPECT_EQ(sound.WaitMs(lastMs + gateway::kKeyToneHoldMs), -1);
}

TEST(RingBack, SoundsInTheRingsAndIsSilentBetween) {
    for (const gateway::RingTone& tone : gateway::kRingTones) {
        SCOPED_TRACE(std::string(tone.name));
        const int onMs = tone.cadenceMs[0];
        auto loudest = [&tone](int fromMs, int toMs) {
            std::vector<uint8_t> pcm(static_cast<std::size_t>(toMs - fromMs) * 441 / 10 * 4);
            gateway::RenderRingBack(tone, static_cast<uint64_t>(fromMs) * 441 / 10, pcm.size() / 4,
                                    pcm.data());
            int peak = 0;
            for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
                peak = std::max(peak, std::abs(static_cast<int16_t>(pcm[i] | pcm[i + 1] << 8)));
            }
            return peak;
        };
        EXPECT_GT(loudest(20, onMs - 20), 3000);
        EXPECT_EQ(loudest(onMs + 1, onMs + tone.cadenceMs[1] - 1), 0);
        const int period = gateway::CadencePeriodMs(tone);
        EXPECT_GT(loudest(period + 20, period + onMs - 20), 3000) << "the second ring";
    }
}

}  // namespace
