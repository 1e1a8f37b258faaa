#pragma once
// The arithmetic of the handset's audio: the format of each audio mode, the playback level
// figure that tells the gateway how much audio waits in the device, and the volume word.
// Pure functions; the window applies them to its devices.

#include <cstdint>
#include <optional>

#include "platform/Audio.h"

namespace audio {

// The PCM format of modes 1 to 4; none for 0 and for modes above 4.
std::optional<WAVEFORMATEX> FormatForMode(uint16_t mode);
// Modes 2 and 3 also record from the microphone.
bool ModeRecords(uint16_t mode);

// One block's step of the fill accumulator: `accumulator` forgets 1/1024 of itself and gains
// queued * units, where units is the block's byte count in 4-byte units. The figure is the
// accumulator's average less 66 blocks of the current size.
struct FillStep {
    int32_t accumulator;
    int32_t figure;
};
FillStep NextFill(int32_t accumulator, int32_t queuedBuffers, int32_t blockBytes);

// One VolumeCommand: the new volume state and the level for both channels (0..65535).
struct VolumeStep {
    uint16_t state;
    uint16_t level;
};
VolumeStep NextVolume(uint16_t state, uint16_t word);
// The device's volume word: the level on the left (low 16 bits) and right (high 16 bits).
constexpr uint32_t BothChannels(uint16_t level) {
    return (static_cast<uint32_t>(level) << 16) | level;
}

}  // namespace audio
