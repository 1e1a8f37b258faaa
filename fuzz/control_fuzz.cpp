// Drives the control channel as local programs would, good and bad, and the real handset window
// behind it. The input is a list of records; most send one datagram to the simulator's socket,
// through the receiver's credential and size checks and its decoding, so that what passes
// reaches the window's command handling (registration, injected keys towards a connected
// gateway, the framebuffer export, unknown commands). Others set how the client answers the
// next export, or take the gateway link down or up. A marker registration at the end makes sure
// the window has handled everything before it.
//
// The window and its rig are built once per process; every input starts from the same state
// (see StartingTarget), which the end of the input before brings back, so that a finding is
// reproduced by its input alone.
//
// Every datagram sent is also parsed directly: an accepted control datagram must encode back to
// its very bytes, and an accepted data copy's bytes are all read, so that a count past the
// input shows. The whole input gets the same treatment as one datagram.
//
// Findings beyond the sanitizers': a parse that does not round-trip; descriptors that pile up
// (passed ones must be closed); a receiver or window that stops handling messages; a torn
// frame towards the gateway.
//
// Clients run as root may claim another user's credentials, which is how the check for them is
// reached; elsewhere those records send nothing.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "control/ControlCommands.h"
#include "fuzz/support/HandsetRig.h"
#include "link/GatewayFrames.h"
#include "platform/ControlChannel.h"
#include "platform/posix/UnixAddress.h"
#include "tests/support/DlgTestAccess.h"

namespace {

using fuzzrig::Bytes;
using fuzzrig::Fail;
using fuzzrig::GatewayConnection;
using fuzzrig::HandsetRig;
using Access = CSIPPHONEDlgTestAccess;
using Clock = std::chrono::steady_clock;

// Handles beyond any process id, so that none is the simulator's own.
constexpr uint64_t kClientHandle = 0x5100000001;
constexpr uint64_t kMarkerHandle = 0x5100000002;
constexpr uint64_t kNobodyHandle = 0x5100000003;  // nothing is bound there
constexpr uid_t kStrangerId = 54321;

// Sizes around the receiver's buffer (the largest data copy and 64 bytes more): the last that
// arrives whole, the first that is cut, and far beyond.
constexpr std::size_t kReceiverBufferBytes =
    platform::kCopyDataHeaderBytes + control::kExportBytes + 64;
constexpr std::size_t kOversizes[] = {kReceiverBufferBytes, kReceiverBufferBytes + 1,
                                      kReceiverBufferBytes + 4096, 3 * kReceiverBufferBytes / 2};

constexpr int kStuckMs = 10000;
constexpr auto kMarkerResend = std::chrono::milliseconds(50);
// Descriptors the process may hold beyond its count after the first input: the link's socket
// in the middle of a reconnection, an export's socket on its way out.
constexpr int kDescriptorSlack = 8;

// ---- The parsers' own checks ------------------------------------------------------------------

void CheckParsers(const uint8_t* data, std::size_t size) {
    // A copy of exactly the bytes, so that a read one past their end is caught.
    const std::vector<uint8_t> exact(data, data + size);
    platform::ControlDatagram control;
    if (platform::ParseControlDatagram(exact.data(), exact.size(), control)) {
        uint8_t encoded[platform::kControlDatagramBytes];
        platform::EncodeControlDatagram(control, encoded);
        if (exact.size() != sizeof encoded ||
            std::memcmp(encoded, exact.data(), sizeof encoded) != 0) {
            Fail("a control datagram does not encode back to its bytes");
        }
    }
    platform::CopyDataView copy;
    if (platform::ParseCopyDataDatagram(exact.data(), exact.size(), copy)) {
        if (copy.data != exact.data() + platform::kCopyDataHeaderBytes ||
            copy.cbData != exact.size() - platform::kCopyDataHeaderBytes) {
            Fail("a data copy's view does not match its bytes");
        }
        volatile uint32_t sum = 0;
        for (uint32_t i = 0; i < copy.cbData; ++i) {
            sum = sum + copy.data[i];
        }
    }
}

// ---- Input ------------------------------------------------------------------------------------

class Input {
  public:
    Input(const uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    bool Empty() const { return m_at >= m_size; }
    uint8_t Byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    uint64_t U64() {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) {
            v |= uint64_t{Byte()} << (8 * i);
        }
        return v;
    }
    Bytes Take(std::size_t count) {
        const std::size_t n = std::min(count, m_size - std::min(m_at, m_size));
        Bytes out(m_data + m_at, m_data + m_at + n);
        m_at += n;
        return out;
    }

