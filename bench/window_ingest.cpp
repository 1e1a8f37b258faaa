// End-to-end intake of display lines into the real handset window on the null platform: a
// writer thread sends full-line DisplayLines frames over loopback TCP as fast as the socket takes
// them; the window's worker reads and dispatches them into the framebuffer, and a thread that
// pumps the window's messages, as the user-interface thread does, paints the display control
// into the back buffer and presents it. A plain reader of the same stream (reads and walks the
// length words) gives the ceiling, measured in the same run.
//
// A run ends at the present that shows its last frame: every run ends with three lines of a
// colour no other frame carries at the probed pixel, the middle of the display's bottom row.
//
// Also measured: the CPU the process spends per 1e5 frames, without the writer thread, and the
// latency from the last byte of a burst (one whole screen of one colour) to the present that
// shows it, without and with a recording of the display running (--record, each container).
//
// Usage: bench_window_ingest [frames per run] [runs] [gateway address]

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/CSIPPHONEDlg.h"
#include "app/Resource.h"
#include "display/CBitmapDisplay.h"
#include "link/GatewayFrames.h"
#include "link/LinkConstants.h"
#include "link/WireFormat.h"
#include "platform/Socket.h"
#include "platform/null/NullPlatform.h"
#include "record/Recorder.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFirstLine = 16;
constexpr int kLastLine = 127;
constexpr int kLineBytes = kDisplayWidth * 2;
constexpr std::size_t kFrameBytes = wire::kLengthWordSize + wire::kDisplayPixelsOffset + kLineBytes;
constexpr int kProbeColumn = kDisplayWidth / 2;
constexpr int kMarkerLines = 3;  // the probe's row and the two that a stretch may average in
constexpr int kLatencyBursts = 200;
constexpr int kLatencyGapMs = 3;
constexpr double kScales[] = {1.0, 3.0};

double Seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double Percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1,
                           static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

double CpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

double ThreadCpuSeconds(std::thread& thread) {
    clockid_t clock{};
    timespec ts{};
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 ||
        clock_gettime(clock, &ts) != 0) {
        return 0;
    }
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void AppendFrame(std::vector<uint8_t>& stream, int line, uint16_t colour, bool pattern) {
    uint8_t pixels[kLineBytes];
    for (int x = 0; x < kDisplayWidth; ++x) {
        uint16_t v = colour;
        if (pattern) {
            // Black around the probe, so that only a marker can show there.
            v = (x >= kProbeColumn - 1 && x <= kProbeColumn + 1)
                    ? 0
                    : static_cast<uint16_t>(line * 131 + x * 7 + 1);
        }
        pixels[2 * x] = static_cast<uint8_t>(v >> 8);
        pixels[2 * x + 1] = static_cast<uint8_t>(v);
    }
    wire::AppendDisplayLines(stream, static_cast<uint8_t>(line), pixels, sizeof pixels);
}

// Frames of lines 16 to 127 over and over, then the marker lines.
std::vector<uint8_t> BuildRun(int frames, uint16_t marker) {
    std::vector<uint8_t> stream;
    stream.reserve(static_cast<std::size_t>(frames + kMarkerLines) * kFrameBytes);
    for (int i = 0; i < frames; ++i) {
        AppendFrame(stream, kFirstLine + i % (kLastLine - kFirstLine + 1), 0, true);
    }
    for (int line = kLastLine - kMarkerLines + 1; line <= kLastLine; ++line) {
        AppendFrame(stream, line, marker, false);
    }
    return stream;
}

// One whole screen of one colour, top line first.
std::vector<uint8_t> BuildBurst(uint16_t colour) {
    std::vector<uint8_t> stream;
    for (int line = kFirstLine; line <= kLastLine; ++line) {
        AppendFrame(stream, line, colour, false);
    }
    return stream;
}

// Marker colours: never black, never the same twice in a row.
uint16_t MarkerColour(int n) {
    return static_cast<uint16_t>(0x8000 | ((n * 2654435761u) & 0x7FFF) | 1);
}

