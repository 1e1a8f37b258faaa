// Link conditions measured on the real link over loopback TCP, against a gateway of the
// benchmark's own:
//
//   delay  the delay each frame actually got under delay=50ms,jitter=10ms, per direction, over
//          N frames sent GAP ms apart (DisplayLines down, KeyMessages up), against the requested
//          distribution (even over 40 to 60 ms: median 50, p99 59.8): median and p99 error.
//   rate   the rate achieved over 10 s at 64 and 1024 kbit/s, per direction, as a ratio to the
//          setting; the gateway and the handset each send as fast as they are let.
//   roam   the time from `roam 2000` to the next connection, with the supervisor's own pauses;
//          median of N.
//
// Usage: bench_link_conditions [delay|rate|roam|all] [N] [GAP ms] [address]
//        (defaults: all, 10000 frames or 20 roams, a gap of 20 ms, 127.25.9.3)
//
// The gateway's socket sends without Nagle's wait (TCP_NODELAY) and acknowledges at once
// (TCP_QUICKACK before each receive). Otherwise a small frame in either direction would wait for
// the acknowledgement of the one before, which the other end sends only with a frame of its own
// or after its delayed-acknowledgement timer, and the benchmark would measure that wait rather
// than the conditions. (The handset's socket keeps its usual settings.)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/CVelkDlgBase.h"
#include "link/CVelkSocketKeyDisp.h"
#include "link/GatewayFrames.h"
#include "link/LinkConditions.h"
#include "link/Supervisor.h"
#include "link/WireFormat.h"
#include "platform/Socket.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double Quantile(std::vector<double> values, double q) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const double at = q * static_cast<double>(values.size() - 1);
    const auto below = static_cast<std::size_t>(at);
    const std::size_t above = std::min(below + 1, values.size() - 1);
    return values[below] + (values[above] - values[below]) * (at - static_cast<double>(below));
}

LinkConditions Conditions(const char* text) {
    LinkConditions conditions;
    std::string error;
    if (!ParseLinkConditions(text, conditions, error)) {
        std::fprintf(stderr, "bad conditions %s: %s\n", text, error.c_str());
        std::exit(2);
    }
    return conditions;
}

// Records when each DisplayLines frame arrived (its index in its first pixel bytes) and how
// many bytes of them came.
class TimingSink : public CVelkDlgBase {
  public:
    explicit TimingSink(std::size_t frames) : arrivals(frames) {}
    void OnLinkClosed() override { ++closed; }
    void OnAudioMode(uint16_t) override {}
    void OnAudioData(const uint8_t*, int32_t) override {}
    void OnVolume(uint16_t) override {}
    void OnDisplayData(uint8_t, const uint8_t* pixels, int32_t count) override {
        const auto now = Clock::now();
        if (count >= 4) {
            uint32_t index = 0;
            std::memcpy(&index, pixels, sizeof index);
            if (index < arrivals.size()) {
                arrivals[index] = now;
            }
        }
        std::lock_guard<std::mutex> guard(lock);
        const std::size_t frameBytes =
            wire::kLengthWordSize + wire::kDisplayPixelsOffset + static_cast<std::size_t>(count);
        if (bytes == 0) {
            firstAt = now;
        }
        if (now - firstAt <= std::chrono::seconds(10)) {
            bytes += frameBytes;
        }
    }

    std::vector<Clock::time_point> arrivals;
    std::atomic<int> closed{0};
    std::mutex lock;
    Clock::time_point firstAt;
    std::size_t bytes = 0;
};