  private:
    const uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};

// ---- The clients' side ------------------------------------------------------------------------

// How the client answers one export: junk first (kJunk... bits), then its result.
struct AnswerPlan {
    uint64_t result = 1;
    uint8_t junk = 0;
};
constexpr uint8_t kJunkShort = 0x01;     // a 7-byte answer
constexpr uint8_t kJunkLong = 0x02;      // a 100-byte answer, cut by the receiver
constexpr uint8_t kJunkStranger = 0x04;  // an answer under another user's credentials
constexpr uint8_t kJunkOther = 0x08;     // an answer from another socket

int BoundSocket(const std::string& path) {
    sockaddr_un address;
    if (!platform::MakeUnixAddress(path, address)) {
        Fail("socket path too long: " + path);
    }
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    unlink(path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        Fail("cannot bind " + path);
    }
    return fd;
}

// Sends bytes on fd to address, with another user's credentials or passed descriptors when
// asked. False when the system refuses (no right to claim the credentials, too large).
bool SendDatagram(int fd, const sockaddr_un* address, const uint8_t* bytes, std::size_t size,
                  bool stranger, int passedFds) {
    constexpr int kMaxPassed = 4;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * kMaxPassed)];
    std::memset(control, 0, sizeof control);
    iovec io{const_cast<uint8_t*>(bytes), size};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_un*>(address);
    message.msg_namelen = address != nullptr ? sizeof *address : 0;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    std::size_t controlBytes = 0;
    int passed[kMaxPassed];
    passedFds = std::min(passedFds, kMaxPassed);
    if (stranger || passedFds > 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        if (stranger) {
            const ucred claimed{getpid(), kStrangerId, kStrangerId};
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_CREDENTIALS;
            header->cmsg_len = CMSG_LEN(sizeof claimed);
            std::memcpy(CMSG_DATA(header), &claimed, sizeof claimed);
            controlBytes += CMSG_SPACE(sizeof claimed);
            header = CMSG_NXTHDR(&message, header);
        }
        if (passedFds > 0) {
            // Any open file will do; the receiver is to close what it gets.
            static const int kPassable = open("/dev/null", O_RDONLY | O_CLOEXEC);
            for (int i = 0; i < passedFds; ++i) {
                passed[i] = fcntl(kPassable, F_DUPFD_CLOEXEC, 0);
            }
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<std::size_t>(passedFds));
            std::memcpy(CMSG_DATA(header), passed,
                        sizeof(int) * static_cast<std::size_t>(passedFds));
            controlBytes += CMSG_SPACE(sizeof(int) * static_cast<std::size_t>(passedFds));
        }
        message.msg_controllen = controlBytes;
    }
    ssize_t sent;
    do {
        sent = sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    const int error = errno;
    for (int i = 0; i < passedFds; ++i) {
        close(passed[i]);  // the receiver holds its own copies
    }
    errno = error;
    return sent == static_cast<ssize_t>(size);
}

// The client the window exports to, the marker client, and their answering thread. Exports
// block the user-interface thread until answered, so the answers come from a thread of their
// own.
class Clients {
  public:
    explicit Clients(const std::string& directory) {
        m_client = BoundSocket(directory + "/client-" + std::to_string(kClientHandle));
        m_marker = BoundSocket(directory + "/client-" + std::to_string(kMarkerHandle));
        m_other = BoundSocket(directory + "/other-" + std::to_string(getpid()));
        m_thread = std::thread([this] { Serve(); });
        m_thread.detach();  // lives as long as the rig
    }

    int ClientFd() const { return m_client; }

