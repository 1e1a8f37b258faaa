#pragma once
// The arithmetic of the handset's audio: the table of audio modes, the playback level figure
// that tells the gateway how much audio waits in the device, and the volume word. Pure
// functions; the window applies them to its devices.

#include <cstdint>
#include <optional>

#include "platform/framework/Audio.h"

namespace audio {

// One audio mode, as the gateway selects it with an AudioModeCommand.
struct AudioModeRow {
    uint16_t mode;
    // The PCM format of the output device (format tag 1, channels interleaved, little-endian
    // signed samples); a rate of 0 opens no device.
    uint32_t sampleRate;
    uint16_t channels;
    uint16_t sampleBits;
    // The microphone is opened too, in the same format.
    bool records;
    // Both devices are closed.
    bool closes;
    // The bits of the status record's flag word that the mode sets and clears.
    uint16_t flagsSet;
    uint16_t flagsCleared;
};

// Every mode that does something. A mode without a row (5 and above) only resets what
// HandsetAudio::OnAudioMode always resets: it opens and closes nothing and leaves the flag word.
inline constexpr AudioModeRow kAudioModes[] = {
    // mode, rate, channels, bits, records, closes, flags set, flags cleared
    {0, 0, 0, 0, false, true, 0x0000, 0x0060},
    {1, 44100, 2, 16, false, false, 0x0040, 0x0000},
    {2, 8000, 1, 16, true, false, 0x0020, 0x0000},
    {3, 16000, 1, 16, true, false, 0x0040, 0x0000},
    {4, 48000, 2, 16, false, false, 0x0020, 0x0000},
};

// The mode's row; null for a mode that no row describes.
const AudioModeRow* FindAudioMode(uint16_t mode);
// The PCM format of a mode that opens the output device; none otherwise.
std::optional<WAVEFORMATEX> FormatForMode(uint16_t mode);
bool ModeRecords(uint16_t mode);
bool ModeCloses(uint16_t mode);
// The status record's flag word after an AudioModeCommand with mode: the row's bits cleared,
// then set; other bits stay. The window hands the result to the link, which stores it as given.
uint16_t AudioFlagsAfter(uint16_t flags, uint16_t mode);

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
