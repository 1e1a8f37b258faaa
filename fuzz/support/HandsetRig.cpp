// The gateway side talks plain POSIX sockets, as the platform's own tests do: it needs a
// half-close and non-blocking reads that the link's socket layer does not offer a peer.

#include "fuzz/support/HandsetRig.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "control/ControlCommands.h"
#include "link/LinkConstants.h"
#include "link/WireFormat.h"
#include "platform/Platform.h"
#include "platform/framework/Audio.h"
#include "platform/framework/Gdi.h"
#include "platform/framework/Messages.h"
#include "skin/KeyCodes.h"
#include "tests/support/DlgTestAccess.h"

namespace fuzzrig {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReconnectTimeoutMs = 10000;
// Loopback addresses 127.213.0.1 and up: one per fuzzing process, away from the tests' ranges.
constexpr uint8_t kAddressSecondPart = 213;
constexpr int kAddressTries = 4096;
// Every paint stretches the whole skin onto the client area, which costs the fuzzer most of its
// time at full size. A window of a quarter size with pictures shrunk to match paints the same
// way, cheaply; the factor is not what these targets are after.
constexpr double kScale = 0.25;
// Must stay the reciprocal of kScale (1 / 0.25 = 4), or the pictures no longer fit the scaled
// window.
constexpr int kPictureShrink = 4;

// Clamped at 0 because poll takes a negative timeout as "wait for ever". The cast cuts fractions,
// so 0.9 ms left already counts as expired.
int MsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}

// The error_code overload keeps a failed removal from throwing, which inside an exit handler would
// terminate the process.
void RemoveWorkDir(const std::string& dir) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

// A handler given to atexit can capture nothing, so the path has to live in static storage.
std::string g_workDirToRemove;

// The work directory holds the control channel's sockets, one made and removed for every
// export: in memory (/dev/shm, as a desktop's runtime directory is) that costs a fraction of
// what it does on a disk's file system.
std::filesystem::path WorkDirParent() {
    std::error_code error;
    const std::filesystem::path shm = "/dev/shm";
    if (std::filesystem::is_directory(shm, error) && access(shm.c_str(), W_OK | X_OK) == 0) {
        return shm;
    }
    return std::filesystem::temp_directory_path();
}

// Nearest pixels, so that the hit map keeps its exact colours; its legend row is copied as it is.
void ShrinkPicture(CBitmap& picture, bool keepLegend) {
    if (picture.IsNull()) {
        return;
    }
    CBitmap small;
    // If no smaller bitmap can be made, the picture simply stays at full size.
    if (!small.CreateCompatibleBitmap(picture.Width() / kPictureShrink,
                                      picture.Height() / kPictureShrink)) {
        return;
    }
    {
        // The inner scope ends both device contexts before small is written pixel by pixel and
        // moved into picture.
        CDC source(&picture);
        CDC target(&small);
        target.SetStretchBltMode(COLORONCOLOR);
        target.StretchBlt(0, 0, small.Width(), small.Height(), &source, 0, 0, picture.Width(),
                          picture.Height(), SRCCOPY);
    }
    if (keepLegend) {
        // Pixel i goes to pixel i, unscaled: the stretch above would have kept only about one
        // legend entry in four. The width test covers both bitmaps, since small is the narrower
        // one.
        for (int i = 0; i < kLegendReads && i < small.Width(); ++i) {
            small.SetPixel(i, 0, picture.Pixel(i, 0));
        }
    }
    picture = std::move(small);
}

}  // namespace

// Also used when the rig cannot be set up. abort runs no exit handlers, so the work directory is
// left on disk after a failure.
void Fail(const std::string& what) {
    std::fprintf(stderr, "fuzz finding: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

// ---- GatewayConnection -----------------------------------------------------------------------

GatewayConnection::~GatewayConnection() {
    if (m_fd >= 0) {
        close(m_fd);
    }
}

void GatewayConnection::Drain() {
    uint8_t buffer[16384];
    while (!m_ended) {
        // The flag is needed on every call, since AcceptLink takes the connection without
        // SOCK_NONBLOCK and a plain recv would wait.
        const ssize_t got = recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
            m_received.insert(m_received.end(), buffer, buffer + got);
            continue;
        }
        // errno means something only when got is negative; a got of 0 is the orderly end and falls
        // through. An interrupted call returns too, as the waiting callers loop and drain again.
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            return;
        }
        // The end, or a reset when the link closed with bytes of ours unread.
        m_ended = true;
    }
}

