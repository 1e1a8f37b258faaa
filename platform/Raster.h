#pragma once
// The raster core under the drawing contexts: stretches and block transfers between 32-bit and
// one-bit bitmaps with the three raster operations the program uses, sampled (nearest) or
// averaged. Pure pixel arithmetic; the drawing context in Gdi.cpp turns its calls into these.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/framework/Gdi.h"

namespace platform::raster {

// The colour bits of a 32-bit pixel; the top byte is unused.
inline constexpr uint32_t kColourMask = 0x00FFFFFFu;

// Pixels to read, top line first. Reads go through memcpy because device-independent bits
// handed in by callers carry no alignment promise.
struct Source {
    const unsigned char* top = nullptr;
    std::ptrdiff_t rowStride = 0;  // bytes from one line to the line below; negative bottom-up
    int32_t width = 0;
    int32_t height = 0;
    bool mono = false;
    ColorRef bkColor = 0;

    // The bytes of pixel (x, y), from which the row's next pixels follow.
    const unsigned char* RowAt(int32_t x, int32_t y) const {
        return top + static_cast<std::ptrdiff_t>(y) * rowStride +
               static_cast<std::ptrdiff_t>(x) * 4;
    }
    uint32_t At(int32_t x, int32_t y) const {
        uint32_t v;
        std::memcpy(&v, RowAt(x, y), sizeof v);
        return v;
    }
};

struct Target {
    CBitmap* bitmap = nullptr;
    ColorRef bkColor = 0;
    ColorRef textColor = 0;
};

enum class Rop { Copy, And, Paint };

// SRCCOPY, SRCAND or SRCPAINT to its kind; false for any other operation.
bool DecodeRop(uint32_t rop, Rop& out);

// Draws the source rectangle (top-down source coordinates) onto the device rectangle of the
// target, clipped to the given disjoint rectangles. Every destination pixel depends only on the
// source and the geometry, never on which part is being drawn.
bool Stretch(const Source& src, const Target& dst, const Rect& device, int32_t srcX, int32_t srcY,
             int32_t srcWidth, int32_t srcHeight, uint32_t rop, bool halftone,
             const std::vector<Rect>& rects);

}  // namespace platform::raster
