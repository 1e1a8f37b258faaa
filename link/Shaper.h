#pragma once
// One direction of the simulated link: holds the stream's bytes until the conditions let them
// through. Pure: the caller gives the time (microseconds of any monotonic clock), so tests drive
// it with a clock of their own.
//
// What a caller may rely on:
// - Order: bytes come out exactly in the order they went in, and a chunk is never released
//   before the one pushed before it, whatever its own delay.
// - Delay: each chunk pushed gets one delay drawn evenly from [delay - jitter, delay + jitter];
//   its bytes are due that long after they leave the rate limit.
// - Rate: a token bucket over the bytes, filled at the rate and holding at most
//   max(kBucketMs of the rate, one piece), lets the bytes out in pieces of at most kPieceBytes.
// - Changes: SetConditions and HoldUntil never drop a byte; what is queued keeps its time (a
//   hold can only make it later), and later chunks still come after it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <random>
#include <span>
#include <vector>

#include "link/LinkConditions.h"

class Shaper {
  public:
    static constexpr std::size_t kPieceBytes = 512;
    static constexpr uint32_t kBucketMs = 10;
    // Input is welcome while fewer bytes than this are queued...
    static constexpr std::size_t kMaxQueuedBytes = std::size_t{1024} * 1024;
    // ...and while the rate limit has less than this much to let through.
    static constexpr uint64_t kMaxBacklogUs = 250000;
    static constexpr uint64_t kNever = UINT64_MAX;

    explicit Shaper(uint64_t seed = 1);

    const DirectionConditions& Conditions() const { return m_conditions; }
    void SetConditions(const DirectionConditions& conditions, uint64_t nowUs);
    // Nothing is released before untilUs, and the rate limit lets nothing through until then.
    void HoldUntil(uint64_t untilUs);
    uint64_t HeldUntilUs() const { return m_holdUntilUs; }

    // Queues count bytes that arrived at nowUs, as one chunk.
    void Push(const uint8_t* data, std::size_t count, uint64_t nowUs) {
        Push({data, count}, {}, nowUs);
    }
    // The same for a chunk in two pieces.
    void Push(std::span<const uint8_t> head, std::span<const uint8_t> body, uint64_t nowUs);
    // The bytes at the front that are due at nowUs; empty when none is.
    std::span<const uint8_t> Due(uint64_t nowUs) const;
    // Takes count bytes of those Due gave.
    void Consume(std::size_t count);
    // Due and Consume in one: copies at most capacity due bytes to out.
    std::size_t Take(uint8_t* out, std::size_t capacity, uint64_t nowUs);

    std::size_t QueuedBytes() const { return static_cast<std::size_t>(m_pushed - m_taken); }
    bool Empty() const { return m_pushed == m_taken; }
    // When the first queued byte is due; kNever when none is queued.
    uint64_t NextDueUs() const;
    // When more input is welcome (nowUs when it is now): see kMaxQueuedBytes and kMaxBacklogUs.
    uint64_t InputWelcomeAtUs(uint64_t nowUs) const;
    // Whether anything is left to do: conditions set, bytes queued or a hold not over.
    bool Active(uint64_t nowUs) const;

    // The connection ended: queued bytes go and the bucket fills up again; the conditions and
    // a hold stay.
    void Clear();

  private:
    struct Mark {
        uint64_t end;    // stream position after the last byte of the piece
        uint64_t dueUs;  // when the piece may go
    };
    double DepthBits() const;
    // When a piece of bits leaves the rate limit if it reaches it at atUs.
    uint64_t PassBucket(double bits, uint64_t atUs);

    DirectionConditions m_conditions;
    std::mt19937_64 m_random;

    // The bytes [m_taken, m_pushed) of the stream, from m_bytes[m_offset] on.
    std::vector<uint8_t> m_bytes;
    std::size_t m_offset = 0;
    uint64_t m_taken = 0;
    uint64_t m_pushed = 0;
    std::deque<Mark> m_marks;
    uint64_t m_lastDueUs = 0;
    uint64_t m_holdUntilUs = 0;

    // The token bucket: its fill at m_tokensAtUs, and when it has let the last piece through.
    double m_tokens = 0;
    uint64_t m_tokensAtUs = 0;
    uint64_t m_bucketFreeUs = 0;
    bool m_bucketFull = true;
};
