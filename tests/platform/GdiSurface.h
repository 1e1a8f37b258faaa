#pragma once
// A bitmap with a memory context that has it selected, for drawing tests.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/framework/Gdi.h"

namespace gditest {

struct Surface {
    CBitmap bitmap;
    // Declared after the bitmap, so it is destroyed first, while the bitmap it has selected still
    // exists.
    CDC dc;

    Surface(int width, int height, bool mono = false) {
        if (mono) {
            bitmap.CreateMonoBitmap(width, height);
        } else {
            bitmap.CreateCompatibleBitmap(width, height);
        }
        dc.SelectObject(&bitmap);
    }
    void Fill(uint32_t v) {
        for (int y = 0; y < bitmap.Height(); ++y) {
            for (int x = 0; x < bitmap.Width(); ++x) {
                bitmap.SetPixel(x, y, v);
            }
        }
    }
    // Writes from x = 0; a row shorter than the bitmap leaves the pixels to its right as they
    // were.
    void SetRow(int y, const std::vector<uint32_t>& row) {
        for (std::size_t x = 0; x < row.size(); ++x) {
            bitmap.SetPixel(static_cast<int>(x), y, row[x]);
        }
    }
    std::vector<uint32_t> Row(int y) const {
        std::vector<uint32_t> row;
        for (int x = 0; x < bitmap.Width(); ++x) {
            row.push_back(bitmap.Pixel(x, y));
        }
        return row;
    }
};

}  // namespace gditest
