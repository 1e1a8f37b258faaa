#include "tools/gateway/LogLimiter.h"

#include <algorithm>

namespace gateway {

void LogLimiter::Write(const void* kind, const std::string& line, uint64_t nowMs) {
    auto found = std::find_if(m_kinds.begin(), m_kinds.end(),
                              [kind](const Kind& k) { return k.key == kind; });
    if (found == m_kinds.end()) {
        Kind fresh;
        fresh.key = kind;
        fresh.windowMs = nowMs;
        m_kinds.push_back(fresh);
        found = m_kinds.end() - 1;
    }
    Kind& k = *found;
    Roll(k, nowMs);
    if (!k.summarising && k.written < kLogBurstLines) {
        m_sink(line);
        ++k.written;
    } else {
        ++k.counted;
        k.latest = line;
    }
}

void LogLimiter::Roll(Kind& kind, uint64_t nowMs) {
    if (nowMs < kind.windowMs + kLogWindowMs) {
        return;
    }
    if (kind.counted > 0) {
        Summarise(kind, nowMs);
    } else {
        kind.summarising = false;
        kind.windowMs = nowMs;
        kind.written = 0;
    }
}

void LogLimiter::Summarise(Kind& kind, uint64_t nowMs) {
    if (kind.counted == 1) {
        m_sink(kind.latest);
    } else {
        const uint64_t ms = nowMs > kind.windowMs ? nowMs - kind.windowMs : 0;
        m_sink(kind.latest + " (and " + std::to_string(kind.counted - 1) + " more like it in " +
               std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s)");
    }
    kind.counted = 0;
    kind.latest.clear();
    kind.summarising = true;
    kind.windowMs = nowMs;
    kind.written = 0;
}

void LogLimiter::Tick(uint64_t nowMs) {
    for (Kind& kind : m_kinds) {
        Roll(kind, nowMs);
    }
}

int32_t LogLimiter::WaitMs(uint64_t nowMs) const {
    int32_t wait = -1;
    for (const Kind& kind : m_kinds) {
        if (kind.counted == 0) {
            continue;
        }
        const uint64_t due = kind.windowMs + kLogWindowMs;
        const auto left = static_cast<int32_t>(due > nowMs ? due - nowMs : 0);
        wait = wait < 0 ? left : std::min(wait, left);
    }
    return wait;
}

void LogLimiter::Flush(uint64_t nowMs) {
    for (Kind& kind : m_kinds) {
        if (kind.counted > 0) {
            Summarise(kind, nowMs);
        }
    }
}

}  // namespace gateway
