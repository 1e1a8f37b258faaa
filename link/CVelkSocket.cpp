#include "link/CVelkSocket.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>

#include "platform/Clock.h"
#include "platform/Socket.h"

namespace {

// What one shaped receive reads from the socket at most.
constexpr std::size_t kShapeReadBytes = std::size_t{16} * 1024;

// Milliseconds from nowUs until atUs, rounded up so that the wait never ends before it; -1 for
// never.
int32_t WaitMsUntil(uint64_t atUs, uint64_t nowUs) {
    if (atUs == Shaper::kNever) {
        return -1;
    }
    if (atUs <= nowUs) {
        return 0;
    }
    const uint64_t ms = (atUs - nowUs + 999) / 1000;
    return static_cast<int32_t>(std::min<uint64_t>(ms, std::numeric_limits<int32_t>::max()));
}

// The shorter of two waits of WaitIo's kind (negative: no limit).
int32_t Sooner(int32_t aMs, int32_t bMs) {
    if (aMs < 0) {
        return bMs;
    }
    return bMs < 0 ? aMs : std::min(aMs, bMs);
}

}  // namespace

CVelkSocket::CVelkSocket() : m_outbox(kOutboxBytes) {}

uint64_t CVelkSocket::NowUs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

CVelkSocket::~CVelkSocket() = default;

bool CVelkSocket::Create() {
    std::shared_ptr<platform::TcpSocket> created = platform::TcpSocket::Create();
    std::shared_ptr<platform::TcpSocket> old;
    {
        std::lock_guard<std::mutex> guard(m_handleLock);
        old = std::move(m_socket);
        m_socket = created;
        // Set under the same lock as m_socket, so the flag and the pointer change together.
        m_held.store(created != nullptr, std::memory_order_release);
    }
    // Nothing of an earlier connection may reach the new one.
    ClearOutbox();
    if (old) {
        old->Shutdown();
    }
    return created != nullptr;
}

void CVelkSocket::Close() {
    Release(false);
}

void CVelkSocket::Reset() {
    Release(true);
}

void CVelkSocket::Release(bool reset) {
    std::shared_ptr<platform::TcpSocket> old;
    {
        std::lock_guard<std::mutex> guard(m_handleLock);
        old = std::move(m_socket);
        m_held.store(false, std::memory_order_release);
    }
    ClearOutbox();
    if (old && reset) {
        old->Reset();
    } else if (old) {
        old->Shutdown();
    }
}

void CVelkSocket::ClearOutbox() {
    std::lock_guard<std::mutex> guard(m_outLock);
    m_outBegin = 0;
    m_outEnd = 0;
    m_up.Clear();
    m_down.Clear();
    m_downEnd = kStreamOpen;
}

void CVelkSocket::KickReceiver() const {
    if (const auto socket = Held()) {
        socket->Kick();
    }
}

void CVelkSocket::SetConditions(const LinkConditions& conditions) {
    const uint64_t nowUs = NowUs();
    {
        std::lock_guard<std::mutex> guard(m_outLock);
        m_conditions = conditions;
        m_up.SetConditions(conditions.up, nowUs);
        m_down.SetConditions(conditions.down, nowUs);
        // None set: the receiving thread leaves the shaped path, if it is on it, once what it
        // holds is out.
        if (conditions.Any()) {
            m_shapedPath = true;
            m_shaping.store(true, std::memory_order_release);
        }
    }
    KickReceiver();
}

LinkConditions CVelkSocket::Conditions() const {
    std::lock_guard<std::mutex> guard(m_outLock);
    return m_conditions;
}

void CVelkSocket::Stall(uint32_t ms) {
    const uint64_t untilUs = NowUs() + uint64_t{ms} * 1000;
    {
        std::lock_guard<std::mutex> guard(m_outLock);
        m_up.HoldUntil(untilUs);
        m_down.HoldUntil(untilUs);
        m_shapedPath = true;
        m_shaping.store(true, std::memory_order_release);
    }
    KickReceiver();
}

