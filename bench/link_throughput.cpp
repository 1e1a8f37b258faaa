// Throughput of the link's receive path: a local gateway writes DisplayLines frames as fast as
// it can; the link reads, dispatches and converts them into a framebuffer. The same byte stream
// read by a plain receive loop gives the ceiling. Prints medians over several runs.
//
// Usage: bench_link_throughput [frames per run] [runs] [gateway address]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/CVelkDlgBase.h"
#include "display/CBitmapDisplay.h"
#include "link/CVelkSocketKeyDisp.h"
#include "link/GatewayFrames.h"
#include "link/LinkConstants.h"
#include "link/WireFormat.h"
#include "platform/Socket.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSide = 128;
constexpr int kLineBytes = kSide * 2;

// One frame for every line of the display.
std::vector<uint8_t> BuildBlock() {
    std::vector<uint8_t> block;
    std::vector<uint8_t> pixels(kLineBytes);
    for (int line = 0; line < kSide; ++line) {
        for (int i = 0; i < kLineBytes; ++i) {
            pixels[static_cast<std::size_t>(i)] = static_cast<uint8_t>(line * 3 + i);
        }
        wire::AppendDisplayLines(block, static_cast<uint8_t>(line), pixels.data(), pixels.size());
    }
    return block;
}

class ConvertingSink : public CVelkDlgBase {
  public:
    void OnLinkClosed() override { closedAt = Clock::now(); }
    void OnAudioMode(uint16_t) override {}
    void OnAudioData(const uint8_t*, int32_t) override {}
    void OnVolume(uint16_t) override {}
    void OnDisplayData(uint8_t line, const uint8_t* pixels, int32_t count) override {
        ++frames;
        if (line >= kSide) {
            return;
        }
        // Rows are stored bottom-up; the display's own conversion.
        uint32_t* row = &framebuffer[static_cast<std::size_t>(kSide - 1 - line) * kSide];
        ConvertRgb565Row(pixels, row, std::min(count / 2, kSide));
    }

    std::vector<uint32_t> framebuffer = std::vector<uint32_t>(kSide * kSide);
    uint64_t frames = 0;
    Clock::time_point closedAt;
};

struct RunResult {
    double framesPerSecond = 0;
    double framesPerReceive = 0;
    uint64_t frames = 0;
};

// Accepts one connection, takes the handset's 44-byte ConnectRequest, then writes blocks.
void ServeOnce(platform::TcpListener& listener, const std::vector<uint8_t>& block, int blocks) {
    auto connection = listener.Accept(10000);
    if (!connection) {
        std::fprintf(stderr, "gateway: no connection\n");
        return;
    }
    uint8_t request[wire::kLengthWordSize + wire::kConnectRequestSize];
    std::size_t got = 0;
    // A receive may deliver only part of the request, so the loop collects until it is complete.
    // Zero or a negative result ends the attempt.
    while (got < sizeof request) {
        const int32_t n = connection->Receive(request + got, sizeof request - got);
        if (n <= 0) {
            return;
        }
        got += static_cast<std::size_t>(n);
    }
    for (int i = 0; i < blocks; ++i) {
        if (!connection->SendAll(block.data(), block.size())) {
            return;
        }
    }
}

double Seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// The link runs on the calling thread while the gateway writes from its own. The sink is declared
// before the link, so it outlives the link that calls it.
RunResult RunLink(platform::TcpListener& listener, const LinkSettings& settings,
                  const std::vector<uint8_t>& block, int blocks) {
    ConvertingSink sink;
    CVelkSocketKeyDisp link(&sink, settings);
    std::thread gateway([&] { ServeOnce(listener, block, blocks); });
    const auto start = Clock::now();
    link.Run();
    gateway.join();
    RunResult result;
    result.frames = sink.frames;
    result.framesPerSecond = static_cast<double>(sink.frames) / Seconds(start, sink.closedAt);
    // The lower bound of 1 avoids a division by zero if the link never got as far as a receive.
    result.framesPerReceive = static_cast<double>(sink.frames) /
                              static_cast<double>(std::max<uint64_t>(1, link.ReceiveCalls()));
    return result;
}