// Notes the time of the first present whose probe pixel has the awaited colour.
class BenchBackend : public platform::NullBackend {
  public:
    void Present(const CBitmap& backBuffer, const CRgn& dirty) override {
        NullBackend::Present(backBuffer, dirty);
        ++presentCount;
        const uint32_t want = awaited.load();
        if (want == 0 || probe.x >= backBuffer.Width() || probe.y >= backBuffer.Height()) {
            return;
        }
        lastProbe = backBuffer.Pixel(probe.x, probe.y);
        if (lastProbe == want) {
            const auto now = Clock::now();
            std::lock_guard<std::mutex> guard(lock);
            if (awaited.load() == want) {
                shownAt = now;
                awaited = 0;
                shown.notify_all();
            }
        }
    }

    // Waits for the present of colour, which must have been set as awaited before the frames
    // were written. False after timeoutMs.
    bool WaitShown(int timeoutMs, Clock::time_point& at) {
        std::unique_lock<std::mutex> guard(lock);
        if (!shown.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                            [&] { return awaited.load() == 0; })) {
            return false;
        }
        at = shownAt;
        return true;
    }

    Point probe{INT32_MAX, INT32_MAX};  // set on the user-interface thread before any await
    std::atomic<uint32_t> awaited{0};
    std::atomic<uint64_t> presentCount{0};
    std::atomic<uint32_t> lastProbe{0};

  private:
    std::mutex lock;
    std::condition_variable shown;
    Clock::time_point shownAt;
};

class BenchPlatform : public platform::NullPlatform {
  public:
    std::unique_ptr<IWindowBackend> CreateWindowBackend() override {
        auto backend = std::make_unique<BenchBackend>();
        last = backend.get();
        return backend;
    }
    BenchBackend* last = nullptr;
};

// The window on a thread of its own that pumps its messages until told to stop.
class WindowThread {
  public:
    WindowThread(double scale, const LinkSettings& settings) {
        m_thread = std::thread([this, scale, settings] { Run(scale, settings); });
        std::unique_lock<std::mutex> guard(m_lock);
        m_ready.wait(guard, [&] { return m_state != State::kStarting; });
    }
    ~WindowThread() {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stop = true;
            if (m_dlg != nullptr) {
                m_dlg->PostMessage(WM_NULL, 0, 0);
            }
        }
        m_thread.join();
    }
    bool Ok() const { return m_state == State::kRunning; }
    // The window's recorder; its Start and Stop are called from this one thread only.
    record::Recorder* Recorder() {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_dlg != nullptr ? &m_dlg->Recorder() : nullptr;
    }
    BenchBackend& Backend() { return *m_backend; }
    Rect DisplayRect() const { return m_displayRect; }
    // CPU time of the thread that pumps the window's messages and paints.
    double PumpCpuSeconds() { return ThreadCpuSeconds(m_thread); }

  private:
    enum class State { kStarting, kRunning, kFailed };

    void Run(double scale, const LinkSettings& settings) {
        platform::SetCurrentPlatform(&m_platform);
        CSIPPHONEDlg::ResetInitGuardForTests();
        auto dlg = std::make_unique<CSIPPHONEDlg>(nullptr, scale, settings, DlgTimings{0, 0, 0});
        const bool created = dlg->CreateIndirect();
        if (created) {
            m_backend = m_platform.last;
            CWnd* display = dlg->GetDlgItem(IDC_DISPLAY);
            display->GetWindowRect(&m_displayRect);
            dlg->ScreenToClient(&m_displayRect);
            m_backend->probe =
                Point{m_displayRect.left + m_displayRect.Width() / 2, m_displayRect.bottom - 1};
            dlg->PumpMessages();
        }
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_dlg = dlg.get();
            m_state = created ? State::kRunning : State::kFailed;
        }
        m_ready.notify_all();
        while (created && dlg->PumpOneMessage()) {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_stop) {
                break;
            }
        }
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_dlg = nullptr;
        }
        if (dlg->IsWindow()) {
            dlg->DestroyWindow();
        }
        dlg.reset();
        platform::SetCurrentPlatform(nullptr);
    }

    BenchPlatform m_platform;
    BenchBackend* m_backend = nullptr;
    Rect m_displayRect;
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_ready;
    State m_state = State::kStarting;
    bool m_stop = false;  // guarded by m_lock, as m_dlg
    CSIPPHONEDlg* m_dlg = nullptr;
};

