// Painting of the real handset window on the null platform, with its own pictures:
// - a hover change (the pointer goes from one key to another, the window repaints the keypad
//   area), against a plain 32-bit copy of the rectangle that paint presents;
// - a pointer move that changes nothing;
// - the first paint after a size change (the window grows by two pixels each way and back),
//   against a full repaint at an unchanged size.
// Each figure is the median of many single runs, at scales 1 and 3, measured in the same run.
//
// Usage: bench_window_paint [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/CSIPPHONEDlg.h"
#include "platform/framework/Messages.h"
#include "platform/null/NullPlatform.h"
#include "skin/KeyCodes.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kScales[] = {1.0, 3.0};
// Nothing listens there: the window's link is refused and waits between attempts.
constexpr const char* kNoGateway = "127.25.9.3";

template <typename F>
double MedianMicros(int runs, F&& f) {
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(runs));
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        f(i);
        const auto end = Clock::now();
        samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

struct Figures {
    double scale = 0;
    Rect presented;
    double hoverUs = 0;
    double copyUs = 0;
    double stillUs = 0;
    double resizeUs = 0;
    double fullUs = 0;
    Rect client;
};

// A point on the key, found by hit testing along the client area's rows.
bool FindKeyPoint(CSIPPHONEDlg& dlg, const Rect& client, int key, Point& at) {
    for (int y = client.top; y < client.bottom; ++y) {
        for (int x = client.left; x < client.right; ++x) {
            if (dlg.HitTestKey(x, y) == key) {
                // Two pixels in, so that a neighbouring point is on the same key.
                if (dlg.HitTestKey(x + 2, y + 2) == key) {
                    at = Point{x + 2, y + 2};
                    return true;
                }
            }
        }
    }
    return false;
}

bool Measure(double scale, const LinkSettings& settings, int runs, Figures& out) {
    platform::NullPlatform platformImpl;
    platform::SetCurrentPlatform(&platformImpl);
    CSIPPHONEDlg::ResetInitGuardForTests();
    auto dlg = std::make_unique<CSIPPHONEDlg>(nullptr, scale, settings, DlgTimings{0, 0, 0});
    if (!dlg->CreateIndirect()) {
        std::fprintf(stderr, "the window was not created\n");
        return false;
    }
    dlg->PumpMessages();
    platform::NullBackend& backend = *platformImpl.LastBackend();
    Rect client;
    dlg->GetClientRect(&client);
    out.scale = scale;
    out.client = client;

    Point keys[2];
    if (!FindKeyPoint(*dlg, client, 1, keys[0]) || !FindKeyPoint(*dlg, client, 2, keys[1])) {
        std::fprintf(stderr, "keys 1 and 2 not found\n");
        return false;
    }
    const auto move = [&](Point p) {
        backend.cursorPos = Point{backend.bounds.left + p.x, backend.bounds.top + p.y};
        dlg->SendMessage(WM_MOUSEMOVE, 0, MAKELPARAM(p.x, p.y));
        dlg->PumpMessages();
    };
    move(keys[1]);
    const int presentsBefore = backend.presents;
    out.hoverUs = MedianMicros(runs, [&](int i) { move(keys[i % 2]); });
    if (backend.presents - presentsBefore != runs) {
        std::fprintf(stderr, "%d presents for %d hover changes\n",
                     backend.presents - presentsBefore, runs);
        return false;
    }
    out.presented = backend.lastPresented.Bounds();

    // The same rectangle copied row by row between two client-sized 32-bit pictures.
    CBitmap from;
    CBitmap to;
    from.CreateCompatibleBitmap(client.Width(), client.Height());
    to.CreateCompatibleBitmap(client.Width(), client.Height());
    const Rect r = out.presented;
    out.copyUs = MedianMicros(runs, [&](int i) {
        from.Bits()[i % 7] = static_cast<uint32_t>(i);
        for (int y = r.top; y < r.bottom; ++y) {
            const std::size_t at = static_cast<std::size_t>(y) * client.Width() + r.left;
            std::memcpy(to.Bits() + at, from.Bits() + at, sizeof(uint32_t) * r.Width());
        }
    });
    volatile uint32_t sink = to.Bits()[r.top * client.Width() + r.left];
    (void)sink;

    const Point still[2] = {keys[0], Point{keys[0].x - 1, keys[0].y - 1}};
    move(still[0]);
    out.stillUs = MedianMicros(runs, [&](int i) { move(still[i % 2]); });

    // The size change: two pixels more each way, then back; each is one paint at a new size.
    const int resizeRuns = std::max(3, runs / 10);
    out.resizeUs = MedianMicros(resizeRuns, [&](int i) {
        const int grow = i % 2 == 0 ? 2 : 0;
        dlg->SetWindowPos(0, 0, client.Width() + grow, client.Height() + grow,
                          SWP_NOMOVE | SWP_NOZORDER);
        dlg->PumpMessages();
    });
    if (client.Width() != 0) {
        dlg->SetWindowPos(0, 0, client.Width(), client.Height(), SWP_NOMOVE | SWP_NOZORDER);
        dlg->PumpMessages();
    }
    out.fullUs = MedianMicros(resizeRuns, [&](int) {
        dlg->Invalidate(false);
        dlg->PumpMessages();
    });

    dlg->DestroyWindow();
    dlg.reset();
    platform::SetCurrentPlatform(nullptr);
    return true;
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
    const int runs = argc > 1 ? std::atoi(argv[1]) : 400;
    if (runs < 2) {
        std::fprintf(stderr, "usage: bench_window_paint [runs]\n");
        return 2;
    }
    const char* tmp = std::getenv("TMPDIR");
    LinkSettings settings;
    settings.configFile = std::string(tmp != nullptr ? tmp : "/tmp") + "/quibb_paint_bench.conf";
    std::ofstream(settings.configFile) << kGatewayValueName << "=" << kNoGateway << "\n";
    settings.defaultGateway = kNoGateway;

    PrintLoad();
    std::vector<Figures> figures;
    for (double scale : kScales) {
        Figures f;
        if (!Measure(scale, settings, runs, f)) {
            std::remove(settings.configFile.c_str());
            return 1;
        }
        figures.push_back(f);
    }
    std::remove(settings.configFile.c_str());

    std::printf("medians of %d runs\n", runs);
    for (const Figures& f : figures) {
        std::printf(
            "scale %.0f: hover change %9.1f us, copy of the presented %dx%d %7.1f us, "
            "ratio %.1f\n",
            f.scale, f.hoverUs, f.presented.Width(), f.presented.Height(), f.copyUs,
            f.hoverUs / f.copyUs);
        std::printf("scale %.0f: move without change %9.1f us (hover / still %.1f)\n", f.scale,
                    f.stillUs, f.hoverUs / f.stillUs);
        std::printf(
            "scale %.0f: first paint after a size change %9.1f us, full repaint at the "
            "same size %9.1f us (client %dx%d)\n",
            f.scale, f.resizeUs, f.fullUs, f.client.Width(), f.client.Height());
    }
    PrintLoad();
    return 0;
}
