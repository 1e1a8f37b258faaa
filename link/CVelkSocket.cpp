#include "link/CVelkSocket.h"

#include "platform/Socket.h"

CVelkSocket::CVelkSocket() = default;

CVelkSocket::~CVelkSocket() = default;

bool CVelkSocket::Create() {
    std::shared_ptr<platform::TcpSocket> created = platform::TcpSocket::Create();
    std::shared_ptr<platform::TcpSocket> old;
    {
        std::lock_guard<std::mutex> guard(m_handleLock);
        old = std::move(m_socket);
        m_socket = created;
        m_held.store(created != nullptr, std::memory_order_release);
    }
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
    if (old) {
        old->Shutdown();
    }
}

bool CVelkSocket::HasSocket() const {
    return m_held.load(std::memory_order_acquire);
}

std::shared_ptr<platform::TcpSocket> CVelkSocket::Held() const {
    std::lock_guard<std::mutex> guard(m_handleLock);
    return m_socket;
}

int32_t CVelkSocket::Connect(uint32_t address, uint16_t port) {
    const auto socket = Held();
    return socket ? socket->Connect(address, port) : -1;
}

int32_t CVelkSocket::Send(const void* data, int32_t count) {
    const auto socket = Held();
    if (!socket || count < 0) {
        return -1;
    }
    return socket->SendAll(data, static_cast<std::size_t>(count)) ? count : -1;
}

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

int32_t CVelkSocket::ReceiveSome(void* buffer, int32_t count) {
    const auto socket = Held();
    if (!socket || count < 0) {
        return -1;
    }
    return socket->Receive(buffer, static_cast<std::size_t>(count));
}
