#pragma once
// How long the gateway waits for a connection and how much it keeps for one, and the watch that
// decides when a connection has broken those bounds. No sockets here: the session reports what
// came and went, and closes the connection when the watch says so.

#include <cstddef>
#include <cstdint>
#include <string>

#include "link/LinkConstants.h"

namespace gateway {

// The handset sends its ConnectRequest as soon as it is connected; a connection has this long
// to deliver it.
inline constexpr uint32_t kConnectRequestMs = 3000;
// A frame that has begun must be whole this long after its first byte came (a handset's
// largest frame is 562 bytes).
inline constexpr uint32_t kFrameMs = 5000;
// A connected handset sends its status record every keep-alive period, however idle it is, so
// a handset that sent nothing for that period and a minute more is gone.
inline constexpr uint32_t kQuietMs = kKeepAlivePeriodMs + 60000;
// As the handset's link treats its gateway: a handset that takes none of the bytes waiting for
// it this long is gone.
inline constexpr uint32_t kOutputStallMs = kSendStallMs;
// While this much waits for the handset, its connection reads and draws nothing more (the sound
// keeps its pace); past the hard bound the handset is taken to be too slow for its sound.
inline constexpr std::size_t kOutputHighWater = 64 * 1024;
inline constexpr std::size_t kMaxOutput = 1024 * 1024;
// Connections that have not yet sent their ConnectRequest, held side by side; a newer one
// takes the place of the oldest.
inline constexpr std::size_t kMaxWaitingConnections = 512;

struct Limits {
    uint32_t connectRequestMs = kConnectRequestMs;
    uint32_t frameMs = kFrameMs;
    uint32_t quietMs = kQuietMs;
    uint32_t outputStallMs = kOutputStallMs;
    std::size_t outputHighWater = kOutputHighWater;
    std::size_t maxOutput = kMaxOutput;
    std::size_t maxWaiting = kMaxWaitingConnections;
};

enum class Verdict {
    Keep,
    NoConnectRequest,  // none came within connectRequestMs
    FrameUnfinished,   // a frame begun is not whole after frameMs
    Quiet,             // nothing came for quietMs
    OutputStalled,     // the handset took none of its waiting bytes for outputStallMs
    OutputOverflow,    // more than maxOutput waits: the handset takes less than its sound needs
};

// One line for the log: why the connection is closed.
std::string Describe(Verdict verdict, const Limits& limits);

// The bounds of one connection, from the moment it was accepted.
class ConnectionWatch {
  public:
    ConnectionWatch(const Limits& limits, uint64_t openedMs);

    // bytes came; after them the stream gave `frames` whole frames of frameBytes bytes in all,
    // length words included. Whatever has come and was not handed out as a frame is the
    // beginning of the next one.
    void OnReceived(uint64_t nowMs, std::size_t bytes, std::size_t frames, std::size_t frameBytes);
    void OnConnectRequest() { m_greeted = true; }
    // After a write: the bytes still waiting for the handset, and whether it took any.
    void OnOutput(uint64_t nowMs, std::size_t waiting, bool tookSome);

    Verdict Check(uint64_t nowMs) const;
    // How long until Check can find a bound broken; -1 when none runs.
    int32_t WaitMs(uint64_t nowMs) const;
    // False while so much waits for the handset that nothing more should be made for it.
    bool MayProduce() const { return m_waiting < m_limits.outputHighWater; }
    bool Greeted() const { return m_greeted; }

  private:
    Limits m_limits;
    uint64_t m_openedMs;
    bool m_greeted = false;
    uint64_t m_lastFrameMs;
    std::size_t m_partial = 0;  // bytes of a frame not yet whole
    uint64_t m_partialSinceMs = 0;
    std::size_t m_waiting = 0;
    uint64_t m_outputProgressMs = 0;
};

}  // namespace gateway