bool GatewayConnection::Write(const uint8_t* bytes, std::size_t count) {
    // What the link sends is taken only when our sends wait and at the end: a receive before
    // every send doubled the calls of an input written in small pieces. The link's replies to
    // one input fit the socket's buffer many times over, so its sends never wait meanwhile.
    std::size_t done = 0;
    while (done < count && !m_ended) {
        const ssize_t sent = send(m_fd, bytes + done, count - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
            done += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        Drain();
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            // The link closed its end: a reset, or a send after its end.
            m_ended = true;
            break;
        }
        // The link has not read yet; its own sends must not wait on us meanwhile.
        pollfd entry{m_fd, POLLIN | POLLOUT, 0};
        poll(&entry, 1, 100);
    }
    return !m_ended;
}

// Only the sending half is shut, so Drain and WaitForEnd still work afterwards, while a further
// Write of any bytes fails.
void GatewayConnection::EndStream() {
    shutdown(m_fd, SHUT_WR);
}

// Drains before looking at the clock, so a timeout of 0 still makes one check and an end that has
// already arrived is not reported as a timeout. Bytes that come in meanwhile are kept in
// m_received.
bool GatewayConnection::WaitForEnd(int timeoutMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        Drain();
        if (m_ended) {
            return true;
        }
        const int left = MsLeft(deadline);
        if (left == 0) {
            return false;
        }
        pollfd entry{m_fd, POLLIN, 0};
        poll(&entry, 1, std::min(left, 50));
    }
}

bool GatewayConnection::WaitForFrame(uint8_t kind, int timeoutMs) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    std::size_t at = 0;  // the first frame not yet looked at
    for (;;) {
        Drain();
        while (m_received.size() - at >= 2) {
            const std::size_t length = wire::GetU16(m_received.data() + at);
            if (length < 2 || m_received.size() - at < length) {
                break;
            }
            if (length > wire::kLengthWordSize + wire::kKindOffset &&
                m_received[at + wire::kLengthWordSize + wire::kKindOffset] == kind) {
                return true;
            }
            at += length;
        }
        const int left = MsLeft(deadline);
        if (m_ended || left == 0) {
            return false;
        }
        pollfd entry{m_fd, POLLIN, 0};
        poll(&entry, 1, std::min(left, 50));
    }
}

// The length word counts itself. With 45 bytes holding two frames of 20 and the start of a third,
// at stops at 40 and the last 5 bytes stay for the next Drain to complete.
void GatewayConnection::ConsumeWholeFrames() {
    std::size_t at = 0;
    while (m_received.size() - at >= 2) {
        const std::size_t length = wire::GetU16(m_received.data() + at);
        // A length of 0 would never advance at and the loop would not end; from such a word on,
        // everything stays in the buffer.
        if (length < 2 || m_received.size() - at < length) {
            break;
        }
        at += length;
    }
    m_received.erase(m_received.begin(), m_received.begin() + static_cast<std::ptrdiff_t>(at));
}

// ---- Frames ----------------------------------------------------------------------------------

std::string CheckHandsetFrames(const Bytes& stream, bool allowCutTail) {
    // Offsets in the returned texts count from the start of the stream and point at a frame's
    // length word.
    std::size_t at = 0;
    while (at < stream.size()) {
        const std::size_t left = stream.size() - at;
        if (left < 2) {
            return allowCutTail ? "" : "a length word cut at the end";
        }
        const std::size_t length = wire::GetU16(stream.data() + at);
        // This lower bound also guarantees that at moves forward on every round.
        if (length < wire::kLengthWordSize + wire::kHeaderSize) {
            return "frame at " + std::to_string(at) + " has length " + std::to_string(length);
        }
        // The header is checked even in a cut frame, so that a torn frame is told from garbage.
        const std::size_t have = std::min(left, length);
        // m starts after the length word, so a field at message offset k needs k + 2 bytes of the
        // frame before it can be read; the tests on have below add that 2.
        const uint8_t* m = stream.data() + at + 2;
        if (have >= 4 && wire::GetU16(m) != wire::kMagic) {
            return "frame at " + std::to_string(at) + " lacks the magic";
        }
        if (have >= 2 + wire::kKindOffset + 1) {
            const uint8_t kind = m[wire::kKindOffset];
            std::size_t expected = 0;  // 0: any size the length word allows
            switch (kind) {
                case wire::kKindConnect:
                    expected = wire::kLengthWordSize + wire::kConnectRequestSize;
                    break;
                case wire::kKindStatus:
                    expected = wire::kLengthWordSize + wire::kStatusRecordSize;
                    break;
                case wire::kKindKey:
                case wire::kKindProbe:
                    expected = wire::kLengthWordSize + wire::kHeaderSize;
                    break;
                // Audio varies in length, so only the minimum checked above applies.
                case wire::kKindAudio:
                    break;
                default:
                    return "frame at " + std::to_string(at) + " has kind " + std::to_string(kind);
            }
            // Comes before the test for a cut frame, so that a wrong length is reported even when
            // allowCutTail would excuse the missing bytes.
            if (expected != 0 && length != expected) {
                return "frame at " + std::to_string(at) + " of kind " + std::to_string(kind) +
                       " has length " + std::to_string(length);
            }
        }
        if (left < length) {
            return allowCutTail ? "" : "a frame cut at the end";
        }
        at += length;
    }
    return "";
}