uint32_t CVelkSocket::StallLeftMs() const {
    const uint64_t nowUs = NowUs();
    std::lock_guard<std::mutex> guard(m_outLock);
    const uint64_t untilUs = m_up.HeldUntilUs();
    return untilUs <= nowUs ? 0 : static_cast<uint32_t>((untilUs - nowUs + 999) / 1000);
}

bool CVelkSocket::HasSocket() const {
    return m_held.load(std::memory_order_acquire);
}

// The returned copy keeps the socket object alive for the caller's whole call, even if Close drops
// the member meanwhile.
std::shared_ptr<platform::TcpSocket> CVelkSocket::Held() const {
    std::lock_guard<std::mutex> guard(m_handleLock);
    return m_socket;
}

int32_t CVelkSocket::Connect(uint32_t address, uint16_t port) {
    const auto socket = Held();
    return socket ? socket->Connect(address, port) : -1;
}

int32_t CVelkSocket::Send(const void* data, int32_t count) {
    return Send(data, count, nullptr, 0);
}

int32_t CVelkSocket::Send(const void* head, int32_t headCount, const void* body,
                          int32_t bodyCount) {
    const auto socket = Held();
    if (!socket || headCount < 0 || bodyCount < 0) {
        return -1;
    }
    const std::size_t total =
        static_cast<std::size_t>(headCount) + static_cast<std::size_t>(bodyCount);
    if (total > kOutboxBytes) {
        m_droppedSends.fetch_add(1);
        return -1;
    }
    const platform::ConstBuffer parts[2] = {{head, static_cast<std::size_t>(headCount)},
                                            {body, static_cast<std::size_t>(bodyCount)}};
    std::lock_guard<std::mutex> guard(m_outLock);
    if (m_shapedPath) {
        return SendShapedLocked(*socket, parts, total);
    }
    std::size_t written = 0;
    if (m_outBegin == m_outEnd) {
        // Nothing waits: straight to the system, which usually takes it all.
        const int64_t sent = socket->SendNow(parts, 2);
        if (sent < 0) {
            return -1;
        }
        ReportSent(parts);
        written = static_cast<std::size_t>(sent);
        if (written == total) {
            return static_cast<int32_t>(total);
        }
        m_outBegin = 0;
        m_outEnd = 0;
        m_outProgressMs = platform::TickCountMs();
    } else if (m_outEnd - m_outBegin + total > kOutboxBytes) {
        m_droppedSends.fetch_add(1);
        return -1;
    } else {
        ReportSent(parts);
    }
    if (m_outEnd + (total - written) > kOutboxBytes) {
        std::memmove(m_outbox.data(), m_outbox.data() + m_outBegin, m_outEnd - m_outBegin);
        m_outEnd -= m_outBegin;
        m_outBegin = 0;
    }
    // The rest of the frame, from where the system stopped.
    for (const platform::ConstBuffer& part : parts) {
        if (written >= part.size) {
            written -= part.size;
            continue;
        }
        const std::size_t rest = part.size - written;
        std::memcpy(m_outbox.data() + m_outEnd, static_cast<const uint8_t*>(part.data) + written,
                    rest);
        m_outEnd += rest;
        written = 0;
    }
    // The receiving thread now waits for room as well.
    socket->Kick();
    return static_cast<int32_t>(total);
}

int32_t CVelkSocket::SendShapedLocked(platform::TcpSocket& socket,
                                      const platform::ConstBuffer (&parts)[2], std::size_t total) {
    // The outbox's bound covers what the up shaper holds, so a due byte always finds room.
    if (m_outEnd - m_outBegin + m_up.QueuedBytes() + total > kOutboxBytes) {
        m_droppedSends.fetch_add(1);
        return -1;
    }
    ReportSent(parts);
    m_up.Push({static_cast<const uint8_t*>(parts[0].data), parts[0].size},
              {static_cast<const uint8_t*>(parts[1].data), parts[1].size}, NowUs());
    // The receiving thread writes it out when it is due.
    socket.Kick();
    return static_cast<int32_t>(total);
}

