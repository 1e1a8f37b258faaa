// Halftone stretch of the skin at scale 1: the whole client area, and only the keypad area that
// a hover change repaints. Prints the median of many runs of each and their ratio. Then the
// display's 128 x 128 drawn in halftone mode at scales 1 and 0.25 (one to one, and 4:1).

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/framework/Gdi.h"

namespace {

constexpr int kSrcW = 225;
constexpr int kSrcH = 573;
constexpr int kDstW = 224;
constexpr int kDstH = 572;
constexpr Rect kKeypad{26, 300, 198, 536};  // 172 x 236
constexpr int kRuns = 200;
constexpr int kDisplaySide = 128;

// Each call of f is timed on its own, and storing the sample falls outside the timed span.
template <typename F>
double MedianMicros(F&& f) {
    std::vector<double> samples;
    samples.reserve(kRuns);
    for (int i = 0; i < kRuns; ++i) {
        const auto start = std::chrono::steady_clock::now();
        f();
        const auto end = std::chrono::steady_clock::now();
        samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    // A full sort isn't needed: this puts only index 100 of the 200 samples in its sorted place,
    // the upper of the two middle values.
    std::nth_element(samples.begin(), samples.begin() + kRuns / 2, samples.end());
    return samples[kRuns / 2];
}

// A picture of pseudo-random pixels, the generator's state carried from one picture to the next.
CBitmap Noise(int width, int height, uint32_t& state) {
    CBitmap picture;
    picture.CreateCompatibleBitmap(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            state = state * 1664525u + 1013904223u;
            picture.SetPixel(x, y, state >> 8);
        }
    }
    return picture;
}

}  // namespace

int main() {
    uint32_t state = 12345;
    CBitmap skin = Noise(kSrcW, kSrcH, state);
    CDC skinDc;
    skinDc.SelectObject(&skin);

    CBitmap target;
    target.CreateCompatibleBitmap(kDstW, kDstH);
    CDC full(&target);
    full.SetStretchBltMode(HALFTONE);
    CDC clipped(&target);
    clipped.SetStretchBltMode(HALFTONE);
    CRgn keypad;
    keypad.CreateRectRgn(kKeypad.left, kKeypad.top, kKeypad.right, kKeypad.bottom);
    clipped.SelectClipRgn(&keypad);

    const double fullUs = MedianMicros(
        [&] { full.StretchBlt(0, 0, kDstW, kDstH, &skinDc, 0, 0, kSrcW, kSrcH, SRCCOPY); });
    const double clippedUs = MedianMicros(
        [&] { clipped.StretchBlt(0, 0, kDstW, kDstH, &skinDc, 0, 0, kSrcW, kSrcH, SRCCOPY); });

    std::printf("halftone %dx%d -> %dx%d, full:           median %8.1f us\n", kSrcW, kSrcH, kDstW,
                kDstH, fullUs);
    std::printf("halftone %dx%d -> %dx%d, keypad %dx%d: median %8.1f us\n", kSrcW, kSrcH, kDstW,
                kDstH, kKeypad.Width(), kKeypad.Height(), clippedUs);
    std::printf("clipped / full: %.3f (area ratio %.3f)\n", clippedUs / fullUs,
                static_cast<double>(kKeypad.Width()) * kKeypad.Height() / (kDstW * kDstH));

    CBitmap display = Noise(kDisplaySide, kDisplaySide, state);
    CDC displayDc;
    displayDc.SelectObject(&display);
    for (const int side : {kDisplaySide, kDisplaySide / 4}) {
        const double us = MedianMicros([&] {
            full.StretchBlt(0, 0, side, side, &displayDc, 0, 0, kDisplaySide, kDisplaySide,
                            SRCCOPY);
        });
        std::printf("halftone display %dx%d -> %dx%d:         median %8.1f us\n", kDisplaySide,
                    kDisplaySide, side, side, us);
    }
    return 0;
}
