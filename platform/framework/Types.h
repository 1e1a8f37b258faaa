#pragma once
// Geometry and colour values shared by the window and drawing layers.

#include <algorithm>
#include <cstdint>

struct Point {
    int32_t x = 0;
    int32_t y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

// Left and top edges are inside, right and bottom edges outside.
struct Rect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;

    int32_t Width() const { return right - left; }
    int32_t Height() const { return bottom - top; }
    bool IsEmpty() const { return right <= left || bottom <= top; }
    bool Contains(int32_t x, int32_t y) const {
        return x >= left && x < right && y >= top && y < bottom;
    }
    void Offset(int32_t dx, int32_t dy) {
        left += dx;
        right += dx;
        top += dy;
        bottom += dy;
    }
    Rect Intersect(const Rect& o) const {
        Rect r{std::max(left, o.left), std::max(top, o.top), std::min(right, o.right),
               std::min(bottom, o.bottom)};
        return r.IsEmpty() ? Rect{} : r;
    }
    friend bool operator==(const Rect&, const Rect&) = default;
};

// A colour as 0x00RRGGBB, the same layout as a framebuffer pixel.
using ColorRef = uint32_t;
inline constexpr ColorRef CLR_INVALID = 0xFFFFFFFFu;
constexpr ColorRef RGB(uint8_t r, uint8_t g, uint8_t b) {
    return (uint32_t{r} << 16) | (uint32_t{g} << 8) | uint32_t{b};
}
constexpr uint8_t GetRValue(ColorRef c) {
    return static_cast<uint8_t>(c >> 16);
}
constexpr uint8_t GetGValue(ColorRef c) {
    return static_cast<uint8_t>(c >> 8);
}
constexpr uint8_t GetBValue(ColorRef c) {
    return static_cast<uint8_t>(c);
}
