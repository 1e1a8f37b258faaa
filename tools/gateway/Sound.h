#pragma once
// The handset's sound as the gateway drives it: audio modes, volume words, key tones and the
// ring-back tone streamed at the pace the handset plays them, and the echo of a call.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/gateway/Frames.h"

namespace gateway {

inline constexpr uint16_t kModeOff = 0;
inline constexpr uint16_t kModeMusic = 1;  // 44100 Hz stereo
inline constexpr uint16_t kModeVoice = 2;  // 8000 Hz mono, with the microphone
// Sound is sent this far ahead of the handset's playing, well inside its 200 buffers.
inline constexpr uint32_t kLeadMs = 120;
// Key tones keep the sound open this long after the last one; then mode 0 closes it.
inline constexpr uint32_t kKeyToneHoldMs = 1500;
// The handset takes at most 560-byte messages: 544 PCM bytes after the 16-byte header.
inline constexpr std::size_t kMaxPcmBlock = 544;

// The VolumeCommand word for a volume level 0..7, given the handset's fine step (the low four
// bits of its volume state, back to 0 at each AudioModeCommand), which it updates. Levels 1 to 7
// give the handset's output values 4, 8, ..., 28 of 28, so each step adds the same loudness and
// 7 is full scale; level 0 is silence.
uint16_t VolumeWord(int level, int& handsetFine);

class Sound {
  public:
    explicit Sound(int volume) : m_volume(volume) {}

    // A new connection: the handset starts with its sound closed.
    void Reset();
    void SetVolume(int level, FrameWriter& out);
    // The key's tone, in place of whatever of the one before has not gone out yet.
    void KeyTone(int keyCode, uint64_t nowMs, FrameWriter& out);
    void StartRingBack(int ringTone, uint64_t nowMs, FrameWriter& out);
    void Answer(FrameWriter& out);
    void HangUp(FrameWriter& out);
    // A call's microphone block comes straight back.
    void OnUpload(const uint8_t* pcm, std::size_t count, FrameWriter& out);
    // Sends the sound that is due by now and closes the sound once key tones are over.
    void Pump(uint64_t nowMs, FrameWriter& out);
    // How long the session may wait before Pump has something to do; -1: nothing waits.
    int32_t WaitMs(uint64_t nowMs) const;

    uint16_t Mode() const { return m_mode; }

  private:
    enum class Use { Idle, KeyTones, RingBack, Echo };

    void SetMode(uint16_t mode, FrameWriter& out);
    void StartStream(uint64_t nowMs);
    uint64_t FramesDue(uint64_t nowMs) const;

    int m_volume;
    Use m_use = Use::Idle;
    uint16_t m_mode = kModeOff;
    int m_handsetFine = 0;
    uint64_t m_streamStartMs = 0;
    uint64_t m_framesSent = 0;
    // The latest key's tone and how much of it has gone out. A new key's tone takes the place of
    // what is left of the one before, so a flood of keys never queues more than one tone.
    std::vector<uint8_t> m_tone;
    std::size_t m_toneAt = 0;
    uint64_t m_lastToneMs = 0;
    int m_ringTone = 0;
};

}  // namespace gateway
