#pragma once
// The sounds the demo gateway plays, as 16-bit little-endian PCM at 44100 Hz stereo (audio
// mode 1): a short tone per key, and the ring-back tone of a call in one of three cadences.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace gateway {

inline constexpr int kToneRateHz = 44100;
inline constexpr int kToneFrameBytes = 4;  // two channels of 16 bits

struct RingTone {
    std::string_view name;
    uint16_t lowHz;
    uint16_t highHz;  // 0 for a single frequency
    // Alternating on and off times of one period; trailing zeros are unused.
    std::array<uint16_t, 4> cadenceMs;
};

inline constexpr RingTone kRingTones[] = {
    {"Classic", 425, 0, {1000, 3000, 0, 0}},
    {"Double", 400, 450, {400, 200, 400, 2000}},
    {"Long", 440, 480, {1500, 3000, 0, 0}},
};
inline constexpr int kRingToneCount = static_cast<int>(std::size(kRingTones));

int CadencePeriodMs(const RingTone& tone);
// The called party answers a little after the second ring has ended.
uint32_t AnswerDelayMs(const RingTone& tone);

// `frames` stereo frames of the ring-back, the first being frame `firstFrame` since the call
// began; 4 bytes a frame go to out.
void RenderRingBack(const RingTone& tone, uint64_t firstFrame, std::size_t frames, uint8_t* out);

// A 90 ms sine, a semitone higher for each key code, with soft ends.
std::vector<uint8_t> KeyTonePcm(int keyCode);

}  // namespace gateway