    void PushPlan(const AnswerPlan& plan) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_plans.push_back(plan);
    }
    void ClearPlans() {
        std::lock_guard<std::mutex> guard(m_lock);
        m_plans.clear();
    }
    uint64_t MarkerAcks() const { return m_markerAcks.load(); }

  private:
    void Serve() {
        std::vector<uint8_t> buffer(2 * kReceiverBufferBytes);
        for (;;) {
            pollfd fds[2] = {{m_client, POLLIN, 0}, {m_marker, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                continue;
            }
            for (const pollfd& entry : fds) {
                if ((entry.revents & POLLIN) == 0) {
                    continue;
                }
                sockaddr_un from{};
                socklen_t fromLength = sizeof from;
                const ssize_t got = recvfrom(entry.fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                             reinterpret_cast<sockaddr*>(&from), &fromLength);
                if (got < 0) {
                    continue;
                }
                const auto size = static_cast<std::size_t>(got);
                platform::ControlDatagram control;
                platform::CopyDataView copy;
                if (platform::ParseControlDatagram(buffer.data(), size, control)) {
                    if (entry.fd == m_marker && control.command == control::ControlAcknowledge) {
                        m_markerAcks.fetch_add(1);
                    }
                } else if (platform::ParseCopyDataDatagram(buffer.data(), size, copy)) {
                    if (copy.cbData != control::kExportBytes ||
                        copy.dwData != control::kExportTag) {
                        Fail("an export of " + std::to_string(copy.cbData) + " bytes, tag " +
                             std::to_string(copy.dwData));
                    }
                    Answer(entry.fd, from, entry.fd == m_client ? NextPlan() : AnswerPlan{});
                } else {
                    Fail("the simulator sent a datagram of " + std::to_string(size) +
                         " bytes that is neither kind");
                }
            }
        }
    }

    AnswerPlan NextPlan() {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_plans.empty()) {
            return {};
        }
        const AnswerPlan plan = m_plans.front();
        m_plans.pop_front();
        return plan;
    }

    void Answer(int fd, const sockaddr_un& to, const AnswerPlan& plan) {
        uint8_t answer[100] = {};
        for (int i = 0; i < 8; ++i) {
            answer[i] = static_cast<uint8_t>(plan.result >> (8 * i));
        }
        if ((plan.junk & kJunkShort) != 0) {
            SendDatagram(fd, &to, answer, 7, false, 0);
        }
        if ((plan.junk & kJunkLong) != 0) {
            SendDatagram(fd, &to, answer, sizeof answer, false, 0);
        }
        if ((plan.junk & kJunkStranger) != 0) {
            SendDatagram(fd, &to, answer, 8, true, 0);
        }
        if ((plan.junk & kJunkOther) != 0) {
            // The exchange's socket is connected to the client: the system refuses this one.
            SendDatagram(m_other, &to, answer, 8, false, 0);
        }
        SendDatagram(fd, &to, answer, 8, false, 0);
    }

    int m_client = -1;
    int m_marker = -1;
    int m_other = -1;
    std::thread m_thread;
    std::mutex m_lock;
    std::deque<AnswerPlan> m_plans;
    std::atomic<uint64_t> m_markerAcks{0};
};

// ---- The target's state -------------------------------------------------------------------

struct Target {
    HandsetRig& rig;
    Clients clients;
    sockaddr_un simulator{};
    int anonymous = -1;  // an unbound sender
    std::unique_ptr<GatewayConnection> link;
    uint64_t markersSent = 0;
    int descriptorBaseline = -1;

    explicit Target(HandsetRig& r)
        : rig(r), clients(r.RuntimeDirectory() + "/" + platform::kControlChannelName) {
        const std::string dir = r.RuntimeDirectory() + "/" + platform::kControlChannelName;
        if (!platform::MakeUnixAddress(dir + "/simulator", simulator)) {
            Fail("the simulator's socket path is too long");
        }
        anonymous = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Room for the largest oversized datagram.
        const int sendBufferBytes = 4 * static_cast<int>(kReceiverBufferBytes);
        setsockopt(anonymous, SOL_SOCKET, SO_SNDBUFFORCE, &sendBufferBytes, sizeof sendBufferBytes);
        setsockopt(anonymous, SOL_SOCKET, SO_SNDBUF, &sendBufferBytes, sizeof sendBufferBytes);
    }

    void DrainLink() {
        if (link) {
            link->Drain();
        }
    }

