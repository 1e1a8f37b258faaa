#pragma once
// Drawing of the handset interface: the Phone's state, the wall clock and the link's figures
// become one 128 x 128 picture. The picture covers the whole display, but of the status bar
// (lines 0 to 15) the handset takes only the band, columns 30 to 97 of lines 1 to 13: the rest
// of the bar keeps the handset's own signal and battery signs, which the picture copies from the
// handset's idle screen so that it matches what the display shows.

#include <cstdint>
#include <string>

#include "tools/gateway/Canvas.h"
#include "tools/gateway/Phone.h"

namespace gateway {

inline constexpr int kStatusBarLines = 16;
inline constexpr int kBandFirstLine = 1;
inline constexpr int kBandLastLine = 13;
inline constexpr int kBandLeft = 30;
inline constexpr int kBandWidth = 68;

// What the screens show besides the Phone's own state.
struct ScreenContext {
    std::string clock;  // "14:05"
    std::string date;   // "Thu 18 December"
    uint64_t nowMs = 0;
    uint32_t linkSeconds = 0;  // since the handset connected
    uint32_t framesIn = 0;
    uint32_t framesOut = 0;
    std::string roundTrip = "--";  // RoundTrip::Text
    std::string listenAddress;     // "127.0.0.1:2502"
    bool operator==(const ScreenContext&) const = default;
};

void DrawScreen(const Phone& phone, const ScreenContext& context, Canvas& canvas);

// "1:05" for 65 s; hours when there are some ("1:02:03").
std::string ClockDuration(uint64_t seconds);

}  // namespace gateway
