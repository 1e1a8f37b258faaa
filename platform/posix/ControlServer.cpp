// The simulator's end of the control channel: a receiver thread that posts each valid control
// message to the window, posts to clients, and the data-copy exchange.

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/ControlChannel.h"
#include "platform/framework/Wnd.h"
#include "platform/posix/ControlTransport.h"
#include "platform/posix/UnixAddress.h"
#include "platform/posix/UnixDatagram.h"

namespace platform {
namespace {

// How long the receiver rests after an error it cannot clear, so that it never spins on it.
constexpr int kErrorPauseMs = 100;
// Past the answer's size, so that a longer datagram shows as one.
constexpr std::size_t kAnswerBufferBytes = 64;

}  // namespace

struct ControlServer::State {
    // Guards socket and directory for Post and SendCopyData against Close.
    std::mutex lock;
    UnixDatagramSocket socket;
    UniqueFd wakeFd;
    std::string directory;
    CWnd* window = nullptr;
    UINT message = 0;
    std::thread receiver;
    std::atomic<int> postsInFlight{0};
    std::atomic<uint64_t> dropped{0};
    // Text commands posted and not taken yet, oldest first.
    std::mutex textLock;
    std::deque<std::pair<uint64_t, std::string>> texts;

    void Serve();
    // False when the bound of posts in flight or the post refused it.
    bool PostToWindow(uint32_t command, uint64_t argument);
    // A text command out of a data copy; false when it is none the channel takes.
    bool TakeTextCommand(const ReceivedDatagram& datagram, const uint8_t* bytes);
    // False when Close woke the pause.
    bool Pause();
};

bool ControlServer::State::Pause() {
    pollfd entry{wakeFd.Get(), POLLIN, 0};
    return poll(&entry, 1, kErrorPauseMs) <= 0 || entry.revents == 0;
}

void ControlServer::State::Serve() {
    const int fd = socket.Fd();
    std::vector<uint8_t> buffer(kControlReceiveBufferBytes);
    for (;;) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd.Get(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno != EINTR && !Pause()) {
                return;
            }
            continue;
        }
        if (fds[1].revents != 0) {
            return;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            // An error report without data; reading the error clears it.
            int pending = 0;
            socklen_t length = sizeof pending;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length);
            if (!Pause()) {
                return;
            }
            continue;
        }
        // One datagram per wake keeps Close prompt under a flood.
        ReceivedDatagram datagram;
        const Receipt receipt = ReceiveDatagram(fd, buffer.data(), buffer.size(), datagram);
        if (receipt == Receipt::kError) {
            if (!Pause()) {
                return;
            }
            continue;
        }
        if (receipt != Receipt::kGot || datagram.truncated || !datagram.sameUser) {
            continue;
        }
        ControlDatagram control;
        if (ParseControlDatagram(buffer.data(), datagram.size, control)) {
            if (control.command != kTextCommandPosted) {
                PostToWindow(control.command, control.argument);
            }
            continue;
        }
        TakeTextCommand(datagram, buffer.data());
    }
}

bool ControlServer::State::PostToWindow(uint32_t command, uint64_t argument) {
    if (postsInFlight.fetch_add(1) >= kMaxPostsInFlight) {
        postsInFlight.fetch_sub(1);
        dropped.fetch_add(1);
        return false;
    }
    if (!window->PostMessage(message, command, static_cast<LPARAM>(argument))) {
        postsInFlight.fetch_sub(1);
        dropped.fetch_add(1);
        return false;
    }
    return true;
}

bool ControlServer::State::TakeTextCommand(const ReceivedDatagram& datagram, const uint8_t* bytes) {
    CopyDataView copy;
    // The answer goes to client-N, so only client-N may ask in N's name.
    if (!ParseCopyDataDatagram(bytes, datagram.size, copy) || copy.dwData != kTextCommandTag ||
        copy.cbData > kMaxTextBytes || copy.sender == 0 ||
        !datagram.CameFrom(ClientSocketPath(directory, copy.sender))) {
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(textLock);
        texts.emplace_back(copy.sender,
                           std::string(reinterpret_cast<const char*>(copy.data), copy.cbData));
    }
    if (!PostToWindow(kTextCommandPosted, copy.sender)) {
        std::lock_guard<std::mutex> guard(textLock);
        texts.pop_back();
        return false;
    }
    return true;
}

bool ControlServer::TakeText(uint64_t& handle, std::string& text) {
    std::lock_guard<std::mutex> guard(m_state->textLock);
    if (m_state->texts.empty()) {
        return false;
    }
    handle = m_state->texts.front().first;
    text = std::move(m_state->texts.front().second);
    m_state->texts.pop_front();
    return true;
}

bool ControlServer::SendText(uint64_t handle, uint64_t sender, const std::string& text) {
    if (handle == 0 || text.size() > kMaxTextBytes) {
        return false;
    }
    COPYDATASTRUCT record;
    record.dwData = kTextAnswerTag;
    record.cbData = static_cast<uint32_t>(text.size());
    record.lpData = text.data();
    std::vector<uint8_t> bytes;
    if (!EncodeCopyDataDatagram(sender, record, bytes)) {
        return false;
    }
    std::lock_guard<std::mutex> guard(m_state->lock);
    if (!m_state->socket.IsOpen()) {
        return false;
    }
    return SendDatagramTo(m_state->socket.Fd(), bytes.data(), bytes.size(),
                          ClientSocketPath(m_state->directory, handle));
}

