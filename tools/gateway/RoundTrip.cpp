#include "tools/gateway/RoundTrip.h"

#include <algorithm>

namespace gateway {

void RoundTrip::Pump(uint64_t nowMs, bool wanted, FrameWriter& out) {
    if (!wanted || m_out || (m_sentAny && nowMs - m_sentMs < kPeriodMs)) {
        return;
    }
    out.ProbeRequest();
    m_out = true;
    m_sentAny = true;
    m_sentMs = nowMs;
}

void RoundTrip::OnReply(uint64_t nowMs) {
    if (!m_out) {
        return;
    }
    m_out = false;
    m_lastMs = static_cast<uint32_t>(std::min<uint64_t>(nowMs - m_sentMs, UINT32_MAX));
}

std::string RoundTrip::Text(uint64_t nowMs) const {
    const uint64_t waitingMs = m_out ? nowMs - m_sentMs : 0;
    if (m_out && waitingMs > std::max<uint64_t>(kPeriodMs, m_lastMs.value_or(0))) {
        return "> " + std::to_string(waitingMs) + " ms";
    }
    return m_lastMs ? std::to_string(*m_lastMs) + " ms" : "--";
}

}  // namespace gateway