// ---- PaintHoldingPlatform ---------------------------------------------------------------------

bool PaintHoldingBackend::PeekMessage(MSG& out) {
    while (NullBackend::PeekMessage(out)) {
        if (!Hold(out)) {
            return true;
        }
    }
    return false;
}

void PaintHoldingBackend::WaitMessage(MSG& out) {
    do {
        NullBackend::WaitMessage(out);
    } while (Hold(out));
}

bool PaintHoldingBackend::Hold(const MSG& msg) {
    if (msg.message != WM_FW_PAINTDUE) {
        return false;
    }
    if (m_letPaintThrough) {
        m_letPaintThrough = false;
        return false;
    }
    m_paintHeld = true;
    return true;
}

void PaintHoldingBackend::ReleasePaint() {
    if (m_paintHeld) {
        m_paintHeld = false;
        m_letPaintThrough = true;
        NullBackend::Post(MSG{WM_FW_PAINTDUE, 0, 0});
    }
}

std::unique_ptr<IWindowBackend> PaintHoldingPlatform::CreateWindowBackend() {
    auto backend = std::make_unique<PaintHoldingBackend>(this);
    m_backend = backend.get();
    return backend;
}

// ---- HandsetRig ------------------------------------------------------------------------------

HandsetRig& HandsetRig::Get(const Options& options) {
    // Never destroyed: the window's worker may be inside the link when the process ends.
    static HandsetRig* rig = new HandsetRig(options);
    // Later options are only compared, never applied, so a mismatch stops the process instead of
    // handing back a rig set up differently.
    if (rig->m_options.controlChannel != options.controlChannel) {
        Fail("one process asked for two kinds of rig");
    }
    return *rig;
}

HandsetRig::HandsetRig(const Options& options) : m_options(options) {
    // The rig sets the window's pauses to 0 ms, but a sleep of 0 still waits for the timer
    // slack, 50 us by default: several times an input (the link's end, the supervisor, every
    // sound device closed). With a slack of 1 ns it returns at once. Threads inherit the value,
    // so it is set before the window starts any.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::string pattern = (WorkDirParent() / "quibb-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        Fail("cannot make a work directory");
    }
    m_workDir = pattern;
    g_workDirToRemove = m_workDir;
    std::atexit([] { RemoveWorkDir(g_workDirToRemove); });

    if (!Listen()) {
        Fail("no loopback address to listen on");
    }
    const std::string configPath = m_workDir + "/gateway.conf";
    std::ofstream(configPath) << kGatewayValueName << "=" << m_address << "\n";

    if (m_options.controlChannel) {
        m_runtimeDir = m_workDir + "/runtime";
        std::filesystem::create_directory(m_runtimeDir);
        std::filesystem::permissions(m_runtimeDir, std::filesystem::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", m_runtimeDir.c_str(), 1);
        if (control::RegisterControlMessage() == 0) {
            Fail("the control message has no number");
        }
    }

    platform::SetCurrentPlatform(&m_platform);
    m_audio = new platform::FakeAudioDriver;
    platform::SetCurrentAudioDriver(m_audio);

    LinkSettings settings;
    settings.configFile = configPath;
    settings.defaultGateway = m_address;
    settings.linkEndPauseMs = 0;
    settings.refusedAttemptPauseMs = 5;
    DlgTimings timings{0, 0};
    timings.audioClosePauseMs = 0;
    m_dlg = new CSIPPHONEDlg(nullptr, kScale, settings, timings);
    if (!m_dlg->CreateIndirect()) {
        Fail("the window was not created");
    }
    ShrinkPicture(CSIPPHONEDlgTestAccess::Skin(*m_dlg), false);
    ShrinkPicture(CSIPPHONEDlgTestAccess::SkinLit(*m_dlg), false);
    ShrinkPicture(CSIPPHONEDlgTestAccess::HitMap(*m_dlg), true);
    PumpAndPaint();
}