    // Sends one datagram to the simulator; a full receive queue is waited out, as a patient
    // client would.
    void Send(int fd, const uint8_t* bytes, std::size_t size, bool stranger, int passedFds) {
        CheckParsers(bytes, size);
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kStuckMs);
        while (!SendDatagram(fd, &simulator, bytes, size, stranger, passedFds)) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return;  // refused outright: no right to the credentials, or too large
            }
            if (Clock::now() > deadline) {
                Fail("the control receiver took no datagram for 10 s");
            }
            rig.Pump();
            DrainLink();
            std::this_thread::yield();
        }
    }

    void SendCommand(uint32_t command, uint64_t argument, int fd, bool stranger = false,
                     int passedFds = 0) {
        uint8_t bytes[platform::kControlDatagramBytes];
        platform::EncodeControlDatagram(platform::ControlDatagram{command, argument}, bytes);
        Send(fd, bytes, sizeof bytes, stranger, passedFds);
    }

    // Returns once the window has handled every datagram sent before.
    void Sync() {
        const uint64_t wanted = ++markersSent;
        SendCommand(control::ControlRegister, kMarkerHandle, anonymous);
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kStuckMs);
        Clock::time_point sentAt = Clock::now();
        // Acknowledgements come in the order of the markers, so once as many have come as
        // markers were sent up to this one, this one or a later one has been handled. A marker
        // that a flooded receiver dropped is sent again.
        while (clients.MarkerAcks() < wanted) {
            rig.Pump();
            DrainLink();
            const Clock::time_point now = Clock::now();
            if (now > deadline) {
                Fail("the window handled no control message for 10 s");
            }
            if (now - sentAt > kMarkerResend) {
                ++markersSent;
                SendCommand(control::ControlRegister, kMarkerHandle, anonymous);
                sentAt = now;
            }
            std::this_thread::yield();
        }
    }

    void WaitConnected(uint8_t wanted) {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kStuckMs);
        while (Access::Connected(rig.Dlg()) != wanted) {
            if (Clock::now() > deadline) {
                Fail("the window's connected flag did not follow the link");
            }
            rig.Pump();
            DrainLink();
            std::this_thread::yield();
        }
    }

    // Brings the link up with display data, which lets injected keys through.
    void Connect() {
        if (link && link->Ended()) {
            Disconnect();
        }
        if (!link) {
            link = rig.AcceptLink();
        }
        if (Access::Connected(rig.Dlg()) == 0) {
            const Bytes pixels(256, 0x5A);
            Bytes line;
            wire::AppendDisplayLines(line, 20, pixels.data(), pixels.size());
            link->Write(line);
            WaitConnected(1);
        }
    }

    // Whether the link is up (a connection with display data) or down (a connection without).
    bool LinkIs(bool up) {
        return link && !link->Ended() && (Access::Connected(rig.Dlg()) != 0) == up;
    }

    // Ends the connection and takes the next one without display data: keys are held back.
    void Disconnect() {
        if (link) {
            link->EndStream();
            if (!link->WaitForEnd(kStuckMs)) {
                Fail("the link kept its end open after the gateway's stream ended");
            }
            CheckLinkFrames(true);
            link.reset();
        }
        link = rig.AcceptLink();
        WaitConnected(0);
    }

    void CheckLinkFrames(bool allowCutTail) {
        const std::string fault = fuzzrig::CheckHandsetFrames(link->Received(), allowCutTail);
        if (!fault.empty()) {
            Fail("the handset wrote a bad stream: " + fault);
        }
        link->ConsumeWholeFrames();
    }
};

// bytes[i] = fill[i % fill.size()] for every i from start on: one period, then copies of what
// is written, doubling, so that a datagram of 100 kB costs no loop over its bytes.
void FillPeriodically(Bytes& bytes, std::size_t start, const Bytes& fill) {
    if (fill.empty() || start >= bytes.size()) {
        return;
    }
    const std::size_t period = std::min(fill.size(), bytes.size() - start);
    for (std::size_t i = start; i < start + period; ++i) {
        bytes[i] = fill[i % fill.size()];
    }
    // Whole periods only, so that each copy keeps the phase.
    for (std::size_t done = period; start + done < bytes.size();) {
        const std::size_t copy = std::min(done, bytes.size() - start - done);
        std::memcpy(bytes.data() + start + done, bytes.data() + start, copy);
        done += copy;
    }
}

enum Record : uint8_t {
    kRaw,          // bytes as they come
    kCommand,      // a well-formed control datagram
    kStranger,     // a control datagram under another user's credentials
    kDescriptors,  // a control datagram with descriptors passed along
    kOversized,    // a datagram larger than the receiver's buffer
    kAnswer,       // how the client answers the next export
    kLink,         // the gateway link down (odd flags) or up (even)
    kFromClient,   // a control datagram from the client's own bound socket
};