void CVelkSocket::MoveDueUpLocked(uint64_t nowUs) {
    const std::span<const uint8_t> due = m_up.Due(nowUs);
    if (due.empty()) {
        return;
    }
    if (m_outBegin == m_outEnd) {
        m_outBegin = 0;
        m_outEnd = 0;
        m_outProgressMs = platform::TickCountMs();
    }
    if (m_outEnd + due.size() > kOutboxBytes) {
        std::memmove(m_outbox.data(), m_outbox.data() + m_outBegin, m_outEnd - m_outBegin);
        m_outEnd -= m_outBegin;
        m_outBegin = 0;
    }
    std::memcpy(m_outbox.data() + m_outEnd, due.data(), due.size());
    m_outEnd += due.size();
    m_up.Consume(due.size());
}

// Send calls this with m_outLock held, so frames are reported in stream order; an observer that
// called Send from here would deadlock.
void CVelkSocket::ReportSent(const platform::ConstBuffer (&parts)[2]) const {
    if (ILinkObserver* observer = Observer()) {
        observer->OnLinkFrame(true, static_cast<const uint8_t*>(parts[0].data), parts[0].size,
                              static_cast<const uint8_t*>(parts[1].data), parts[1].size);
    }
}

bool CVelkSocket::LocalEndpoint(uint32_t& address, uint16_t& port) const {
    const auto socket = Held();
    return socket && socket->LocalEndpoint(address, port);
}

bool CVelkSocket::FlushOutbox(platform::TcpSocket& socket) {
    std::lock_guard<std::mutex> guard(m_outLock);
    if (m_outBegin == m_outEnd) {
        return true;
    }
    const platform::ConstBuffer part{m_outbox.data() + m_outBegin, m_outEnd - m_outBegin};
    const int64_t sent = socket.SendNow(&part, 1);
    if (sent < 0) {
        return false;
    }
    // A write that takes nothing leaves m_outProgressMs alone, so the stall clock runs on.
    if (sent > 0) {
        m_outBegin += static_cast<std::size_t>(sent);
        m_outProgressMs = platform::TickCountMs();
        if (m_outBegin == m_outEnd) {
            m_outBegin = 0;
            m_outEnd = 0;
        }
    }
    return true;
}

// Bytes that arrived before an end or error are not reported: 3 of 4 followed by the end gives 0.
// Unlike ReceiveSome, this does not write the outbox out.
int32_t CVelkSocket::ReceiveExact(void* buffer, int32_t count) {
    const auto socket = Held();
    if (!socket || count < 0) {
        return -1;
    }
    auto* at = static_cast<uint8_t*>(buffer);
    int32_t remaining = count;
    while (remaining > 0) {
        const int32_t got = socket->Receive(at, static_cast<std::size_t>(remaining));
        if (got <= 0) {
            return got;
        }
        at += got;
        remaining -= got;
    }
    return count;
}

int32_t CVelkSocket::ReceiveSome(void* buffer, int32_t count, IReceiveWait* wait) {
    const auto socket = Held();
    if (!socket || count < 0) {
        return -1;
    }
    for (;;) {
        if (m_shaping.load(std::memory_order_acquire)) {
            const int32_t shaped = ReceiveShaped(*socket, buffer, count, wait);
            if (shaped != platform::kNothingYet) {
                return shaped;
            }
        }
        const int32_t got = socket->ReceiveNow(buffer, static_cast<std::size_t>(count));
        if (got != platform::kNothingYet) {
            return got;
        }
        if (wait != nullptr) {
            wait->BeforeReceiveWait();
            wait = nullptr;
        }
        bool waiting = false;
        int32_t timeoutMs = -1;
        if (!WithinSendStall(waiting, timeoutMs)) {
            return -1;
        }
        const int ready = socket->WaitIo(waiting, timeoutMs);
        if (ready < 0) {
            return socket->IsShutDown() ? 0 : -1;
        }
        if ((ready & platform::kIoWritable) != 0 && !FlushOutbox(*socket)) {
            Close();
            return -1;
        }
    }
}

