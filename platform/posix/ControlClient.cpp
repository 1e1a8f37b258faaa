// A client's end of the control channel, for tools and tests.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/ControlChannel.h"
#include "platform/posix/ControlTransport.h"
#include "platform/posix/UnixDatagram.h"

namespace platform {

// There is no lock, so calls on one client must not overlap; Receive in particular fills the
// shared buffer. Open sizes that buffer once, and Close leaves it allocated.
struct ControlClient::State {
    UnixDatagramSocket socket;
    uint64_t handle = 0;
    std::string directory;
    std::vector<uint8_t> buffer;
};

ControlClient::ControlClient() : m_state(std::make_unique<State>()) {}

ControlClient::~ControlClient() {
    Close();
}

// Binds the client's own address and does not contact the server, so success does not show that
// one is listening. The handle and directory are stored only after Bind succeeds.
bool ControlClient::Open(uint64_t handle, std::string& error) {
    State& s = *m_state;
    if (s.socket.IsOpen()) {
        error = "the control client is already open";
        return false;
    }
    const std::string dir = ControlDirectory();
    if (dir.empty()) {
        error = "XDG_RUNTIME_DIR is not set";
        return false;
    }
    struct stat info {};
    // Other lstat failures fall through to CheckControlDirectory, so only ENOENT suggests that the
    // simulator is not running.
    if (lstat(dir.c_str(), &info) != 0 && errno == ENOENT) {
        error = dir + " does not exist; is the simulator running?";
        return false;
    }
    if (!CheckControlDirectory(dir, error)) {
        return false;
    }
    // Whoever wants to reach this client must use the same number, so a caller that passes 0
    // learns it from Handle.
    if (handle == 0) {
        handle = static_cast<uint64_t>(getpid());
    }
    if (!s.socket.Bind(ClientSocketPath(dir, handle), error)) {
        return false;
    }
    s.handle = handle;
    s.directory = dir;
    s.buffer.resize(kControlReceiveBufferBytes);
    return true;
}

void ControlClient::Close() {
    State& s = *m_state;
    s.socket.Close();
    s.handle = 0;
    s.directory.clear();
}

uint64_t ControlClient::Handle() const {
    return m_state->handle;
}

// The server sends no reply to a command, so true says nothing about what became of it there.
bool ControlClient::Send(uint32_t command, uint64_t argument) {
    if (!m_state->socket.IsOpen()) {
        return false;
    }
    uint8_t bytes[kControlDatagramBytes];
    EncodeControlDatagram(ControlDatagram{command, argument}, bytes);
    return SendDatagramTo(m_state->socket.Fd(), bytes, sizeof bytes,
                          ServerSocketPath(m_state->directory));
}

// Returns after one valid message, at the deadline, or on an error; in the last two cases kind
// keeps its initial value. Callers therefore look at kind before anything else.
ControlClient::Received ControlClient::Receive(int timeoutMs, uint64_t copyResult) {
    State& s = *m_state;
    Received result;
    if (!s.socket.IsOpen()) {
        return result;
    }
    const int fd = s.socket.Fd();
    const bool forever = timeoutMs < 0;
    const SteadyClock::time_point deadline =
        SteadyClock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
    for (;;) {
        const int events = WaitForEvents(fd, POLLIN, forever, deadline);
        if (events <= 0 || (events & POLLIN) == 0) {
            return result;
        }
        ReceivedDatagram datagram;
        const Receipt receipt = ReceiveDatagram(fd, s.buffer.data(), s.buffer.size(), datagram);
        if (receipt == Receipt::kError) {
            return result;
        }
        // Skipped datagrams do not restart the clock, because deadline was fixed before the loop.
        if (receipt != Receipt::kGot || datagram.truncated || !datagram.sameUser) {
            continue;
        }
        // Tried first; if it fails, the same bytes are tested as a data copy, and a datagram that
        // is neither is dropped.
        if (ParseControlDatagram(s.buffer.data(), datagram.size, result.control)) {
            result.kind = Received::Kind::kControl;
            return result;
        }
        CopyDataView copy;
        if (ParseCopyDataDatagram(s.buffer.data(), datagram.size, copy)) {
            result.kind = Received::Kind::kCopyData;
            result.sender = copy.sender;
            result.dwData = copy.dwData;
            // The view points into s.buffer, so the bytes are copied before a later call
            // overwrites them.
            result.data.assign(reinterpret_cast<const char*>(copy.data), copy.cbData);
            uint8_t answer[kCopyAnswerBytes];
            EncodeCopyAnswer(copyResult, answer);
            // The exchange's socket is the sender's address; it waits for this alone.
            sendto(fd, answer, sizeof answer, MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&datagram.from), datagram.fromLength);
            return result;
        }
    }
}

}  // namespace platform