uint64_t Argument(Input& in) {
    switch (in.Byte() % 5) {
        case 0:
            return kClientHandle;
        case 1:
            return kNobodyHandle;
        case 2:
            return 0;
        case 3:
            return platform::ControlServer::OwnHandle();
        default:
            return in.U64();
    }
}

uint32_t Command(Input& in) {
    const uint8_t c = in.Byte();
    // Mostly the known commands (and the acknowledgement, which the simulator never takes).
    if (c < 0xF0) {
        return c % 5;
    }
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        v |= uint32_t{in.Byte()} << (8 * i);
    }
    return v;
}

void RunRecord(Target& t, Input& in) {
    const uint8_t head = in.Byte();
    const uint8_t flags = head >> 3;
    switch (static_cast<Record>(head & 0x07)) {
        case kRaw: {
            const Bytes bytes = in.Take(in.Byte());
            t.Send(t.anonymous, bytes.data(), bytes.size(), false, 0);
            break;
        }
        case kCommand:
        case kStranger:
        case kDescriptors:
        case kFromClient: {
            const auto kind = static_cast<Record>(head & 0x07);
            const uint32_t command = Command(in);
            const uint64_t argument = Argument(in);
            t.SendCommand(command, argument,
                          kind == kFromClient ? t.clients.ClientFd() : t.anonymous,
                          kind == kStranger, kind == kDescriptors ? 1 + flags % 4 : 0);
            break;
        }
        case kOversized: {
            Bytes bytes(kOversizes[flags % std::size(kOversizes)]);
            // A valid control datagram at the front, so that only the size is wrong.
            platform::EncodeControlDatagram(
                platform::ControlDatagram{control::ControlSendDisplay, kClientHandle},
                bytes.data());
            FillPeriodically(bytes, platform::kControlDatagramBytes, in.Take(16));
            t.Send(t.anonymous, bytes.data(), bytes.size(), false, 0);
            break;
        }
        case kAnswer: {
            AnswerPlan plan;
            switch (flags % 4) {
                case 0:
                    plan.result = 1;
                    break;
                case 1:
                    plan.result = 0;  // the window forgets the client
                    break;
                case 2:
                    plan.result = ~uint64_t{0};
                    break;
                default:
                    plan.result = in.U64();
                    break;
            }
            plan.junk = in.Byte();
            t.clients.PushPlan(plan);
            break;
        }
        case kLink: {
            // A link that is already as asked stays as it is: taking a link down again would end
            // a connection on which the gateway sent nothing and take the next, the same state
            // at the cost of a reconnection.
            const bool down = (flags & 1) != 0;
            if (t.LinkIs(!down)) {
                break;
            }
            // Everything sent so far is handled first, so that it meets the link as it was.
            t.Sync();
            if (down) {
                t.Disconnect();
            } else {
                t.Connect();
            }
            break;
        }
    }
}

// The state every input starts from, the first of the process too: a connected link on which
// the gateway sent one display line, the marker client registered (the last registration the
// window handled), no export answer planned, nothing waiting to be painted.
Target& StartingTarget(HandsetRig& rig) {
    static Target* target = [&rig] {
        auto* t = new Target(rig);  // lives with the rig
        t->Connect();
        t->Sync();
        rig.PumpAndPaint();
        return t;
    }();
    return *target;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    CheckParsers(data, size);
    HandsetRig::Options options;
    options.controlChannel = true;
    HandsetRig& rig = HandsetRig::Get(options);
    Target& t = StartingTarget(rig);

    Input in(data, size);
    while (!in.Empty()) {
        RunRecord(t, in);
        rig.Pump();
        t.DrainLink();
    }
    // Back to the starting state: what was sent is handled and the marker registered last; a
    // link this input took down comes up again with its display line.
    t.Sync();
    t.clients.ClearPlans();
    t.Connect();
    t.CheckLinkFrames(true);
    rig.PumpAndPaint();

    const int descriptors = HandsetRig::OpenDescriptors();
    if (t.descriptorBaseline < 0) {
        t.descriptorBaseline = descriptors;
    } else if (descriptors > t.descriptorBaseline + kDescriptorSlack) {
        Fail("descriptors grew from " + std::to_string(t.descriptorBaseline) + " to " +
             std::to_string(descriptors));
    }
    return 0;
}
