#pragma once
// The round trip of the link as the gateway measures it: a ProbeRequest once a second, one at a
// time, timed until the handset's ProbeReply. The diagnostics screen shows it, so that a person
// sees link conditions (quibb-ctl link) take effect. No sockets: the session gives the time and
// the writer, and hands on each reply.

#include <cstdint>
#include <optional>
#include <string>

#include "tools/gateway/Frames.h"

namespace gateway {

class RoundTrip {
  public:
    static constexpr uint64_t kPeriodMs = 1000;

    // While `wanted`, writes a probe when none is out and a period has passed since the last.
    void Pump(uint64_t nowMs, bool wanted, FrameWriter& out);
    // A ProbeReply came; one that nobody asked for is ignored.
    void OnReply(uint64_t nowMs);
    // The last round trip measured, if any.
    std::optional<uint32_t> LastMs() const { return m_lastMs; }
    // For the screen: "--" before the first answer, "42 ms", or "> 1500 ms" while a probe has
    // been out longer than a period and the last round trip.
    std::string Text(uint64_t nowMs) const;

  private:
    bool m_out = false;
    bool m_sentAny = false;
    uint64_t m_sentMs = 0;
    std::optional<uint32_t> m_lastMs;
};

}  // namespace gateway
