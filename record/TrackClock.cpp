#include "record/TrackClock.h"

namespace record {

int64_t TrackClock::FramesAt(int64_t us) const {
    if (us <= 0) {
        return 0;
    }
    // Rounded to the nearest frame; hours of microseconds times 48000 stay far inside 63 bits.
    return (us * m_rate + 500000) / 1000000;
}

int64_t TrackClock::SilenceTo(int64_t target) {
    const int64_t silence = target > m_frames ? target - m_frames : 0;
    m_frames += silence;
    return silence;
}

int64_t TrackClock::Block(int64_t atUs, int64_t frames) {
    int64_t silence = 0;
    const int64_t target = FramesAt(atUs);
    if (!m_inRun || target - m_frames > FramesAt(kResyncUs)) {
        silence = SilenceTo(target);
    }
    m_frames += frames > 0 ? frames : 0;
    m_inRun = true;
    m_lastBlockUs = atUs;
    return silence;
}

int64_t TrackClock::Idle(int64_t nowUs) {
    if (m_inRun && nowUs - m_lastBlockUs > kRunTimeoutUs) {
        m_inRun = false;
    }
    if (m_inRun) {
        return 0;
    }
    return SilenceTo(FramesAt(nowUs - kIdleMarginUs));
}

int64_t TrackClock::Until(int64_t endUs) {
    return SilenceTo(FramesAt(endUs));
}

}  // namespace record
