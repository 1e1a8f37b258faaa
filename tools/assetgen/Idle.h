#pragma once
// The two idle-screen pictures: raw big-endian RGB565, 128 pixels a line, top line first.

#include <cstdint>
#include <vector>

namespace assetgen {

inline constexpr int kScreenWidth = 128;
inline constexpr int kStatusLines = 16;
inline constexpr int kMainLines = 112;

struct IdlePictures {
    std::vector<uint8_t> status;  // 4096 bytes, display lines 0..15
    std::vector<uint8_t> main;    // 28672 bytes, display lines 16..127
};

IdlePictures RenderIdle();

// What the display shows for a wire pixel: the low bits of each channel stay 0.
uint32_t WirePixelToRgb(uint8_t high, uint8_t low);

}  // namespace assetgen
