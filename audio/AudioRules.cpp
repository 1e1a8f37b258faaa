#include "audio/AudioRules.h"

namespace audio {

std::optional<WAVEFORMATEX> FormatForMode(uint16_t mode) {
    uint32_t rate = 0;
    uint16_t channels = 0;
    switch (mode) {
        case 1:
            rate = 44100;
            channels = 2;
            break;
        case 2:
            rate = 8000;
            channels = 1;
            break;
        case 3:
            rate = 16000;
            channels = 1;
            break;
        case 4:
            rate = 48000;
            channels = 2;
            break;
        default:
            return std::nullopt;
    }
    WAVEFORMATEX format;
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = channels;
    format.nSamplesPerSec = rate;
    format.wBitsPerSample = 16;
    format.nBlockAlign = static_cast<uint16_t>(channels * 16 / 8);
    format.nAvgBytesPerSec = rate * format.nBlockAlign;
    format.cbSize = 0;
    return format;
}

bool ModeRecords(uint16_t mode) {
    return mode == 2 || mode == 3;
}

FillStep NextFill(int32_t accumulator, int32_t queuedBuffers, int32_t blockBytes) {
    const int32_t units = blockBytes / 4;
    // C++ division truncates toward zero, as the figure is defined. With at most 200 queued
    // buffers and 136 units the sum stays far below 2^31.
    const int32_t next = accumulator - accumulator / 1024 + queuedBuffers * units;
    return FillStep{next, next / 1024 - 66 * units};
}

VolumeStep NextVolume(uint16_t state, uint16_t word) {
    const uint16_t levelBits = word & 0x00E0;
    const uint16_t step = word & 0x000F;
    const bool up = (word & 0x8000) != 0;
    uint16_t next = static_cast<uint16_t>((state & 0xFF1F) | levelBits);
    next = static_cast<uint16_t>(up ? next + step : next - step);
    int32_t value = 0;
    if (levelBits != 0) {
        value = (next & 0x000F) + 2 * (levelBits >> 5) - 1;
    }
    return VolumeStep{next, static_cast<uint16_t>(value * 65535 / 28)};
}

}  // namespace audio
