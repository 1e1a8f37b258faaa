// The playback path of one AudioDownload block: the window's OnAudioData (level figure, copy
// into the ring buffer, queueing on the device), the device playing it and the notice releasing
// it. The baseline is a plain copy of the same blocks into a ring of the same size. Also counts
// heap allocations made inside OnAudioData, which should be none. Prints medians over several
// runs.
//
// Usage: bench_audio_ring [blocks per run] [runs]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "app/CSIPPHONEDlg.h"
#include "platform/null/FakeAudio.h"
#include "platform/null/NullPlatform.h"

// The replaced operators below pair malloc with free; GCC sees new paired with free once they
// are inlined into the library's callers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
    if (g_counting.load(std::memory_order_relaxed)) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kBlockBytes = 544;

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int blocks = argc > 1 ? std::max(1000, std::atoi(argv[1])) : 200000;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;

    platform::NullPlatform nullPlatform;
    platform::SetCurrentPlatform(&nullPlatform);
    platform::FakeAudioDriver driver;
    platform::SetCurrentAudioDriver(&driver);

    LinkSettings settings;
    settings.configFile = "/nonexistent";
    settings.defaultGateway = "127.255.255.254";  // nobody listens: the link keeps to itself
    CSIPPHONEDlg dlg(nullptr, 1.0, settings, DlgTimings{1000, 0});
    if (!dlg.CreateIndirect()) {
        std::fprintf(stderr, "cannot create the window\n");
        return 1;
    }
    dlg.OnAudioMode(1);

    std::vector<uint8_t> block(kBlockBytes);
    for (int i = 0; i < kBlockBytes; ++i) {
        block[static_cast<std::size_t>(i)] = static_cast<uint8_t>(i * 7);
    }
    std::vector<uint8_t> ring(200 * 558);

    std::vector<double> windowNs, baselineNs;
    long allocations = 0;
    for (int run = 0; run < runs; ++run) {
        // Sixteen blocks queued, then played and released, as a steady stream would be.
        const auto start = Clock::now();
        for (int i = 0; i < blocks; i += 16) {
            g_counting = true;
            for (int k = 0; k < 16; ++k) {
                dlg.OnAudioData(block.data(), kBlockBytes);
            }
            g_counting = false;
            driver.PullOutput(16 * kBlockBytes);
            dlg.PumpMessages();
        }
        windowNs.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                           blocks);
        allocations = g_allocations.exchange(0);

        const auto baseStart = Clock::now();
        std::size_t position = 0;
        for (int i = 0; i < blocks; ++i) {
            std::memcpy(&ring[position * 558], block.data(), kBlockBytes);
            position = (position + 1) % 200;
        }
        std::atomic_signal_fence(std::memory_order_seq_cst);
        baselineNs.push_back(
            std::chrono::duration<double, std::nano>(Clock::now() - baseStart).count() / blocks);
    }

    const double window = Median(windowNs);
    const double baseline = Median(baselineNs);
    std::printf("blocks per run %d, runs %d\n", blocks, runs);
    std::printf("window path:   %.0f ns per block (queue, play, release)\n", window);
    std::printf("plain copy:    %.0f ns per block\n", baseline);
    std::printf("ratio:         %.1f\n", window / baseline);
    std::printf("allocations inside OnAudioData in the last run: %ld (%.4f per block)\n",
                allocations, static_cast<double>(allocations) / blocks);

    dlg.DestroyWindow();
    platform::SetCurrentAudioDriver(nullptr);
    platform::SetCurrentPlatform(nullptr);
    return 0;
}