// The link on its worker with the supervisor's loop, pointed at the benchmark's gateway.
class Handset {
  public:
    Handset(TimingSink& sink, uint32_t address, const LinkConditions& conditions) {
        LinkSettings settings;
        settings.hasGatewayOverride = true;
        settings.gatewayOverrideAddress = address;
        settings.conditions = conditions;
        link = std::make_unique<CVelkSocketKeyDisp>(&sink, settings);
        worker = std::thread([this] { RunSupervisorLoop(stop, connected, *link); });
    }
    ~Handset() {
        stop.store(1);
        link->Stop();
        link->Close();
        worker.join();
    }
    std::atomic<uint8_t> stop{0};
    std::atomic<uint8_t> connected{0};
    std::unique_ptr<CVelkSocketKeyDisp> link;
    std::thread worker;
};

// The gateway's end of one connection, on the system's sockets directly.
class GatewaySocket {
  public:
    explicit GatewaySocket(int fd) : m_fd(fd) {
        const int on = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    ~GatewaySocket() { close(m_fd); }
    GatewaySocket(const GatewaySocket&) = delete;
    GatewaySocket& operator=(const GatewaySocket&) = delete;
    bool SendAll(const void* data, std::size_t count) {
        const auto* at = static_cast<const uint8_t*>(data);
        while (count > 0) {
            const ssize_t sent = send(m_fd, at, count, MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            at += sent;
            count -= static_cast<std::size_t>(sent);
        }
        return true;
    }
    int32_t Receive(void* buffer, std::size_t count) {
        // The system turns quick acknowledgements off again by itself.
        const int on = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
        return static_cast<int32_t>(recv(m_fd, buffer, count, 0));
    }
    // Ends a send or receive blocked on it.
    void Shutdown() { shutdown(m_fd, SHUT_RDWR); }

  private:
    const int m_fd;
};

class GatewayListener {
  public:
    explicit GatewayListener(uint32_t address) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(kGatewayPort);
        addr.sin_addr.s_addr = address;
        if (bind(m_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(m_fd, 4) != 0) {
            std::fprintf(stderr, "cannot listen\n");
            std::exit(1);
        }
    }
    ~GatewayListener() { close(m_fd); }
    GatewayListener(const GatewayListener&) = delete;
    GatewayListener& operator=(const GatewayListener&) = delete;
    std::unique_ptr<GatewaySocket> Accept() {
        pollfd entry{m_fd, POLLIN, 0};
        if (poll(&entry, 1, 10000) != 1) {
            std::fprintf(stderr, "the handset did not connect\n");
            std::exit(1);
        }
        return std::make_unique<GatewaySocket>(accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC));
    }

  private:
    int m_fd = -1;
};

// Reads the handset's frames at the gateway, noting when each arrived.
class StreamReader {
  public:
    explicit StreamReader(GatewaySocket& socket) : m_socket(socket) {}
    // The next whole frame, or an empty one at the end.
    std::vector<uint8_t> Next(Clock::time_point& at) {
        for (;;) {
            if (m_pending.size() >= 2) {
                const std::size_t length = m_pending[0] | (m_pending[1] << 8);
                if (length >= 2 && m_pending.size() >= length) {
                    std::vector<uint8_t> frame(m_pending.begin(),
                                               m_pending.begin() + static_cast<long>(length));
                    m_pending.erase(m_pending.begin(),
                                    m_pending.begin() + static_cast<long>(length));
                    at = m_lastAt;
                    return frame;
                }
            }
            uint8_t buffer[65536];
            const int32_t got = m_socket.Receive(buffer, sizeof buffer);
            if (got <= 0) {
                return {};
            }
            m_lastAt = Clock::now();
            m_pending.insert(m_pending.end(), buffer, buffer + got);
        }
    }

