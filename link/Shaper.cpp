#include "link/Shaper.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Bytes already taken are dropped from the front of the buffer once this many have gathered.
constexpr std::size_t kCompactBytes = std::size_t{64} * 1024;

}  // namespace

Shaper::Shaper(uint64_t seed) : m_random(seed) {}

double Shaper::DepthBits() const {
    const double rateBits = static_cast<double>(m_conditions.rateKbps) * kBucketMs;
    return std::max(rateBits, static_cast<double>(kPieceBytes * 8));
}

void Shaper::SetConditions(const DirectionConditions& conditions, uint64_t nowUs) {
    if (m_conditions.rateKbps != 0 && !m_bucketFull && nowUs > m_tokensAtUs) {
        // What the old rate filled in so far stays in the bucket.
        m_tokens = std::min(DepthBits(), m_tokens + static_cast<double>(nowUs - m_tokensAtUs) *
                                                        m_conditions.rateKbps / 1000.0);
        m_tokensAtUs = nowUs;
    }
    m_conditions = conditions;
    if (conditions.rateKbps == 0) {
        // A limit set later starts with a full bucket.
        m_bucketFull = true;
    } else {
        m_tokens = std::min(m_tokens, DepthBits());
    }
}

void Shaper::HoldUntil(uint64_t untilUs) {
    m_holdUntilUs = std::max(m_holdUntilUs, untilUs);
    m_bucketFreeUs = std::max(m_bucketFreeUs, untilUs);
}

uint64_t Shaper::PassBucket(double bits, uint64_t atUs) {
    if (m_conditions.rateKbps == 0) {
        return atUs;
    }
    const double bitsPerUs = m_conditions.rateKbps / 1000.0;
    // The bucket lets pieces through one after another, in order.
    const uint64_t startUs = std::max(atUs, m_bucketFreeUs);
    if (m_bucketFull) {
        m_bucketFull = false;
        m_tokens = DepthBits();
        m_tokensAtUs = startUs;
    } else if (startUs > m_tokensAtUs) {
        m_tokens = std::min(DepthBits(),
                            m_tokens + static_cast<double>(startUs - m_tokensAtUs) * bitsPerUs);
        m_tokensAtUs = startUs;
    }
    uint64_t leaveUs = startUs;
    if (m_tokens < bits) {
        const auto waitUs = static_cast<uint64_t>(std::ceil((bits - m_tokens) / bitsPerUs));
        leaveUs = startUs + waitUs;
        m_tokens += static_cast<double>(waitUs) * bitsPerUs;
        m_tokensAtUs = leaveUs;
    }
    m_tokens = std::max(0.0, m_tokens - bits);
    m_bucketFreeUs = leaveUs;
    return leaveUs;
}

void Shaper::Push(std::span<const uint8_t> head, std::span<const uint8_t> body, uint64_t nowUs) {
    const std::size_t count = head.size() + body.size();
    if (count == 0) {
        return;
    }
    int64_t delayUs = static_cast<int64_t>(m_conditions.delayMs) * 1000;
    if (m_conditions.jitterMs != 0) {
        const int64_t jitterUs = static_cast<int64_t>(m_conditions.jitterMs) * 1000;
        delayUs += std::uniform_int_distribution<int64_t>(-jitterUs, jitterUs)(m_random);
    }
    const auto chunkDelayUs = static_cast<uint64_t>(std::max<int64_t>(0, delayUs));

    if (m_offset >= kCompactBytes && m_offset * 2 >= m_bytes.size()) {
        m_bytes.erase(m_bytes.begin(), m_bytes.begin() + static_cast<std::ptrdiff_t>(m_offset));
        m_offset = 0;
    }
    m_bytes.insert(m_bytes.end(), head.begin(), head.end());
    m_bytes.insert(m_bytes.end(), body.begin(), body.end());

    // Without a rate the chunk is one piece; with one, the bucket lets it out piece by piece.
    const std::size_t pieceBytes = m_conditions.rateKbps == 0 ? count : kPieceBytes;
    for (std::size_t done = 0; done < count;) {
        const std::size_t piece = std::min(pieceBytes, count - done);
        const uint64_t leaveUs = PassBucket(static_cast<double>(piece * 8), nowUs);
        m_lastDueUs = std::max(leaveUs + chunkDelayUs, m_lastDueUs);
        done += piece;
        m_marks.push_back(Mark{m_pushed + done, m_lastDueUs});
    }
    m_pushed += count;
}

std::span<const uint8_t> Shaper::Due(uint64_t nowUs) const {
    if (nowUs < m_holdUntilUs) {
        return {};
    }
    uint64_t end = m_taken;
    for (const Mark& mark : m_marks) {
        if (mark.dueUs > nowUs) {
            break;
        }
        end = mark.end;
    }
    return {m_bytes.data() + m_offset, static_cast<std::size_t>(end - m_taken)};
}

void Shaper::Consume(std::size_t count) {
    count = std::min(count, QueuedBytes());
    m_taken += count;
    m_offset += count;
    while (!m_marks.empty() && m_marks.front().end <= m_taken) {
        m_marks.pop_front();
    }
    if (Empty()) {
        m_bytes.clear();
        m_offset = 0;
    }
}

std::size_t Shaper::Take(uint8_t* out, std::size_t capacity, uint64_t nowUs) {
    const std::span<const uint8_t> due = Due(nowUs);
    const std::size_t count = std::min(capacity, due.size());
    if (count > 0) {
        std::memcpy(out, due.data(), count);
        Consume(count);
    }
    return count;
}

uint64_t Shaper::NextDueUs() const {
    if (m_marks.empty()) {
        return kNever;
    }
    return std::max(m_marks.front().dueUs, m_holdUntilUs);
}

uint64_t Shaper::InputWelcomeAtUs(uint64_t nowUs) const {
    uint64_t atUs = nowUs;
    if (QueuedBytes() >= kMaxQueuedBytes) {
        atUs = std::max(atUs, NextDueUs());
    }
    if (m_conditions.rateKbps != 0 && m_bucketFreeUs > nowUs + kMaxBacklogUs) {
        atUs = std::max(atUs, m_bucketFreeUs - kMaxBacklogUs);
    }
    return atUs;
}

bool Shaper::Active(uint64_t nowUs) const {
    return m_conditions.Any() || !Empty() || nowUs < m_holdUntilUs;
}

void Shaper::Clear() {
    m_bytes.clear();
    m_offset = 0;
    m_taken = 0;
    m_pushed = 0;
    m_marks.clear();
    m_lastDueUs = 0;
    m_bucketFull = true;
    m_bucketFreeUs = m_holdUntilUs;
}