bool CVelkSocket::WithinSendStall(bool& waiting, int32_t& timeoutMs) {
    uint32_t progressMs = 0;
    {
        std::lock_guard<std::mutex> guard(m_outLock);
        waiting = m_outBegin != m_outEnd;
        progressMs = m_outProgressMs;
    }
    if (!waiting) {
        return true;
    }
    const uint32_t stallMs = m_sendStallMs.load();
    // Unsigned, so the tick count's wrap does no harm.
    const uint32_t idleMs = platform::TickCountMs() - progressMs;
    if (idleMs >= stallMs) {
        m_stalledConnections.fetch_add(1);
        Close();
        return false;
    }
    timeoutMs = Sooner(timeoutMs, static_cast<int32_t>(stallMs - idleMs));
    return true;
}

int32_t CVelkSocket::ReceiveShaped(platform::TcpSocket& socket, void* buffer, int32_t count,
                                   IReceiveWait*& wait) {
    if (m_shapeBuffer.empty()) {
        m_shapeBuffer.resize(kShapeReadBytes);
    }
    for (;;) {
        const uint64_t nowUs = NowUs();
        // What the socket has, while the down direction takes more. The socket is read without
        // the lock, which senders on other threads share.
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(m_outLock);
                if (m_downEnd != kStreamOpen || m_down.InputWelcomeAtUs(nowUs) > nowUs) {
                    break;
                }
            }
            const int32_t got = socket.ReceiveNow(m_shapeBuffer.data(), m_shapeBuffer.size());
            if (got == platform::kNothingYet) {
                break;
            }
            std::lock_guard<std::mutex> guard(m_outLock);
            if (got <= 0) {
                // The end comes after the bytes that came before it.
                m_downEnd = got;
                break;
            }
            m_down.Push(m_shapeBuffer.data(), static_cast<std::size_t>(got), nowUs);
        }

        bool wantRead = false;
        bool waiting = false;
        int32_t timeoutMs = -1;
        {
            std::lock_guard<std::mutex> guard(m_outLock);
            MoveDueUpLocked(nowUs);
            const std::size_t taken =
                m_down.Take(static_cast<uint8_t*>(buffer), static_cast<std::size_t>(count), nowUs);
            if (taken > 0) {
                return static_cast<int32_t>(taken);
            }
            if (m_down.Empty() && m_downEnd != kStreamOpen) {
                const int32_t end = m_downEnd;
                m_downEnd = kStreamOpen;
                return end;
            }
            if (!m_conditions.Any() && !m_up.Active(nowUs) && !m_down.Active(nowUs)) {
                // Nothing left to shape: the outbox, if it holds bytes, goes the plain way.
                m_shapedPath = false;
                m_shaping.store(false, std::memory_order_release);
                return platform::kNothingYet;
            }
            const uint64_t welcomeUs =
                m_downEnd == kStreamOpen ? m_down.InputWelcomeAtUs(nowUs) : Shaper::kNever;
            wantRead = welcomeUs <= nowUs;
            timeoutMs = WaitMsUntil(std::min({m_up.NextDueUs(), m_down.NextDueUs(),
                                              wantRead ? Shaper::kNever : welcomeUs}),
                                    nowUs);
        }
        if (!FlushOutbox(socket)) {
            Close();
            return -1;
        }
        if (wait != nullptr) {
            wait->BeforeReceiveWait();
            wait = nullptr;
        }
        if (!WithinSendStall(waiting, timeoutMs)) {
            return -1;
        }
        const int ready = socket.WaitIo(waiting, timeoutMs, wantRead);
        if (ready < 0) {
            return socket.IsShutDown() ? 0 : -1;
        }
        if ((ready & platform::kIoWritable) != 0 && !FlushOutbox(socket)) {
            Close();
            return -1;
        }
    }
}
