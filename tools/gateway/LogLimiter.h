#pragma once
// The gateway's log with its repeats summarised, so that a handset that floods keys (or a
// stranger who keeps connecting) cannot fill a disk with it. Lines of one kind (one call site's
// format) count as repeats of each other: the first kLogBurstLines of a second are written as
// they come, the rest are counted, and one line a second gives their number with the latest of
// them, until a second passes with nothing to count. Flush writes what is counted at once (the
// end of a connection, of the run), so no line goes unaccounted.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace gateway {

inline constexpr int kLogBurstLines = 10;
inline constexpr uint32_t kLogWindowMs = 1000;

class LogLimiter {
  public:
    // Takes each line to write, without its line end.
    using Sink = std::function<void(const std::string& line)>;
    explicit LogLimiter(Sink sink) : m_sink(std::move(sink)) {}

    // kind: the same address for every line of one kind (its format string).
    void Write(const void* kind, const std::string& line, uint64_t nowMs);
    // Writes the summaries that are due.
    void Tick(uint64_t nowMs);
    // How long until Tick has a summary to write; -1 when nothing is counted.
    int32_t WaitMs(uint64_t nowMs) const;
    // Writes every summary now, due or not.
    void Flush(uint64_t nowMs);

  private:
    struct Kind {
        const void* key = nullptr;
        uint64_t windowMs = 0;  // when the current second began
        int written = 0;        // lines written as they came in this second
        uint64_t counted = 0;
        std::string latest;
        bool summarising = false;  // the second before had lines to count
    };
    // Ends the kind's second when it is over.
    void Roll(Kind& kind, uint64_t nowMs);
    void Summarise(Kind& kind, uint64_t nowMs);

    Sink m_sink;
    std::vector<Kind> m_kinds;
};

}  // namespace gateway