void ControlServer::OnMessageTaken() {
    // Never below zero, even for a message posted by someone else.
    int inFlight = m_state->postsInFlight.load();
    while (inFlight > 0 && !m_state->postsInFlight.compare_exchange_weak(inFlight, inFlight - 1)) {
    }
}

uint64_t ControlServer::DroppedMessages() const {
    return m_state->dropped.load();
}

ControlServer::ControlServer() : m_state(std::make_unique<State>()) {}

ControlServer::~ControlServer() {
    Close();
}

bool ControlServer::Open(CWnd* window, UINT message, std::string& error) {
    State& s = *m_state;
    if (s.socket.IsOpen()) {
        error = "the control channel is already open";
        return false;
    }
    if (window == nullptr) {
        error = "the control channel needs a window";
        return false;
    }
    std::string dir;
    if (!MakeControlDirectory(dir, error)) {
        return false;
    }
    UnixDatagramSocket socket;
    if (!socket.Bind(ServerSocketPath(dir), error)) {
        return false;
    }
    UniqueFd wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wakeFd.Valid()) {
        error = std::string("cannot make an event descriptor: ") + std::strerror(errno);
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.socket = std::move(socket);
        s.wakeFd = std::move(wakeFd);
        s.directory = dir;
        s.window = window;
        s.message = message;
    }
    try {
        s.receiver = std::thread([&s] { s.Serve(); });
    } catch (const std::system_error& e) {
        error = std::string("cannot start the control receiver: ") + e.what();
        Close();
        return false;
    }
    return true;
}

void ControlServer::Close() {
    State& s = *m_state;
    if (s.receiver.joinable()) {
        const uint64_t one = 1;
        // The counter only has to become non-zero; a full one is just as good.
        [[maybe_unused]] const ssize_t written = write(s.wakeFd.Get(), &one, sizeof one);
        s.receiver.join();
    }
    std::lock_guard<std::mutex> guard(s.lock);
    s.socket.Close();
    s.wakeFd.Reset();
    s.directory.clear();
    s.window = nullptr;
    std::lock_guard<std::mutex> texts(s.textLock);
    s.texts.clear();
}

bool ControlServer::Post(uint64_t handle, uint32_t command, uint64_t argument) {
    if (handle == 0) {
        return false;
    }
    uint8_t bytes[kControlDatagramBytes];
    EncodeControlDatagram(ControlDatagram{command, argument}, bytes);
    std::lock_guard<std::mutex> guard(m_state->lock);
    if (!m_state->socket.IsOpen()) {
        return false;
    }
    return SendDatagramTo(m_state->socket.Fd(), bytes, sizeof bytes,
                          ClientSocketPath(m_state->directory, handle));
}

LRESULT ControlServer::SendCopyData(uint64_t handle, uint64_t sender, const COPYDATASTRUCT& record,
                                    uint32_t timeoutMs) {
    std::vector<uint8_t> bytes;
    if (handle == 0 || !EncodeCopyDataDatagram(sender, record, bytes)) {
        return 0;
    }
    const SteadyClock::time_point deadline =
        SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    std::string dir;
    {
        std::lock_guard<std::mutex> guard(m_state->lock);
        if (!m_state->socket.IsOpen()) {
            return 0;
        }
        dir = m_state->directory;
    }
    const std::string clientPath = ClientSocketPath(dir, handle);
    sockaddr_un clientAddress;
    if (!MakeUnixAddress(clientPath, clientAddress)) {
        return 0;
    }
    static std::atomic<uint64_t> exchanges{0};
    const std::string copyPath =
        dir + "/copy-" + std::to_string(getpid()) + "-" + std::to_string(exchanges.fetch_add(1));
    UnixDatagramSocket exchange;
    std::string error;
    if (!exchange.Bind(copyPath, error)) {
        return 0;
    }
    const int fd = exchange.Fd();

    // A datagram larger than the send buffer is refused outright, not queued.
    const int wantedBytes = static_cast<int>(bytes.size() + 4096);
    int sendBufferBytes = 0;
    socklen_t length = sizeof sendBufferBytes;
    if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBufferBytes, &length) != 0 ||
        sendBufferBytes < wantedBytes) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wantedBytes, sizeof wantedBytes);
    }
    // Connected, the socket takes answers from the client alone, and POLLOUT waits for room in
    // the client's queue.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&clientAddress), sizeof clientAddress) != 0) {
        return 0;
    }
    for (;;) {
        const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent == static_cast<ssize_t>(bytes.size())) {
            break;
        }
        if (sent >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            return 0;
        }
        if (errno != EINTR && WaitForEvents(fd, POLLOUT, false, deadline) <= 0) {
            return 0;
        }
    }

    uint8_t answer[kAnswerBufferBytes];
    for (;;) {
        // An error report without data would wake poll at once for ever.
        const int events = WaitForEvents(fd, POLLIN, false, deadline);
        if (events <= 0 || (events & POLLIN) == 0) {
            return 0;
        }
        ReceivedDatagram datagram;
        const Receipt receipt = ReceiveDatagram(fd, answer, sizeof answer, datagram);
        if (receipt == Receipt::kError) {
            return 0;
        }
        uint64_t result = 0;
        if (receipt == Receipt::kGot && !datagram.truncated && datagram.sameUser &&
            datagram.CameFrom(clientPath) && ParseCopyAnswer(answer, datagram.size, result)) {
            // Two's complement keeps a value above LRESULT's range non-zero.
            return static_cast<LRESULT>(result);
        }
    }
}

uint64_t ControlServer::OwnHandle() {
    return static_cast<uint64_t>(getpid());
}

}  // namespace platform
