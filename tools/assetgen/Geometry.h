#pragma once
// The keypad's shapes, shared by the hit map and the drawn keys so that the two always agree.
// Coordinates are bitmap pixels at scale 1 in continuous form: pixel (i, j) covers
// [i, i + 1) x [j, j + 1) and is sampled at its centre.

#include <array>
#include <cstdint>
#include <vector>

namespace assetgen {

inline constexpr int kSkinWidth = 225;
inline constexpr int kSkinHeight = 573;
inline constexpr int kKeyCount = 16;

// Key indices: a pixel of the hit map holds one of these, 0 for the background.
enum KeyIndex : int {
    kSoftKey1 = 1,
    kSoftKey2,
    kSoftKey3,
    kSoftKey4,
    kKey1,
    kKey3,
    kKeyLeft,
    kKeyUp,
    kKeyOk,
    kKeyDown,
    kKeyRight,
    kKey7,
    kKey0,
    kKey9,
    kKeyClose,
};

struct Rgb {
    uint8_t r;
    uint8_t g;
    uint8_t b;
};

// Inclusive pixel ranges.
struct PixelBox {
    int x0;
    int x1;
    int y0;
    int y1;
};

struct KeyInfo {
    Rgb legend;
    PixelBox box;  // the region's bounding box; unused for index 0
};

extern const std::array<KeyInfo, kKeyCount> kKeys;

// Signed distance in pixels to the outline of key k's region (1..15), negative inside.
// smoothPx > 0 rounds the corners where the constraints meet, for drawing; the hit map uses 0.
double KeyDistance(int key, double x, double y, double smoothPx);

// Key index of every pixel, row-major, kSkinWidth x kSkinHeight, legend row included.
std::vector<uint8_t> BuildHitMap();

}  // namespace assetgen