// Takes the handset's ConnectRequest off a new connection.
bool ReadConnectRequest(platform::TcpSocket& connection) {
    uint8_t request[wire::kLengthWordSize + wire::kConnectRequestSize];
    std::size_t got = 0;
    while (got < sizeof request) {
        const int32_t n = connection.Receive(request + got, sizeof request - got);
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

struct WriterResult {
    Clock::time_point start;
    double cpuSeconds = 0;  // of the writer thread
    bool ok = false;
};

// Writes the whole stream from a thread of its own.
WriterResult WriteStream(platform::TcpSocket& connection, const std::vector<uint8_t>& stream) {
    WriterResult result;
    std::thread writer([&] {
        const double cpuBefore = CpuSeconds(RUSAGE_THREAD);
        result.start = Clock::now();
        result.ok = connection.SendAll(stream.data(), stream.size());
        result.cpuSeconds = CpuSeconds(RUSAGE_THREAD) - cpuBefore;
    });
    writer.join();
    return result;
}

// A reader that only finds the frames: reads and walks the length words.
double PlainFramesPerSecond(platform::TcpListener& listener, uint32_t address,
                            const std::vector<uint8_t>& stream, uint64_t& frames,
                            double& readerCpuSeconds) {
    frames = 0;
    std::shared_ptr<platform::TcpSocket> served;
    std::thread gateway([&] {
        served = listener.Accept(10000);
        if (served && ReadConnectRequest(*served)) {
            served->SendAll(stream.data(), stream.size());
        }
        served.reset();  // the reader sees the end
    });
    const auto start = Clock::now();
    const double cpuBefore = CpuSeconds(RUSAGE_THREAD);
    auto socket = platform::TcpSocket::Create();
    if (socket && socket->Connect(address, kGatewayPort) == 0) {
        const auto& request = wire::ConnectRequest();
        socket->SendAll(request.data(), request.size());
        std::vector<uint8_t> buffer(wire::FrameReader::kDefaultBufferSize);
        std::size_t skip = 0;    // bytes of the current frame still to come
        uint8_t pendingLow = 0;  // length words are little-endian
        bool halfWord = false;
        for (;;) {
            const int32_t n = socket->Receive(buffer.data(), buffer.size());
            if (n <= 0) {
                break;
            }
            std::size_t at = 0;
            const auto got = static_cast<std::size_t>(n);
            while (at < got) {
                if (skip > 0) {
                    const std::size_t take = std::min(skip, got - at);
                    skip -= take;
                    at += take;
                    continue;
                }
                if (!halfWord) {
                    pendingLow = buffer[at++];
                    halfWord = true;
                    continue;
                }
                const std::size_t length = (std::size_t{buffer[at++]} << 8) | pendingLow;
                halfWord = false;
                ++frames;
                skip = length >= 2 ? length - 2 : 0;
            }
        }
    }
    const auto end = Clock::now();
    readerCpuSeconds = CpuSeconds(RUSAGE_THREAD) - cpuBefore;
    gateway.join();
    return static_cast<double>(frames) / Seconds(start, end);
}

struct ScaleFigures {
    double scale = 0;
    std::vector<double> windowFps, plainFps, ratios, simulatorCpuPer1e5, processCpuPer1e5,
        pumpCpuPer1e5, plainCpuPer1e5, presentsPerRun, latencyMs;
    // The same latency while a recording runs, by the recording's file name.
    std::vector<std::pair<std::string, std::vector<double>>> recordingLatencyMs;
};

// Bursts one after the other, each timed from its last byte to the present that shows it.
bool MeasureLatency(platform::TcpSocket& connection, BenchBackend& backend, int& markers,
                    std::vector<double>& latencyMs) {
    for (int burst = 0; burst < kLatencyBursts; ++burst) {
        const uint16_t colour = MarkerColour(++markers);
        const auto bytes = BuildBurst(colour);
        backend.awaited =
            Rgb565ToPixel(static_cast<uint8_t>(colour >> 8), static_cast<uint8_t>(colour));
        if (!connection.SendAll(bytes.data(), bytes.size())) {
            return false;
        }
        const auto lastByte = Clock::now();
        Clock::time_point shown;
        if (!backend.WaitShown(10000, shown)) {
            std::fprintf(stderr, "burst %d never shown\n", burst);
            return false;
        }
        latencyMs.push_back(std::chrono::duration<double, std::milli>(shown - lastByte).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(kLatencyGapMs));
    }
    return true;
}

bool MeasureWindow(WindowThread& window, std::shared_ptr<platform::TcpSocket>& connection,
                   platform::TcpListener& listener, uint32_t address, int framesPerRun, int runs,
                   ScaleFigures& out) {
    if (!window.Ok()) {
        std::fprintf(stderr, "the window was not created\n");
        return false;
    }
    connection = listener.Accept(10000);
    if (!connection || !ReadConnectRequest(*connection)) {
        std::fprintf(stderr, "the window's link did not connect\n");
        return false;
    }
    BenchBackend& backend = window.Backend();
    int markers = 0;

    // Warm-up: one screen, so that the first paint's costs stay out of the figures.
    {
        const uint16_t colour = MarkerColour(++markers);
        backend.awaited =
            Rgb565ToPixel(static_cast<uint8_t>(colour >> 8), static_cast<uint8_t>(colour));
        const auto burst = BuildBurst(colour);
        Clock::time_point shown;
        if (!connection->SendAll(burst.data(), burst.size())) {
            std::fprintf(stderr, "the window's link took no warm-up screen\n");
            return false;
        }
        if (!backend.WaitShown(10000, shown)) {
            std::fprintf(stderr, "warm-up screen never shown: %llu presents, probe %06x\n",
                         static_cast<unsigned long long>(backend.presentCount.load()),
                         backend.lastProbe.load());
            return false;
        }
    }

    for (int run = 0; run < runs; ++run) {
        const uint16_t colour = MarkerColour(++markers);
        const std::vector<uint8_t> stream = BuildRun(framesPerRun, colour);
        const uint64_t framesInRun = static_cast<uint64_t>(framesPerRun) + kMarkerLines;

        uint64_t plainFrames = 0;
        double plainCpu = 0;
        const double plain = PlainFramesPerSecond(listener, address, stream, plainFrames, plainCpu);
        out.plainCpuPer1e5.push_back(plainCpu / static_cast<double>(framesInRun) * 1e5);
        if (plainFrames != framesInRun) {
            std::fprintf(stderr, "plain reader found %llu frames\n",
                         static_cast<unsigned long long>(plainFrames));
            return false;
        }

        backend.awaited =
            Rgb565ToPixel(static_cast<uint8_t>(colour >> 8), static_cast<uint8_t>(colour));
        const uint64_t presentsBefore = backend.presentCount;
        const double cpuBefore = CpuSeconds(RUSAGE_SELF);
        const double pumpBefore = window.PumpCpuSeconds();
        const WriterResult written = WriteStream(*connection, stream);
        Clock::time_point shown;
        if (!written.ok || !backend.WaitShown(30000, shown)) {
            std::fprintf(stderr, "run %d: the last frame was never shown\n", run);
            return false;
        }
        const double cpu = CpuSeconds(RUSAGE_SELF) - cpuBefore;
        const double pump = window.PumpCpuSeconds() - pumpBefore;
        out.pumpCpuPer1e5.push_back(pump / static_cast<double>(framesInRun) * 1e5);
        const double fps = static_cast<double>(framesInRun) / Seconds(written.start, shown);
        out.windowFps.push_back(fps);
        out.plainFps.push_back(plain);
        out.ratios.push_back(fps / plain);
        out.processCpuPer1e5.push_back(cpu / static_cast<double>(framesInRun) * 1e5);
        out.simulatorCpuPer1e5.push_back((cpu - written.cpuSeconds) /
                                         static_cast<double>(framesInRun) * 1e5);
        out.presentsPerRun.push_back(static_cast<double>(backend.presentCount - presentsBefore));
    }

    if (!MeasureLatency(*connection, backend, markers, out.latencyMs)) {
        return false;
    }
    const char* tmp = std::getenv("TMPDIR");
    for (const char* name : {"bench_record.mkv", "bench_record.webm", "bench_record.mp4"}) {
        const std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/" + name;
        record::Recorder* recorder = window.Recorder();
        std::string error;
        if (recorder == nullptr || !recorder->Start(path, {}, error)) {
            std::fprintf(stderr, "cannot record to %s: %s\n", path.c_str(), error.c_str());
            return false;
        }
        std::vector<double> latency;
        const bool measured = MeasureLatency(*connection, backend, markers, latency);
        recorder->Stop();
        recorder->WaitFinished();
        std::remove(path.c_str());
        if (!measured) {
            return false;
        }
        out.recordingLatencyMs.emplace_back(name, latency);
    }
    return true;
}

bool MeasureScale(double scale, platform::TcpListener& listener, uint32_t address,
                  const LinkSettings& settings, int framesPerRun, int runs, ScaleFigures& out) {
    out.scale = scale;
    // The window goes before its connection: a link that saw its gateway go first would
    // connect again and leave that connection waiting for the next window's accept.
    std::shared_ptr<platform::TcpSocket> connection;
    WindowThread window(scale, settings);
    return MeasureWindow(window, connection, listener, address, framesPerRun, runs, out);
}

void PrintLoad() {
    double load[3] = {0, 0, 0};
    std::ifstream in("/proc/loadavg");
    in >> load[0] >> load[1] >> load[2];
    std::printf("cores %u, load average %.2f %.2f %.2f\n", std::thread::hardware_concurrency(),
                load[0], load[1], load[2]);
}

}  // namespace

int main(int argc, char** argv) {
    const int framesPerRun = argc > 1 ? std::atoi(argv[1]) : 200000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string addressText = argc > 3 ? argv[3] : "127.25.9.2";
    const uint32_t address = platform::ParseIPv4Address(addressText.c_str());
    if (framesPerRun < 1 || runs < 1 || address == platform::kNoAddress) {
        std::fprintf(stderr, "usage: bench_window_ingest [frames per run] [runs] [address]\n");
        return 2;
    }
    auto listener = platform::TcpListener::Listen(address, kGatewayPort, 4);
    if (!listener) {
        std::fprintf(stderr, "cannot listen on %s:%u\n", addressText.c_str(), kGatewayPort);
        return 1;
    }
    const char* tmp = std::getenv("TMPDIR");
    LinkSettings settings;
    settings.configFile = std::string(tmp != nullptr ? tmp : "/tmp") + "/quibb_ingest_bench.conf";
    std::ofstream(settings.configFile) << kGatewayValueName << "=" << addressText << "\n";
    settings.defaultGateway = addressText;
    settings.linkEndPauseMs = 0;

    PrintLoad();
    std::vector<ScaleFigures> figures;
    for (double scale : kScales) {
        ScaleFigures f;
        if (!MeasureScale(scale, *listener, address, settings, framesPerRun, runs, f)) {
            std::remove(settings.configFile.c_str());
            return 1;
        }
        figures.push_back(f);
    }
    std::remove(settings.configFile.c_str());

    std::printf("full-line DisplayLines frames of %zu bytes, %d per run, %d runs (medians)\n",
                kFrameBytes, framesPerRun + kMarkerLines, runs);
    for (const ScaleFigures& f : figures) {
        std::printf(
            "scale %.0f: window %10.0f frames/s  plain %10.0f frames/s  ratio %.3f  "
            "presents/run %.0f\n",
            f.scale, Median(f.windowFps), Median(f.plainFps), Median(f.ratios),
            Median(f.presentsPerRun));
        std::printf(
            "scale %.0f: CPU per 1e5 frames %.4f s without the writer (%.4f s process, %.4f s of "
            "them painting); the plain reader's thread %.4f s\n",
            f.scale, Median(f.simulatorCpuPer1e5), Median(f.processCpuPer1e5),
            Median(f.pumpCpuPer1e5), Median(f.plainCpuPer1e5));
        std::printf(
            "scale %.0f: last byte of a %d-line burst to its present: median %.3f ms, "
            "p90 %.3f ms (%d bursts)\n",
            f.scale, kLastLine - kFirstLine + 1, Median(f.latencyMs), Percentile(f.latencyMs, 0.9),
            kLatencyBursts);
        for (const auto& [name, latency] : f.recordingLatencyMs) {
            std::printf(
                "scale %.0f: the same while recording to %s: median %.3f ms, p90 %.3f ms "
                "(ratio of medians %.3f)\n",
                f.scale, name.c_str(), Median(latency), Percentile(latency, 0.9),
                Median(latency) / Median(f.latencyMs));
        }
    }
    PrintLoad();
    return 0;
}
