#include "support/FakeGateway.h"

#include <algorithm>

#include "link/GatewayFrames.h"
#include "link/LinkConstants.h"
#include "platform/Socket.h"

namespace testsupport {

FakeGateway::FakeGateway(const std::string& address, int32_t backlog)
    : m_addressText(address), m_address(platform::ParseIPv4Address(address.c_str())) {
    m_listener = platform::TcpListener::Listen(m_address, kGatewayPort, backlog);
}

FakeGateway::~FakeGateway() = default;

bool FakeGateway::Accept(int32_t timeoutMs) {
    // The old connection goes before the wait, so a timeout leaves none at all. Bytes read ahead
    // belong to the old stream and would otherwise be taken for the start of the new one.
    m_connection.reset();
    m_pending.clear();
    if (!m_listener) {
        return false;
    }
    m_connection = m_listener->Accept(timeoutMs);
    return m_connection != nullptr;
}

Bytes FakeGateway::ReadBytes(std::size_t count, int32_t timeoutMs) {
    Bytes out;
    const std::size_t fromPending = std::min(count, m_pending.size());
    out.assign(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(fromPending));
    m_pending.erase(m_pending.begin(),
                    m_pending.begin() + static_cast<std::ptrdiff_t>(fromPending));
    while (out.size() < count && m_connection) {
        // The timeout starts afresh for each wait, so a slow but steady stream can keep this call
        // going for longer than timeoutMs.
        if (!m_connection->WaitReadable(timeoutMs)) {
            break;
        }
        uint8_t buffer[4096];
        const int32_t got = m_connection->Receive(buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        // One receive may bring more than was asked for. With count 2 and 20 bytes received, 2 go
        // to the caller and 18 to m_pending. The order holds because the socket is read only once
        // m_pending has been emptied.
        const std::size_t take = std::min(count - out.size(), static_cast<std::size_t>(got));
        out.insert(out.end(), buffer, buffer + take);
        m_pending.insert(m_pending.end(), buffer + take, buffer + got);
    }
    return out;
}

Bytes FakeGateway::ReadFrame(int32_t timeoutMs) {
    Bytes head = ReadBytes(2, timeoutMs);
    if (head.size() < 2) {
        return {};
    }
    const std::size_t length = static_cast<std::size_t>(head[0] | (head[1] << 8));
    // The length word counts its own two bytes, so 18 means 16 more to read. For 0 or 1 the
    // unsigned subtraction below would wrap to a huge count, so the bare word is returned instead.
    if (length < 2) {
        return head;
    }
    Bytes rest = ReadBytes(length - 2, timeoutMs);
    if (rest.size() < length - 2) {
        return {};
    }
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
}

bool FakeGateway::WaitForEnd(int32_t timeoutMs) {
    m_pending.clear();
    while (m_connection) {
        if (!m_connection->WaitReadable(timeoutMs)) {
            return false;
        }
        uint8_t buffer[4096];
        // An orderly end and a receive error both give a result of 0 or less, and both count as
        // the end.
        if (m_connection->Receive(buffer, sizeof buffer) <= 0) {
            return true;
        }
    }
    return false;
}

FakeGateway::StreamEnd FakeGateway::WaitForStreamEnd(int32_t timeoutMs) {
    m_pending.clear();
    while (m_connection) {
        if (!m_connection->WaitReadable(timeoutMs)) {
            return StreamEnd::kNotYet;
        }
        uint8_t buffer[4096];
        const int32_t got = m_connection->Receive(buffer, sizeof buffer);
        if (got == 0) {
            return StreamEnd::kClosed;
        }
        if (got < 0) {
            return StreamEnd::kReset;
        }
    }
    return StreamEnd::kNotYet;
}

bool FakeGateway::StaysQuiet(int32_t waitMs) {
    // Bytes read ahead have already arrived, so they break the silence just as new ones would.
    return m_pending.empty() && m_connection && !m_connection->WaitReadable(waitMs);
}

bool FakeGateway::Write(const Bytes& bytes) {
    return Write(bytes.data(), bytes.size());
}

bool FakeGateway::Write(const void* data, std::size_t count) {
    return m_connection && m_connection->SendAll(data, count);
}

void FakeGateway::CloseConnection() {
    m_connection.reset();
    m_pending.clear();
}

void FakeGateway::StopListening() {
    m_listener.reset();
}

bool FakeGateway::FillAcceptQueue() {
    for (int i = 0; i < 16; ++i) {
        auto filler = platform::TcpSocket::Create();
        if (!filler) {
            return false;
        }
        const bool answered = filler->Connect(m_address, kGatewayPort, 300) == 0;
        // Kept even when unanswered, so that each filler stays open as long as the gateway object.
        m_fillers.push_back(std::move(filler));
        if (!answered) {
            return true;
        }
    }
    return false;
}

Bytes GatewayFrame(uint8_t kind, uint8_t subKind, uint16_t value, std::size_t messageSize) {
    Bytes frame;
    wire::AppendMessage(frame, {0, 0, kind, subKind, value, 0}, messageSize);
    return frame;
}

Bytes RawFrame(uint16_t lengthWord, const Bytes& message) {
    Bytes frame{static_cast<uint8_t>(lengthWord), static_cast<uint8_t>(lengthWord >> 8)};
    frame.insert(frame.end(), message.begin(), message.end());
    return frame;
}

Bytes DisplayLinesFrame(uint8_t line, const Bytes& pixels) {
    Bytes frame;
    wire::AppendDisplayLines(frame, line, pixels.data(), pixels.size());
    return frame;
}

Bytes AudioDownloadFrame(const Bytes& pcm) {
    Bytes frame;
    wire::AppendAudioDownload(frame, pcm.data(), pcm.size());
    return frame;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

uint16_t FrameU16(const Bytes& frame, std::size_t messageOffset) {
    const std::size_t at = 2 + messageOffset;
    // A frame too short for the field yields 0xFFFF, which a real field may also hold. Offset 10
    // reads frame bytes 12 and 13, so it needs at least 14 bytes.
    if (frame.size() < at + 2) {
        return 0xFFFF;
    }
    return static_cast<uint16_t>(frame[at] | (frame[at + 1] << 8));
}

}  // namespace testsupport