RunResult RunPlain(platform::TcpListener& listener, uint32_t address,
                   const std::vector<uint8_t>& block, int blocks) {
    std::thread gateway([&] { ServeOnce(listener, block, blocks); });
    const auto start = Clock::now();
    auto socket = platform::TcpSocket::Create();
    uint64_t bytes = 0;
    uint64_t receives = 0;
    if (socket && socket->Connect(address, kGatewayPort) == 0) {
        // ServeOnce writes nothing until it has the whole request, so leaving this out would have
        // both sides waiting for each other.
        const auto& request = wire::ConnectRequest();
        socket->SendAll(request.data(), request.size());
        std::vector<uint8_t> buffer(wire::FrameReader::kDefaultBufferSize);
        for (;;) {
            // The last receive, which only reports the end, is counted too.
            ++receives;
            const int32_t n = socket->Receive(buffer.data(), buffer.size());
            if (n <= 0) {
                break;
            }
            bytes += static_cast<uint64_t>(n);
        }
    }
    // Taken before the join, so that waiting for the gateway thread to finish isn't measured.
    const auto end = Clock::now();
    gateway.join();
    RunResult result;
    // No frame is parsed here: the count is the bytes received divided by the size of one frame,
    // and a partial frame at the end is dropped.
    result.frames = bytes / (block.size() / kSide);
    result.framesPerSecond = static_cast<double>(result.frames) / Seconds(start, end);
    result.framesPerReceive = static_cast<double>(result.frames) / static_cast<double>(receives);
    return result;
}

// Sorts its own copy, so the caller's order is kept. The list must not be empty. Seven values give
// index 3, the middle one; an even count gives the upper of the two middle values.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int framesPerRun = argc > 1 ? std::atoi(argv[1]) : 1000000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
    const std::string addressText = argc > 3 ? argv[3] : "127.25.9.1";
    const uint32_t address = platform::ParseIPv4Address(addressText.c_str());

    // One listener serves every run, and each ServeOnce accepts a single connection from it.
    auto listener = platform::TcpListener::Listen(address, kGatewayPort, 4);
    if (!listener) {
        std::fprintf(stderr, "cannot listen on %s:%u\n", addressText.c_str(), kGatewayPort);
        return 1;
    }
    const char* tmp = std::getenv("TMPDIR");
    LinkSettings settings;
    settings.configFile = std::string(tmp != nullptr ? tmp : "/tmp") + "/quibb_link_bench.conf";
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // link is created.
    std::ofstream(settings.configFile) << kGatewayValueName << "=" << addressText << "\n";
    settings.linkEndPauseMs = 0;

    const std::vector<uint8_t> block = BuildBlock();
    // Whole blocks only: the default 1000000 / 128 gives 7812 blocks, or 999936 frames. A request
    // below 128 still sends one block.
    const int blocks = std::max(1, framesPerRun / kSide);
    std::vector<double> linkFps, plainFps, linkPerReceive, plainPerReceive;
    for (int run = 0; run < runs; ++run) {
        // The two paths alternate within each run, so a slow change in the machine's load touches
        // both sets of figures.
        const RunResult plain = RunPlain(*listener, address, block, blocks);
        const RunResult viaLink = RunLink(*listener, settings, block, blocks);
        // A rate is worth comparing only if the link dispatched every frame sent, so any other
        // total ends the benchmark.
        if (viaLink.frames != static_cast<uint64_t>(blocks) * kSide) {
            std::fprintf(stderr, "link dispatched %llu of %d frames\n",
                         static_cast<unsigned long long>(viaLink.frames), blocks * kSide);
            return 1;
        }
        plainFps.push_back(plain.framesPerSecond);
        linkFps.push_back(viaLink.framesPerSecond);
        plainPerReceive.push_back(plain.framesPerReceive);
        linkPerReceive.push_back(viaLink.framesPerReceive);
    }
    std::remove(settings.configFile.c_str());

    const double link = Median(linkFps);
    const double plain = Median(plainFps);
    std::printf("DisplayLines frames of %zu bytes, %d per run, %d runs (medians)\n",
                block.size() / kSide, blocks * kSide, runs);
    std::printf("link + dispatch + convert: %12.0f frames/s  %7.1f frames per receive\n", link,
                Median(linkPerReceive));
    std::printf("plain receive loop:        %12.0f frames/s  %7.1f frames per receive\n", plain,
                Median(plainPerReceive));
    // This is the ratio of the two medians, not the median of the per-run ratios.
    std::printf("ratio link / plain:        %12.3f\n", link / plain);
    return 0;
}