bool HandsetRig::Listen() {
    // Processes with different ids mostly start at different numbers, which keeps the search for a
    // free address short.
    const unsigned start = static_cast<unsigned>(getpid()) % 65000u;
    for (int i = 0; i < kAddressTries; ++i) {
        // n runs from 1 to 65000 and is split into the last two address bytes. Process id 70000
        // starts at 5000, so n is 5001, c is 19 and d is 137: 127.213.19.137.
        const unsigned n = (start + static_cast<unsigned>(i)) % 65000u + 1;
        const uint8_t c = static_cast<uint8_t>(n >> 8);
        const uint8_t d = static_cast<uint8_t>(n & 0xFF);
        if (d == 0 || d == 255) {
            continue;
        }
        // Non-blocking, so that AcceptLink gets EAGAIN from accept4 and can go on pumping
        // messages.
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            return false;
        }
        // No SO_REUSEADDR: a second process must find the address taken.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(kGatewayPort);
        address.sin_addr.s_addr =
            htonl((127u << 24) | (uint32_t{kAddressSecondPart} << 16) | (uint32_t{c} << 8) | d);
        // A failure of either call gives up this address only; the descriptor is closed below and
        // the next number is tried.
        if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
            listen(fd, 16) == 0) {
            m_listenFd = fd;
            m_address = "127." + std::to_string(kAddressSecondPart) + "." + std::to_string(c) +
                        "." + std::to_string(d);
            return true;
        }
        close(fd);
    }
    return false;
}

void HandsetRig::Pump() {
    m_dlg->PumpMessages();
}

void HandsetRig::PumpAndPaint() {
    m_dlg->PumpMessages();
    m_platform.Backend()->ReleasePaint();
    m_dlg->PumpMessages();
}

std::unique_ptr<GatewayConnection> HandsetRig::AcceptLink() {
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(kReconnectTimeoutMs);
    int fd = -1;
    while (fd < 0) {
        // The caller stands in for the user-interface thread, so the window's messages are handled
        // before every try, and the poll below waits at most 20 ms between rounds.
        Pump();
        fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            break;
        }
        // ECONNABORTED means a connection died while still queued; waiting for the next one is
        // enough.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
            Fail(std::string("accept: ") + std::strerror(errno));
        }
        if (MsLeft(deadline) == 0) {
            Fail("the link did not connect again within 10 s");
        }
        pollfd entry{m_listenFd, POLLIN, 0};
        poll(&entry, 1, 20);
    }
    // Small writes go out at once instead of waiting for the link's delayed acknowledgement.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // From here the connection owns fd and closes it.
    auto connection = std::make_unique<GatewayConnection>(fd);
    // The ConnectRequest is the first frame on every connection.
    const std::size_t requestBytes = wire::kLengthWordSize + wire::kConnectRequestSize;
    while (connection->Received().size() < requestBytes && !connection->Ended()) {
        if (MsLeft(deadline) == 0) {
            Fail("no ConnectRequest within 10 s");
        }
        pollfd entry{fd, POLLIN, 0};
        poll(&entry, 1, 20);
        connection->Drain();
    }
    const Bytes& got = connection->Received();
    const wire::ConnectRequestFrame& request = wire::ConnectRequest();
    // The size test comes first because the loop also stops when the link closes early, and equal
    // would then read past the received bytes. The request stays in Received() for the caller.
    if (got.size() < requestBytes || !std::equal(request.begin(), request.end(), got.begin())) {
        Fail("the connection did not begin with the ConnectRequest");
    }
    return connection;
}

void HandsetRig::RenewAudioWhenIdle() {
    if (m_audio->OpenOutputs() != 0 || m_audio->OpenInputs() != 0) {
        return;
    }
    platform::FakeAudioDriver* old = m_audio;
    m_audio = new platform::FakeAudioDriver;
    platform::SetCurrentAudioDriver(m_audio);
    delete old;
}

int HandsetRig::OpenDescriptors() {
    // Opened once and read again from its start: an opendir per input cost a descriptor, a
    // 32 KiB buffer and more time than the count. Its own descriptor is among those counted.
    static DIR* const dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    rewinddir(dir);
    int count = 0;
    while (readdir(dir) != nullptr) {
        ++count;
    }
    return count;
}

}  // namespace fuzzrig
