/*
 * Keeps one TCP connection usable from several threads without making a sender wait for the peer.
 * Calls copy the shared pointer through Held and work on that copy, so Close can swap the pointer
 * out and shut the socket down while a call is still running on it. Send writes directly while the
 * outbox is empty and otherwise queues; ReceiveSome writes the queue out while it waits for input,
 * so queued bytes move only while some thread is in it. m_handleLock guards the pointer and
 * m_outLock the outbox, and neither is taken while the other is held.
 */
#include "link/CVelkSocket.h"

#include <cstring>

#include "platform/Clock.h"
#include "platform/Socket.h"

CVelkSocket::CVelkSocket() : m_outbox(kOutboxBytes) {}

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
    std::shared_ptr<platform::TcpSocket> old;
    {
        std::lock_guard<std::mutex> guard(m_handleLock);
        old = std::move(m_socket);
        m_held.store(false, std::memory_order_release);
    }
    ClearOutbox();
    if (old) {
        old->Shutdown();
    }
}

void CVelkSocket::ClearOutbox() {
    std::lock_guard<std::mutex> guard(m_outLock);
    m_outBegin = 0;
    m_outEnd = 0;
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
    // Both counts are known to be non-negative here, and the sum is made in size_t because two
    // large int32_t values would overflow.
    const std::size_t total =
        static_cast<std::size_t>(headCount) + static_cast<std::size_t>(bodyCount);
    if (total > kOutboxBytes) {
        m_droppedSends.fetch_add(1);
        return -1;
    }
    const platform::ConstBuffer parts[2] = {{head, static_cast<std::size_t>(headCount)},
                                            {body, static_cast<std::size_t>(bodyCount)}};
    std::lock_guard<std::mutex> guard(m_outLock);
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
        // The system took only part, so the rest is stored from index 0 and the stall clock starts
        // now. With a 12-byte head and a 544-byte body of which 200 bytes went out, 356 bytes are
        // queued.
        m_outBegin = 0;
        m_outEnd = 0;
        m_outProgressMs = platform::TickCountMs();
    } else if (m_outEnd - m_outBegin + total > kOutboxBytes) {
        // The frame is dropped whole, since a part of it in the stream would make the peer misread
        // everything after it.
        m_droppedSends.fetch_add(1);
        return -1;
    } else {
        ReportSent(parts);
    }
    if (m_outEnd + (total - written) > kOutboxBytes) {
        // There is room in total but not behind m_outEnd. With begin 50000, end 97800 and a
        // 556-byte frame, 98356 exceeds 98304, so the 47800 waiting bytes move to the front. The
        // ranges may overlap, hence memmove.
        std::memmove(m_outbox.data(), m_outbox.data() + m_outBegin, m_outEnd - m_outBegin);
        m_outEnd -= m_outBegin;
        m_outBegin = 0;
    }
    // The rest of the frame, from where the system stopped.
    for (const platform::ConstBuffer& part : parts) {
        if (written >= part.size) {
            // With 200 bytes written, a 12-byte head is skipped, written becomes 188 and the body
            // is copied from byte 188. An empty part also ends here, so its null pointer never
            // reaches memcpy.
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
        const int32_t got = socket->ReceiveNow(buffer, static_cast<std::size_t>(count));
        if (got != platform::kNothingYet) {
            return got;
        }
        if (wait != nullptr) {
            wait->BeforeReceiveWait();
            wait = nullptr;
        }
        bool waiting = false;
        uint32_t progressMs = 0;
        {
            // Only copied under the lock, so that senders can still queue frames during the wait
            // below.
            std::lock_guard<std::mutex> guard(m_outLock);
            waiting = m_outBegin != m_outEnd;
            progressMs = m_outProgressMs;
        }
        int32_t timeoutMs = -1;
        if (waiting) {
            const uint32_t stallMs = m_sendStallMs.load();
            // Unsigned, so the tick count's wrap does no harm.
            const uint32_t idleMs = platform::TickCountMs() - progressMs;
            if (idleMs >= stallMs) {
                m_stalledConnections.fetch_add(1);
                Close();
                return -1;
            }
            // Waits just for what is left: a 5000 ms limit with 3000 ms idle gives 2000. After a
            // timeout the loop comes round and the test above ends the connection.
            timeoutMs = static_cast<int32_t>(stallMs - idleMs);
        }
        const int ready = socket->WaitIo(waiting, timeoutMs);
        if (ready < 0) {
            // A shutdown from this side reads as the end of the stream, not as an error.
            return socket->IsShutDown() ? 0 : -1;
        }
        if ((ready & platform::kIoWritable) != 0 && !FlushOutbox(*socket)) {
            Close();
            return -1;
        }
    }
}
