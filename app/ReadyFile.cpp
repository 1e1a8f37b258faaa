#include "app/ReadyFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The state a connection is in after event; null for events that change none.
const char* StateAfter(LinkEvent event) {
    if (EndsConnection(event)) {
        return "disconnected";
    }
    switch (event) {
        case LinkEvent::Attempt:
        case LinkEvent::Refused:
            return "connecting";
        case LinkEvent::Connected:
            return "connected";
        default:
            return nullptr;
    }
}

}  // namespace

ReadyFile::ReadyFile(std::string path, Identity identity, ILinkObserver* next)
    : m_path(std::move(path)),
      m_tempPath(m_path + ".tmp"),
      m_identity(std::move(identity)),
      m_next(next) {}

ReadyFile::~ReadyFile() {
    if (m_writes > 0) {
        std::remove(m_path.c_str());
    }
}

bool ReadyFile::CheckWritable(std::string& error) const {
    std::FILE* file = std::fopen(m_tempPath.c_str(), "w");
    if (file == nullptr) {
        error = "cannot write the ready file \"" + m_path + "\": " + std::strerror(errno);
        return false;
    }
    std::fclose(file);
    std::remove(m_tempPath.c_str());
    return true;
}

std::string ReadyFile::Record(const Identity& identity, const char* state, uint32_t address,
                              uint16_t port, bool keysOpen) {
    // Network byte order: the first octet is the lowest byte.
    const std::string dotted =
        std::to_string(address & 0xFF) + "." + std::to_string((address >> 8) & 0xFF) + "." +
        std::to_string((address >> 16) & 0xFF) + "." + std::to_string(address >> 24);
    return "{\"pid\":" + std::to_string(identity.pid) +
           ",\"version\":" + JsonString(identity.version) +
           ",\"control_dir\":" + JsonString(identity.controlDir) +
           ",\"gateway_address\":" + JsonString(dotted) +
           ",\"gateway_port\":" + std::to_string(port) + ",\"state\":" + JsonString(state) +
           ",\"keys_open\":" + (keysOpen ? "true" : "false") + "}\n";
}

bool ReadyFile::Write(const std::string& record) const {
    std::FILE* file = std::fopen(m_tempPath.c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(record.data(), 1, record.size(), file) == record.size();
    if (std::fclose(file) != 0 || !written) {
        std::remove(m_tempPath.c_str());
        return false;
    }
    return std::rename(m_tempPath.c_str(), m_path.c_str()) == 0;
}

void ReadyFile::OnLinkEvent(const LinkEventInfo& info) {
    const char* state = StateAfter(info.event);
    if (state != nullptr &&
        (state != m_state || info.peerAddress != m_address || info.peerPort != m_port)) {
        // A record that could not be written is tried again at the next change; the start
        // checked that the place is writable.
        if (Write(Record(m_identity, state, info.peerAddress, info.peerPort))) {
            m_keysOpen = false;
            m_state = state;
            m_address = info.peerAddress;
            m_port = info.peerPort;
            ++m_writes;
        }
    }
    if (m_next != nullptr) {
        m_next->OnLinkEvent(info);
    }
}

void ReadyFile::OnLinkRefused(const uint8_t* bytes, std::size_t size) {
    if (m_next != nullptr) {
        m_next->OnLinkRefused(bytes, size);
    }
}

void ReadyFile::OnKeysOpen() {
    // Only a connection's own display data opens its keys; a record not written is no loss
    // (keys pass either way), and the next change of state writes the file again.
    if (m_keysOpen || m_state == nullptr || std::strcmp(m_state, "connected") != 0) {
        return;
    }
    if (Write(Record(m_identity, m_state, m_address, m_port, true))) {
        m_keysOpen = true;
        ++m_writes;
    }
}

void ReadyFile::OnLinkFrame(bool sent, const uint8_t* head, std::size_t headSize,
                            const uint8_t* body, std::size_t bodySize) {
    if (m_next != nullptr) {
        m_next->OnLinkFrame(sent, head, headSize, body, bodySize);
    }
}
