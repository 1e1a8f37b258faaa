#include "tools/gateway/Sound.h"

#include <algorithm>
#include <array>

#include "tools/gateway/Tones.h"

namespace gateway {

namespace {

constexpr uint16_t kVolumeUp = 0x8000;
constexpr int kCoarseShift = 5;
constexpr std::size_t kBlockFrames = kMaxPcmBlock / kToneFrameBytes;

struct VolumeTarget {
    int coarse;
    int fine;
};

// The handset plays fine + 2 * coarse - 1 of 28 for a coarse level above 0.
constexpr VolumeTarget kTargets[] = {{0, 0}, {2, 1}, {4, 1},  {6, 1},
                                     {7, 3}, {7, 7}, {7, 11}, {7, 15}};

}  // namespace

// The fine step travels as a change from the handset's current one, with bit 15 clear when it goes
// down. From fine 0, level 3 gives 0x80C1; going from level 7 to 5 changes it by -8 and gives
// 0x00E8. Level 0 carries no change, so handsetFine stays as it was.
uint16_t VolumeWord(int level, int& handsetFine) {
    const VolumeTarget target = kTargets[std::clamp(level, 0, 7)];
    if (target.coarse == 0) {
        return 0;  // silence whatever the fine step
    }
    const int delta = target.fine - handsetFine;
    handsetFine = target.fine;
    const auto coarse = static_cast<uint16_t>(target.coarse << kCoarseShift);
    return delta >= 0 ? static_cast<uint16_t>(kVolumeUp | coarse | delta)
                      : static_cast<uint16_t>(coarse | -delta);
}

void Sound::Reset() {
    m_use = Use::Idle;
    m_mode = kModeOff;
    m_handsetFine = 0;
    m_tone.clear();
    m_toneAt = 0;
}

void Sound::SetMode(uint16_t mode, FrameWriter& out) {
    out.AudioMode(mode);
    m_mode = mode;
    m_handsetFine = 0;
    // Every mode resets the handset's volume state, and a newly opened device may not keep the
    // old level: the level goes again with each mode that plays.
    if (mode != kModeOff) {
        out.Volume(VolumeWord(m_volume, m_handsetFine));
    }
}

void Sound::SetVolume(int level, FrameWriter& out) {
    m_volume = level;
    out.Volume(VolumeWord(level, m_handsetFine));
}

void Sound::StartStream(uint64_t nowMs) {
    m_streamStartMs = nowMs;
    m_framesSent = 0;
}

// A new stream has 120 ms due at once, 5292 frames. A key tone block can overshoot the target, so
// the comparison yields 0 where the unsigned difference would wrap.
uint64_t Sound::FramesDue(uint64_t nowMs) const {
    const uint64_t aheadMs = nowMs + kLeadMs - m_streamStartMs;
    const uint64_t due = aheadMs * kToneRateHz / 1000;
    return due > m_framesSent ? due - m_framesSent : 0;
}

void Sound::KeyTone(int keyCode, uint64_t nowMs, FrameWriter& out) {
    if (m_use == Use::RingBack || m_use == Use::Echo) {
        return;
    }
    if (m_use == Use::Idle) {
        SetMode(kModeMusic, out);
        m_use = Use::KeyTones;
        StartStream(nowMs);
    } else if (m_toneAt == m_tone.size() &&
               m_framesSent * 1000 / kToneRateHz < nowMs - m_streamStartMs) {
        // The handset has played everything sent: pace the next tone from now.
        StartStream(nowMs);
    }
    m_tone = KeyTonePcm(keyCode);
    m_toneAt = 0;
    m_lastToneMs = nowMs;
}

void Sound::StartRingBack(int ringTone, uint64_t nowMs, FrameWriter& out) {
    if (m_mode != kModeMusic) {
        SetMode(kModeMusic, out);
    }
    m_use = Use::RingBack;
    m_ringTone = std::clamp(ringTone, 0, kRingToneCount - 1);
    m_tone.clear();
    m_toneAt = 0;
    StartStream(nowMs);
}

void Sound::Answer(FrameWriter& out) {
    SetMode(kModeVoice, out);
    m_use = Use::Echo;
}

void Sound::HangUp(FrameWriter& out) {
    if (m_mode != kModeOff) {
        SetMode(kModeOff, out);
    }
    m_use = Use::Idle;
    m_tone.clear();
    m_toneAt = 0;
}

void Sound::OnUpload(const uint8_t* pcm, std::size_t count, FrameWriter& out) {
    if (m_use != Use::Echo) {
        return;
    }
    for (std::size_t at = 0; at < count; at += kMaxPcmBlock) {
        out.AudioDownload(pcm + at, std::min(kMaxPcmBlock, count - at));
    }
}

void Sound::Pump(uint64_t nowMs, FrameWriter& out) {
    if (m_use == Use::RingBack) {
        std::array<uint8_t, kMaxPcmBlock> block{};
        while (FramesDue(nowMs) >= kBlockFrames) {
            RenderRingBack(kRingTones[m_ringTone], m_framesSent, kBlockFrames, block.data());
            out.AudioDownload(block.data(), block.size());
            m_framesSent += kBlockFrames;
        }
    } else if (m_use == Use::KeyTones) {
        while (m_toneAt < m_tone.size() && FramesDue(nowMs) > 0) {
            const std::size_t count = std::min(kMaxPcmBlock, m_tone.size() - m_toneAt);
            out.AudioDownload(m_tone.data() + m_toneAt, count);
            m_toneAt += count;
            m_framesSent += count / kToneFrameBytes;
        }
        if (m_toneAt == m_tone.size() && nowMs >= m_lastToneMs + kKeyToneHoldMs) {
            HangUp(out);
        }
    }
}

int32_t Sound::WaitMs(uint64_t nowMs) const {
    if (m_use == Use::RingBack || (m_use == Use::KeyTones && m_toneAt < m_tone.size())) {
        return 5;
    }
    if (m_use == Use::KeyTones) {
        const uint64_t closeAt = m_lastToneMs + kKeyToneHoldMs;
        return closeAt > nowMs ? static_cast<int32_t>(closeAt - nowMs) : 0;
    }
    return -1;
}

}  // namespace gateway
