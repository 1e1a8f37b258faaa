#pragma once
// The skin tests' own pictures: a hit map with the program's legend and keys on a plain grid,
// and pictures whose pixels hardly repeat. They need no window.

#include <array>
#include <cstdint>

#include "platform/framework/Gdi.h"
#include "platform/framework/Types.h"
#include "skin/KeyCodes.h"

namespace skintest {

inline constexpr int kPictureWidth = 225;
inline constexpr int kPictureHeight = 573;

// Legend colours of the key indices, as the hit map carries them.
inline constexpr std::array<ColorRef, kKeyIndexCount> kLegend{
    RGB(0x04, 0x02, 0x04), RGB(0xFC, 0xFE, 0xFC), RGB(0xC4, 0xC2, 0xC4), RGB(0xFC, 0x02, 0x04),
    RGB(0xFC, 0xFE, 0x04), RGB(0x04, 0xFE, 0x04), RGB(0x04, 0x02, 0xFC), RGB(0xFC, 0x02, 0xFC),
    RGB(0x04, 0xFE, 0xFC), RGB(0x84, 0x02, 0x84), RGB(0x04, 0x82, 0x84), RGB(0x04, 0x02, 0x84),
    RGB(0x04, 0x82, 0x04), RGB(0x84, 0x82, 0x04), RGB(0x84, 0x02, 0x04), RGB(0x84, 0x82, 0x84)};

// Regions of the tests' own hit map, in hit-map pixels: keys 1..14 on a 4-column grid inside
// the keypad area, the close button in the top right corner. Index 0 is unused.
inline Rect SyntheticKeyBox(int key) {
    if (key == kCloseKeyIndex) {
        return Rect{202, 1, 225, 23};
    }
    const int column = (key - 1) % 4;
    const int row = (key - 1) / 4;
    return Rect{30 + 42 * column, 300 + 50 * row, 68 + 42 * column, 345 + 50 * row};
}

// A client point at the middle of a synthetic key at the given factor.
inline Point SyntheticKeyPoint(int key, double scale) {
    const Rect b = SyntheticKeyBox(key);
    return Point{static_cast<int>((b.left + b.right) / 2 * scale),
                 static_cast<int>((b.top + b.bottom) / 2 * scale)};
}

inline CBitmap MakeHitMap() {
    CBitmap map;
    map.CreateCompatibleBitmap(kPictureWidth, kPictureHeight);
    CDC dc;
    dc.SelectObject(&map);
    dc.FillSolidRect(Rect{0, 0, kPictureWidth, kPictureHeight}, kLegend[0]);
    for (int i = 0; i < kKeyIndexCount; ++i) {
        map.SetPixel(i, 0, kLegend[i]);
    }
    for (int key = 1; key < kKeyIndexCount; ++key) {
        dc.FillSolidRect(SyntheticKeyBox(key), kLegend[key]);
    }
    return map;
}

// A picture whose pixels hardly repeat, so that any shift or mix-up shows.
inline CBitmap MakePicture(uint32_t seed) {
    CBitmap picture;
    picture.CreateCompatibleBitmap(kPictureWidth, kPictureHeight);
    for (int y = 0; y < kPictureHeight; ++y) {
        for (int x = 0; x < kPictureWidth; ++x) {
            const uint32_t v = (static_cast<uint32_t>(x) * 2654435761u) ^
                               (static_cast<uint32_t>(y) * 40503u) ^ (seed * 97u);
            picture.SetPixel(x, y, v & 0x00FFFFFFu);
        }
    }
    return picture;
}

}  // namespace skintest