  private:
    GatewaySocket& m_socket;
    std::vector<uint8_t> m_pending;
    Clock::time_point m_lastAt;
};

void PrintDelays(const char* direction, const std::vector<double>& delays, double delayMs,
                 double jitterMs) {
    const double wantMedian = delayMs;
    const double wantP99 = delayMs - jitterMs + 0.99 * 2 * jitterMs;
    const double median = Quantile(delays, 0.5);
    const double p99 = Quantile(delays, 0.99);
    std::printf(
        "  %-4s %zu frames: min %.2f  p1 %.2f  median %.2f  p99 %.2f  max %.2f ms; "
        "error median %+.2f ms, p99 %+.2f ms\n",
        direction, delays.size(), Quantile(delays, 0), Quantile(delays, 0.01), median, p99,
        Quantile(delays, 1), median - wantMedian, p99 - wantP99);
}

void BenchDelay(uint32_t address, std::size_t frames, int gapMs) {
    constexpr double kDelayMs = 50;
    constexpr double kJitterMs = 10;
    std::printf(
        "delay=50ms,jitter=10ms, %zu frames each way, %d ms apart (requested: even over "
        "40 to 60 ms, median 50.00, p99 59.80)\n",
        frames, gapMs);
    GatewayListener listener(address);
    TimingSink sink(frames);
    Handset handset(sink, address, Conditions("delay=50ms,jitter=10ms"));
    const auto socket = listener.Accept();
    StreamReader reader(*socket);
    Clock::time_point at;
    reader.Next(at);  // the ConnectRequest
    while (!handset.link->IsConnectionUp()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::vector<Clock::time_point> downSent(frames);
    std::vector<Clock::time_point> upSent(frames);
    std::vector<Clock::time_point> upArrived(frames);
    const auto start = Clock::now() + std::chrono::milliseconds(100);
    const auto gap = std::chrono::milliseconds(gapMs);
    std::thread gatewayWriter([&] {
        for (std::size_t i = 0; i < frames; ++i) {
            std::this_thread::sleep_until(start + gap * static_cast<long>(i));
            uint8_t pixels[8] = {};
            const auto index = static_cast<uint32_t>(i);
            std::memcpy(pixels, &index, sizeof index);
            std::vector<uint8_t> frame;
            wire::AppendDisplayLines(frame, 16, pixels, sizeof pixels);
            downSent[i] = Clock::now();
            socket->SendAll(frame.data(), frame.size());
        }
    });
    std::thread handsetSender([&] {
        for (std::size_t i = 0; i < frames; ++i) {
            std::this_thread::sleep_until(start + gap * static_cast<long>(i) + gap / 2);
            upSent[i] = Clock::now();
            handset.link->SendKey(static_cast<uint16_t>(i));
        }
    });
    std::size_t keys = 0;
    while (keys < frames) {
        const std::vector<uint8_t> frame = reader.Next(at);
        if (frame.empty()) {
            break;
        }
        if (frame.size() >= 2 + wire::kHeaderSize && frame[2 + wire::kKindOffset] == 'k') {
            // Keys are numbered 0, 1, ... modulo 2^16, and arrive in order.
            const std::size_t index = keys++;
            upArrived[index] = at;
        }
    }
    gatewayWriter.join();
    handsetSender.join();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<double> down;
    std::vector<double> up;
    for (std::size_t i = 0; i < frames; ++i) {
        if (sink.arrivals[i] != Clock::time_point{}) {
            down.push_back(MsBetween(downSent[i], sink.arrivals[i]));
        }
        if (i < keys) {
            up.push_back(MsBetween(upSent[i], upArrived[i]));
        }
    }
    PrintDelays("down", down, kDelayMs, kJitterMs);
    PrintDelays("up", up, kDelayMs, kJitterMs);
}

void BenchRate(uint32_t address, uint32_t rateKbps) {
    const std::string text = "rate=" + std::to_string(rateKbps) + "k";
    GatewayListener listener(address);
    TimingSink sink(0);
    Handset handset(sink, address, Conditions(text.c_str()));
    const auto socket = listener.Accept();
    StreamReader reader(*socket);
    Clock::time_point at;
    reader.Next(at);
    while (!handset.link->IsConnectionUp()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::atomic<bool> done{false};
    std::thread gatewayWriter([&] {
        std::vector<uint8_t> pixels(wire::kMaxMessageSize - wire::kDisplayPixelsOffset, 0x5A);
        std::vector<uint8_t> frame;
        wire::AppendDisplayLines(frame, 16, pixels.data(), pixels.size());
        while (!done.load() && socket->SendAll(frame.data(), frame.size())) {
        }
    });
    std::thread handsetSender([&] {
        std::vector<uint8_t> pcm(320, 0x11);
        while (!done.load()) {
            const uint64_t dropped = handset.link->DroppedSends();
            handset.link->SendAudio(pcm.data(), static_cast<int32_t>(pcm.size()), 2);
            if (handset.link->DroppedSends() != dropped) {
                // The outbox is full: the link takes no more until the rate lets some out.
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    });
    uint64_t upBytes = 0;
    Clock::time_point upFirst;
    for (;;) {
        const std::vector<uint8_t> frame = reader.Next(at);
        if (frame.empty()) {
            break;
        }
        if (upBytes == 0) {
            upFirst = at;
        }
        if (at - upFirst > std::chrono::seconds(10)) {
            break;
        }
        upBytes += frame.size();
    }
    // The down direction has had its ten seconds by now too.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    done.store(true);
    handset.stop.store(1);
    handset.link->Stop();
    handset.link->Close();
    socket->Shutdown();
    gatewayWriter.join();
    handsetSender.join();
    std::size_t downBytes = 0;
    {
        std::lock_guard<std::mutex> guard(sink.lock);
        downBytes = sink.bytes;
    }
    const auto ratio = [&](double bytes) { return bytes * 8 / 10.0 / 1000.0 / rateKbps; };
    std::printf(
        "  rate=%uk over 10 s: down %.1f kbit/s (ratio %.4f), up %.1f kbit/s (ratio "
        "%.4f)\n",
        rateKbps, static_cast<double>(downBytes) * 8 / 10000.0,
        ratio(static_cast<double>(downBytes)), static_cast<double>(upBytes) * 8 / 10000.0,
        ratio(static_cast<double>(upBytes)));
}

void BenchRoam(uint32_t address, int runs) {
    std::printf("roam 2000 to the next connection, supervisor pause %u ms + %u ms, %d runs\n",
                kSupervisorPauseMs, kLinkEndPauseMs, runs);
    GatewayListener listener(address);
    TimingSink sink(0);
    Handset handset(sink, address, LinkConditions{});
    std::vector<double> waits;
    auto socket = listener.Accept();
    for (int run = 0; run < runs; ++run) {
        while (!handset.link->IsConnectionUp()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const auto roamAt = Clock::now();
        handset.link->Roam(2000);
        socket = listener.Accept();
        waits.push_back(MsBetween(roamAt, Clock::now()));
    }
    std::printf("  median %.1f ms, min %.1f, max %.1f\n", Quantile(waits, 0.5), Quantile(waits, 0),
                Quantile(waits, 1));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "all";
    const int count = argc > 2 ? std::atoi(argv[2]) : 0;
    const int gapMs = argc > 3 ? std::atoi(argv[3]) : 20;
    const char* addressText = argc > 4 ? argv[4] : "127.25.9.3";
    uint32_t address = 0;
    if (!platform::ParseDottedIPv4(addressText, address) || gapMs <= 0 || count < 0) {
        std::fprintf(stderr,
                     "usage: bench_link_conditions [delay|rate|roam|all] [N] [GAP ms] [address]\n");
        return 2;
    }
    if (what == "delay" || what == "all") {
        BenchDelay(address, count > 0 ? static_cast<std::size_t>(count) : 10000, gapMs);
    }
    if (what == "rate" || what == "all") {
        std::printf("rate limits, each direction sending as fast as it may\n");
        BenchRate(address, 64);
        BenchRate(address, 1024);
    }
    if (what == "roam" || what == "all") {
        BenchRoam(address, count > 0 ? count : 20);
    }
    return 0;
}
