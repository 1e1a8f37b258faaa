#include "audio/AudioRules.h"

namespace audio {

const AudioModeRow* FindAudioMode(uint16_t mode) {
    for (const AudioModeRow& row : kAudioModes) {
        if (row.mode == mode) {
            return &row;
        }
    }
    return nullptr;
}

namespace {

// The devices take 16-bit PCM only, the one format Pcm16Format builds.
constexpr bool EveryFormatIs16Bit() {
    for (const AudioModeRow& row : kAudioModes) {
        if (row.sampleRate != 0 && row.sampleBits != 16) {
            return false;
        }
    }
    return true;
}
static_assert(EveryFormatIs16Bit());

}  // namespace

std::optional<WAVEFORMATEX> FormatForMode(uint16_t mode) {
    const AudioModeRow* row = FindAudioMode(mode);
    if (row == nullptr || row->sampleRate == 0) {
        return std::nullopt;
    }
    return Pcm16Format(row->channels, row->sampleRate);
}

bool ModeRecords(uint16_t mode) {
    const AudioModeRow* row = FindAudioMode(mode);
    return row != nullptr && row->records;
}

bool ModeCloses(uint16_t mode) {
    const AudioModeRow* row = FindAudioMode(mode);
    return row != nullptr && row->closes;
}

uint16_t AudioFlagsAfter(uint16_t flags, uint16_t mode) {
    const AudioModeRow* row = FindAudioMode(mode);
    if (row == nullptr) {
        return flags;
    }
    return static_cast<uint16_t>((flags & ~row->flagsCleared) | row->flagsSet);
}

FillStep NextFill(int32_t accumulator, int32_t queuedBuffers, int32_t blockBytes) {
    const int32_t units = blockBytes / 4;
    // C++ division truncates toward zero, as the figure is defined. With at most 200 queued
    // buffers and 136 units the sum stays far below 2^31.
    const int32_t next = accumulator - accumulator / 1024 + queuedBuffers * units;
    // From accumulator 0, 10 queued buffers of 544 bytes (136 units) give 1360, and the figure is
    // 1 - 8976 = -8975.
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
        // Runs from 1 to 15 + 14 - 1 = 28, hence the divisor below. State 0 and word 0x80E5 give 5
        // + 14 - 1 = 18, level 42129.
        value = (next & 0x000F) + 2 * (levelBits >> 5) - 1;
    }
    return VolumeStep{next, static_cast<uint16_t>(value * 65535 / 28)};
}

}  // namespace audio
