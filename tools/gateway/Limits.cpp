#include "tools/gateway/Limits.h"

#include <algorithm>
#include <cstdio>

namespace gateway {

namespace {

uint64_t Since(uint64_t nowMs, uint64_t thenMs) {
    return nowMs > thenMs ? nowMs - thenMs : 0;
}

std::string Seconds(uint32_t ms) {
    char text[24];
    if (ms % 1000 == 0) {
        std::snprintf(text, sizeof text, "%u s", ms / 1000);
    } else {
        std::snprintf(text, sizeof text, "%u.%u s", ms / 1000, ms % 1000 / 100);
    }
    return text;
}

}  // namespace

std::string Describe(Verdict verdict, const Limits& limits) {
    switch (verdict) {
        case Verdict::Keep:
            break;
        case Verdict::NoConnectRequest:
            return "no ConnectRequest within " + Seconds(limits.connectRequestMs);
        case Verdict::FrameUnfinished:
            return "a frame begun was not whole after " + Seconds(limits.frameMs);
        case Verdict::Quiet:
            return "nothing came for " + Seconds(limits.quietMs) + " (the keep-alive comes every " +
                   Seconds(kKeepAlivePeriodMs) + ")";
        case Verdict::OutputStalled:
            return "it took none of its output for " + Seconds(limits.outputStallMs);
        case Verdict::OutputOverflow:
            return "it takes its output slower than its sound plays (" +
                   std::to_string(limits.maxOutput / 1024) + " KiB waited)";
    }
    return "";
}

ConnectionWatch::ConnectionWatch(const Limits& limits, uint64_t openedMs)
    : m_limits(limits), m_openedMs(openedMs), m_lastFrameMs(openedMs) {}

void ConnectionWatch::OnReceived(uint64_t nowMs, std::size_t bytes, std::size_t frames,
                                 std::size_t frameBytes) {
    const std::size_t before = m_partial;
    const std::size_t have = m_partial + bytes;
    m_partial = have - std::min(have, frameBytes);
    if (frames > 0) {
        m_lastFrameMs = nowMs;
    }
    // What is left after a whole frame, or after nothing, began with these bytes; otherwise
    // the frame that was waiting goes on.
    if (m_partial > 0 && (frames > 0 || before == 0)) {
        m_partialSinceMs = nowMs;
    }
}

void ConnectionWatch::OnOutput(uint64_t nowMs, std::size_t waiting, bool tookSome) {
    if (waiting > 0 && (tookSome || m_waiting == 0)) {
        m_outputProgressMs = nowMs;
    }
    const bool resumed = !MayProduce() && waiting < m_limits.outputHighWater;
    m_waiting = waiting;
    if (resumed) {
        // Nothing was read while the output waited: the handset's input clocks start again.
        m_lastFrameMs = nowMs;
        m_partialSinceMs = nowMs;
    }
}

Verdict ConnectionWatch::Check(uint64_t nowMs) const {
    if (!m_greeted && Since(nowMs, m_openedMs) >= m_limits.connectRequestMs) {
        return Verdict::NoConnectRequest;
    }
    // While nothing is read (too much output waits) the input's bounds stand still.
    const bool reading = MayProduce();
    if (reading && m_partial > 0 && Since(nowMs, m_partialSinceMs) >= m_limits.frameMs) {
        return Verdict::FrameUnfinished;
    }
    if (reading && m_greeted && Since(nowMs, m_lastFrameMs) >= m_limits.quietMs) {
        return Verdict::Quiet;
    }
    if (m_waiting > m_limits.maxOutput) {
        return Verdict::OutputOverflow;
    }
    if (m_waiting > 0 && Since(nowMs, m_outputProgressMs) >= m_limits.outputStallMs) {
        return Verdict::OutputStalled;
    }
    return Verdict::Keep;
}

int32_t ConnectionWatch::WaitMs(uint64_t nowMs) const {
    uint64_t wait = UINT64_MAX;
    const auto until = [&](uint64_t sinceMs, uint32_t boundMs) {
        wait = std::min(wait, boundMs - std::min<uint64_t>(boundMs, Since(nowMs, sinceMs)));
    };
    const bool reading = MayProduce();
    if (!m_greeted) {
        until(m_openedMs, m_limits.connectRequestMs);
    } else if (reading) {
        until(m_lastFrameMs, m_limits.quietMs);
    }
    if (reading && m_partial > 0) {
        until(m_partialSinceMs, m_limits.frameMs);
    }
    if (m_waiting > 0) {
        until(m_outputProgressMs, m_limits.outputStallMs);
    }
    return wait == UINT64_MAX ? -1 : static_cast<int32_t>(std::min<uint64_t>(wait, INT32_MAX));
}

}  // namespace gateway
