#pragma once
// Where the blocks of one sound track go. A track is a continuous run of sample frames from the
// recording's start, so that its time always agrees with the picture's.
//
// Blocks come from a device in runs (one output device's callbacks, the microphone's uploads of
// one mode). Inside a run each block follows the one before directly: the device's own clock
// decides, so nothing it played is lost, doubled or moved. The first block of a run goes at its
// own time stamp, with silence written up to it. A run has ended once no block came for
// kRunTimeoutUs; a run that falls more than kResyncUs behind its blocks' stamps (a device whose
// clock is slow) is put back in step the same way. While no run goes on, the track is filled with
// silence up to kIdleMarginUs before now, so a block already stamped but still on its way finds
// its place free. Pure arithmetic; times are microseconds since the recording's start.

#include <cstdint>

namespace record {

class TrackClock {
  public:
    static constexpr int64_t kRunTimeoutUs = 500000;
    static constexpr int64_t kResyncUs = 1000000;
    static constexpr int64_t kIdleMarginUs = 200000;

    explicit TrackClock(uint32_t rate) : m_rate(rate) {}

    // A block of `frames` sample frames stamped atUs: the frames of silence to write before it.
    int64_t Block(int64_t atUs, int64_t frames);
    // Nothing came in up to nowUs: the frames of silence to write now (0 while a run goes on).
    int64_t Idle(int64_t nowUs);
    // The end of the recording at endUs: the frames of silence that complete the track.
    int64_t Until(int64_t endUs);

    int64_t Frames() const { return m_frames; }
    bool InRun() const { return m_inRun; }

  private:
    int64_t FramesAt(int64_t us) const;
    int64_t SilenceTo(int64_t target);

    uint32_t m_rate;
    int64_t m_frames = 0;
    bool m_inRun = false;
    int64_t m_lastBlockUs = 0;
};

}  // namespace record
