/*
 * Draws into in-memory bitmaps in software, with one 32-bit word per pixel for one-bit and colour
 * bitmaps alike. A blit adds the viewport origin, cuts the target rectangle to the bitmap and the
 * clip, and hands Stretch a source and the remaining pieces. Stretch picks the raster operation
 * and either nearest sampling or averaging. The passes rely on the pieces lying inside the target,
 * but check source positions themselves and leave a destination pixel alone when it has no source.
 * The clip is held in device coordinates, so a later change of origin does not move it.
 */
#include "platform/Gdi.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>

#include "platform/BmpHeader.h"
#include "platform/ByteOrder.h"
#include "platform/TargetClones.h"

namespace {

constexpr uint32_t kColourMask = 0x00FFFFFFu;
// Large enough for any window or picture here, small enough that every product of two
// coordinates fits 64 bits with room to spare.
constexpr int32_t kMaxDimension = 1 << 15;
// 2^26 pixels come to 256 MiB at four bytes each. A side of 32768 is therefore accepted only with
// another of at most 2048, since 32768 * 2048 is exactly 2^26.
constexpr int64_t kMaxPixels = int64_t{1} << 26;
// Stands for "no clip region": far beyond any bitmap, yet offsets by any clamped origin fit.
constexpr int32_t kUnbounded = 1 << 29;
constexpr int64_t kCoordinateLimit = int64_t{1} << 30;

bool ValidSize(int64_t width, int64_t height) {
    return width > 0 && height > 0 && width <= kMaxDimension && height <= kMaxDimension &&
           width * height <= kMaxPixels;
}

// Saturates instead of wrapping: 2147483647 + 10 becomes 1073741824. Callers must add in 64 bits
// first, or the overflow has happened before the clamp sees it.
int32_t ClampCoordinate(int64_t v) {
    return static_cast<int32_t>(std::clamp(v, -kCoordinateLimit, kCoordinateLimit));
}

Rect DeviceRect(const Point& origin, int64_t left, int64_t top, int64_t right, int64_t bottom) {
    return Rect{ClampCoordinate(left + origin.x), ClampCoordinate(top + origin.y),
                ClampCoordinate(right + origin.x), ClampCoordinate(bottom + origin.y)};
}

Rect BitmapRect(const CBitmap* bitmap) {
    if (bitmap == nullptr || bitmap->IsNull()) {
        return Rect{};
    }
    return Rect{0, 0, bitmap->Width(), bitmap->Height()};
}

int RegionType(const CRgn& rgn) {
    if (rgn.IsEmpty()) {
        return NULLREGION;
    }
    return rgn.Rects().size() == 1 ? SIMPLEREGION : COMPLEXREGION;
}

// The drawable part of the bitmap, in device coordinates.
CRgn EffectiveClip(const CBitmap* bitmap, bool hasClip, const CRgn& clip) {
    CRgn out;
    const Rect bounds = BitmapRect(bitmap);
    if (!hasClip) {
        out.CreateRectRgn(bounds.left, bounds.top, bounds.right, bounds.bottom);
        return out;
    }
    // Works on a copy: the context's own region keeps its area outside the current bitmap, which a
    // larger bitmap selected later may need.
    out.CombineRgn(clip, clip, RGN_COPY);
    if (bitmap != nullptr && !bitmap->IsNull()) {
        out.IntersectRect(bounds);
    }
    return out;
}

// The pieces of a device rectangle that drawing may touch; disjoint.
std::vector<Rect> TargetRects(const CBitmap& bitmap, bool hasClip, const CRgn& clip,
                              const Rect& device) {
    std::vector<Rect> out;
    // Cutting to the bitmap here keeps later writes in bounds, as the passes index these pieces
    // without checking. On a 100 by 80 bitmap, a device rectangle from (-10, 20) to (50, 120)
    // becomes (0, 20) to (50, 80).
    const Rect area = device.Intersect(BitmapRect(&bitmap));
    if (area.IsEmpty()) {
        return out;
    }
    if (!hasClip) {
        out.push_back(area);
        return out;
    }
    for (const Rect& r : clip.Rects()) {
        const Rect piece = r.Intersect(area);
        if (!piece.IsEmpty()) {
            out.push_back(piece);
        }
    }
    return out;
}

// Needs at least one rectangle, because front() on an empty vector is undefined; Stretch returns
// before a pass runs when the list is empty.
Rect BoundsOf(const std::vector<Rect>& rects) {
    Rect b = rects.front();
    for (const Rect& r : rects) {
        b.left = std::min(b.left, r.left);
        b.top = std::min(b.top, r.top);
        b.right = std::max(b.right, r.right);
        b.bottom = std::max(b.bottom, r.bottom);
    }
    return b;
}

// ---- Raster core ----------------------------------------------------------------------------

// Pixels to read, top line first. Reads go through memcpy because device-independent bits
// handed in by callers carry no alignment promise.
struct Source {
    const unsigned char* top = nullptr;
    std::ptrdiff_t rowStride = 0;  // bytes from one line to the line below; negative bottom-up
    int32_t width = 0;
    int32_t height = 0;
    // One-bit bitmaps also keep a 32-bit word per pixel, holding 0 or 1, so At reads both kinds
    // alike and this flag tells the passes how to take the word.
    bool mono = false;
    ColorRef bkColor = 0;

    uint32_t At(int32_t x, int32_t y) const {
        uint32_t v;
        std::memcpy(
            &v,
            top + static_cast<std::ptrdiff_t>(y) * rowStride + static_cast<std::ptrdiff_t>(x) * 4,
            sizeof v);
        return v;
    }
};

struct Target {
    CBitmap* bitmap = nullptr;
    ColorRef bkColor = 0;
    ColorRef textColor = 0;
};

enum class Rop { Copy, And, Paint };

// Leaves out untouched for an operation it does not know. The enum lets Stretch choose a template
// instance once, so the pixel loops carry no test of the operation.
bool DecodeRop(uint32_t rop, Rop& out) {
    switch (rop) {
        case SRCCOPY:
            out = Rop::Copy;
            return true;
        case SRCAND:
            out = Rop::And;
            return true;
        case SRCPAINT:
            out = Rop::Paint;
            return true;
        default:
            return false;
    }
}

template <Rop kRop>
inline uint32_t Combine(uint32_t d, uint32_t s) {
    if constexpr (kRop == Rop::Copy) {
        return s;
    } else if constexpr (kRop == Rop::And) {
        return d & s;
    } else {
        return d | s;
    }
}

// The source pixel after the format conversion into the destination's format.
struct Converter {
    bool srcMono;
    bool dstMono;
    uint32_t srcBk;
    uint32_t dstBk;
    uint32_t dstText;

    // Set bits stand for background. A colour pixel equal to the source's background becomes 1 and
    // any other 0; the other way, 1 becomes the destination's background and 0 its text colour.
    // With a source background of 0xFFFFFF, 0xFFFFFF gives 1 and 0xFEFFFF gives 0. srcBk must come
    // in masked, as the pixel is masked before the comparison.
    uint32_t operator()(uint32_t s) const {
        if (dstMono) {
            return srcMono ? (s != 0 ? 1u : 0u) : ((s & kColourMask) == srcBk ? 1u : 0u);
        }
        return srcMono ? (s != 0 ? dstBk : dstText) : (s & kColourMask);
    }
};

// Maps destination pixel i (0 .. dstLen-1 along one axis) to the source pixel under its centre.
int64_t NearestIndex(int64_t i, int64_t dstLen, int64_t srcLen) {
    // Integer form of (i + 0.5) * srcLen / dstLen, rounded down. Shrinking 5 pixels to 2 picks 1 *
    // 5 / 4 = 1 and 3 * 5 / 4 = 3. Equal lengths give back i, which the row copy in NearestPass
    // relies on.
    return ((2 * i + 1) * srcLen) / (2 * dstLen);
}

struct Axis {
    int32_t dst = 0;     // destination start, device coordinates
    int32_t dstLen = 0;  // destination extent (> 0)
    int32_t src = 0;     // source start
    int32_t srcLen = 0;  // source extent (> 0)
    // Size of the whole source bitmap on this axis. src may be negative and src + srcLen may pass
    // this limit; only indices from 0 to srcLimit - 1 may be read.
    int32_t srcLimit = 0;
};

// One row of colour pixels, each without its unused top byte; on AVX2 where the processor has it.
QUIBB_AVX2_CLONES
void CopyColourRow(const unsigned char* from, uint32_t* to, int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
        uint32_t v;
        std::memcpy(&v, from + 4 * i, sizeof v);
        to[i] = v & kColourMask;
    }
}

template <Rop kRop>
void NearestPass(const Source& src, const Target& dst, const Axis& ax, const Axis& ay,
                 const std::vector<Rect>& rects) {
    // Equal sizes between colour images copy pixel for pixel (the source pixel under each
    // destination centre is the one at the same offset): a row at a time, in a loop the
    // compiler vectorises. The same pixels as the general loop below, at a copy's cost.
    if constexpr (kRop == Rop::Copy) {
        if (!src.mono && dst.bitmap->BitsPerPixel() == 32 && ax.dstLen == ax.srcLen &&
            ay.dstLen == ay.srcLen) {
            uint32_t* const bits = dst.bitmap->Bits();
            // Counted in pixels, since bits points to 32-bit words; src.rowStride is in bytes.
            const auto stride = static_cast<std::ptrdiff_t>(dst.bitmap->Width());
            const int64_t shiftX = int64_t{ax.src} - ax.dst;
            const int64_t shiftY = int64_t{ay.src} - ay.dst;
            for (const Rect& r : rects) {
                // Destination column d reads source column d + shiftX, so these limits keep that
                // sum between 0 and srcLimit - 1. Drawing source column 3 at destination 10 gives
                // shiftX = -7; with a source 20 wide, only columns 7 to 26 can be filled.
                const int64_t left = std::max<int64_t>(r.left, -shiftX);
                const int64_t right = std::min<int64_t>(r.right, int64_t{ax.srcLimit} - shiftX);
                if (left >= right) {
                    continue;
                }
                for (int32_t y = r.top; y < r.bottom; ++y) {
                    const int64_t sy = y + shiftY;
                    if (sy < 0 || sy >= ay.srcLimit) {
                        continue;
                    }
                    const unsigned char* from = src.top +
                                                static_cast<std::ptrdiff_t>(sy) * src.rowStride +
                                                static_cast<std::ptrdiff_t>(left + shiftX) * 4;
                    uint32_t* to = bits + static_cast<std::ptrdiff_t>(y) * stride + left;
                    CopyColourRow(from, to, right - left);
                }
            }
            return;
        }
    }
    const Rect box = BoundsOf(rects);
    // Source column and row for every destination column and row in the box, -1 when it falls
    // outside the source bitmap.
    auto buildMap = [](const Axis& a, int32_t from, int32_t to) {
        // One entry per column or row of the box, indexed by d - from. The pieces lie within the
        // box, so the lookups below cannot run past the map, and the division is not repeated for
        // each pixel.
        std::vector<int32_t> map(static_cast<std::size_t>(to - from));
        for (int32_t d = from; d < to; ++d) {
            const int64_t s = a.src + NearestIndex(int64_t{d} - a.dst, a.dstLen, a.srcLen);
            map[static_cast<std::size_t>(d - from)] =
                (s >= 0 && s < a.srcLimit) ? static_cast<int32_t>(s) : -1;
        }
        return map;
    };
    const std::vector<int32_t> cols = buildMap(ax, box.left, box.right);
    const std::vector<int32_t> rows = buildMap(ay, box.top, box.bottom);
    const Converter convert{src.mono, dst.bitmap->BitsPerPixel() == 1, src.bkColor & kColourMask,
                            dst.bkColor & kColourMask, dst.textColor & kColourMask};
    // A one-bit pixel has to stay 0 or 1 and a colour pixel has to keep its top byte clear,
    // whatever the raster operation combined.
    const uint32_t keep = convert.dstMono ? 1u : kColourMask;
    uint32_t* const bits = dst.bitmap->Bits();
    const std::size_t stride = static_cast<std::size_t>(dst.bitmap->Width());

    for (const Rect& r : rects) {
        for (int32_t y = r.top; y < r.bottom; ++y) {
            const int32_t sy = rows[static_cast<std::size_t>(y - box.top)];
            if (sy < 0) {
                continue;
            }
            uint32_t* line = bits + static_cast<std::size_t>(y) * stride;
            for (int32_t x = r.left; x < r.right; ++x) {
                const int32_t sx = cols[static_cast<std::size_t>(x - box.left)];
                if (sx < 0) {
                    continue;
                }
                line[x] = Combine<kRop>(line[x], convert(src.At(sx, sy))) & keep;
            }
        }
    }
}

// Box-filter weights along one axis: destination pixel d takes count source pixels from first
// on, with the given integer weights (areas of overlap), whose sum is total.
struct Taps {
    std::vector<int32_t> first;
    std::vector<int32_t> count;
    std::vector<std::size_t> offset;
    std::vector<uint32_t> weights;
    // Smaller than the full extent where the source rectangle leaves the bitmap, and 0 where no
    // source pixel is left; HalftonePass skips such pixels, so it does not divide by 0.
    std::vector<uint64_t> total;
};

// Destination pixel i covers [i*srcLen, (i+1)*srcLen) and source pixel j covers
// [j*dstLen, (j+1)*dstLen), both in units of 1/dstLen source pixel, divided by their gcd.
Taps BuildTaps(const Axis& a, int32_t from, int32_t to) {
    Taps t;
    const std::size_t n = static_cast<std::size_t>(to - from);
    t.first.resize(n);
    t.count.resize(n);
    t.offset.resize(n);
    t.total.resize(n);
    // Dividing by the gcd keeps the weights small: 640 to 320 works with 2 and 1 in place of 640
    // and 320. StretchPass counts on this when it decides whether 32-bit sums suffice.
    const int64_t g = std::gcd(int64_t{a.srcLen}, int64_t{a.dstLen});
    const int64_t srcUnit = a.srcLen / g;
    const int64_t dstUnit = a.dstLen / g;
    for (int32_t d = from; d < to; ++d) {
        const int64_t i = int64_t{d} - a.dst;
        const int64_t lo = i * srcUnit;
        const int64_t hi = lo + srcUnit;
        const int64_t jFirst = lo / dstUnit;
        // Rounded up, so a source pixel that is only partly covered is still included. Shrinking 3
        // to 2, destination 0 covers [0, 3): source 0 gets weight 2 and source 1 gets 1.
        // Destination 1 covers [3, 6): source 1 gets 1 and source 2 gets 2. Both totals are 3.
        const int64_t jEnd = (hi + dstUnit - 1) / dstUnit;
        const std::size_t k = static_cast<std::size_t>(d - from);
        t.offset[k] = t.weights.size();
        t.first[k] = 0;
        uint64_t total = 0;
        int32_t count = 0;
        for (int64_t j = jFirst; j < jEnd; ++j) {
            const int64_t s = a.src + j;
            // Pixels outside the source are left out of the total as well as the sum, so an edge
            // pixel averages what exists and is not darkened. What remains is still one unbroken
            // run, which is why first and count can describe it.
            if (s < 0 || s >= a.srcLimit) {
                continue;
            }
            const int64_t w = std::min(hi, (j + 1) * dstUnit) - std::max(lo, j * dstUnit);
            if (w <= 0) {
                continue;
            }
            if (count == 0) {
                t.first[k] = static_cast<int32_t>(s);
            }
            t.weights.push_back(static_cast<uint32_t>(w));
            total += static_cast<uint64_t>(w);
            ++count;
        }
        t.count[k] = count;
        t.total[k] = total;
    }
    return t;
}

// Rounded-down division of numerators below 256 * divisor, by one multiply and shift where the
// product fits 64 bits. With 2^shift >= 256 * d^2 and multiplier = ceil(2^shift / d), the error
// term stays below 1/d, so the quotient is exact.
class Divider {
  public:
    // Below 2^23 the limit stays under 2^54, which holds the product close to 2^62 at most. For
    // divisor 3 the limit is 2304, the shift 12 and the multiplier 1366; 767 * 1366 = 1047722,
    // shifted right by 12, gives 255, the same as 767 / 3.
    explicit Divider(uint64_t divisor) : m_divisor(divisor) {
        if (divisor >= 1 && divisor < (uint64_t{1} << 23)) {
            const uint64_t limit = 256 * divisor * divisor;
            while ((uint64_t{1} << m_shift) < limit) {
                ++m_shift;
            }
            m_multiplier = ((uint64_t{1} << m_shift) + divisor - 1) / divisor;
        }
    }
    uint64_t operator()(uint64_t n) const {
        // A multiplier of 0 marks a divisor outside the fast range; one computed above is rounded
        // up and so at least 1.
        return m_multiplier != 0 ? (n * m_multiplier) >> m_shift : n / m_divisor;
    }

  private:
    uint64_t m_divisor;
    uint64_t m_multiplier = 0;
    int m_shift = 0;
};

// Averages in two steps: source rows are summed per column with the vertical weights, then those
// column sums are combined with the horizontal weights. Neighbouring destination pixels thus share
// the vertical work. Acc must be wide enough for the largest sum, which StretchPass works out
// before choosing it.
template <typename Acc, Rop kRop>
void HalftonePass(const Source& src, const Target& dst, const Axis& ax, const Axis& ay,
                  const std::vector<Rect>& rects) {
    const Rect box = BoundsOf(rects);
    const Taps cols = BuildTaps(ax, box.left, box.right);
    const Taps rows = BuildTaps(ay, box.top, box.bottom);

    // The source columns each destination rectangle needs; the widest sizes the row buffer.
    std::vector<std::pair<int32_t, int32_t>> spans;
    spans.reserve(rects.size());
    std::size_t spanMax = 0;
    for (const Rect& r : rects) {
        // Starting inverted means a rectangle whose columns all miss the source ends with hi below
        // lo, which the loops below take as nothing to draw.
        int32_t lo = std::numeric_limits<int32_t>::max();
        int32_t hi = std::numeric_limits<int32_t>::min();
        for (int32_t x = r.left; x < r.right; ++x) {
            const std::size_t k = static_cast<std::size_t>(x - box.left);
            if (cols.count[k] > 0) {
                lo = std::min(lo, cols.first[k]);
                hi = std::max(hi, cols.first[k] + cols.count[k]);
            }
        }
        spans.emplace_back(lo, hi);
        if (hi > lo) {
            spanMax = std::max(spanMax, static_cast<std::size_t>(hi - lo));
        }
    }
    // Red, green and blue sums for each source column, sized for the widest rectangle and reused
    // for each row.
    std::vector<Acc> acc(3 * spanMax);
    // Every column has this total unless the source rectangle leaves the source bitmap.
    const uint64_t commonTotal = static_cast<uint64_t>(ax.srcLen / std::gcd(ax.srcLen, ax.dstLen));

    uint32_t* const bits = dst.bitmap->Bits();
    const std::size_t stride = static_cast<std::size_t>(dst.bitmap->Width());

    for (std::size_t ri = 0; ri < rects.size(); ++ri) {
        const Rect& r = rects[ri];
        const auto [spanLo, spanHi] = spans[ri];
        if (spanHi <= spanLo) {
            continue;
        }
        const std::size_t span = static_cast<std::size_t>(spanHi - spanLo);

        for (int32_t y = r.top; y < r.bottom; ++y) {
            const std::size_t ky = static_cast<std::size_t>(y - box.top);
            const int32_t rowCount = rows.count[ky];
            if (rowCount == 0) {
                continue;
            }
            // Vertical pass over the source columns this rectangle needs.
            std::fill(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(3 * span), Acc{0});
            for (int32_t m = 0; m < rowCount; ++m) {
                const Acc wy = static_cast<Acc>(rows.weights[rows.offset[ky] + m]);
                const int32_t sy = rows.first[ky] + m;
                for (std::size_t c = 0; c < span; ++c) {
                    const uint32_t p = src.At(spanLo + static_cast<int32_t>(c), sy);
                    acc[3 * c] += wy * ((p >> 16) & 0xFF);
                    acc[3 * c + 1] += wy * ((p >> 8) & 0xFF);
                    acc[3 * c + 2] += wy * (p & 0xFF);
                }
            }
            // Horizontal pass, then the rounded division by the total weight.
            uint32_t* line = bits + static_cast<std::size_t>(y) * stride;
            const uint64_t totalY = rows.total[ky];
            // Built per row because totalY shrinks where the bitmap's edge cuts off source lines.
            // The divisor is not 0, as rows without taps were skipped.
            const Divider rowDivide(commonTotal * totalY);
            for (int32_t x = r.left; x < r.right; ++x) {
                const std::size_t kx = static_cast<std::size_t>(x - box.left);
                const int32_t colCount = cols.count[kx];
                if (colCount == 0) {
                    continue;
                }
                Acc red = 0;
                Acc green = 0;
                Acc blue = 0;
                // acc starts at spanLo, the smallest first among this rectangle's usable columns,
                // so the difference cannot be negative.
                const std::size_t base = static_cast<std::size_t>(cols.first[kx] - spanLo);
                for (int32_t m = 0; m < colCount; ++m) {
                    const Acc wx = static_cast<Acc>(cols.weights[cols.offset[kx] + m]);
                    const std::size_t c = 3 * (base + static_cast<std::size_t>(m));
                    red += wx * acc[c];
                    green += wx * acc[c + 1];
                    blue += wx * acc[c + 2];
                }
                const uint64_t divisor = cols.total[kx] * totalY;
                // Adding half the divisor rounds to nearest. Reducing 2 by 2 pixels with reds 10,
                // 20, 30 and 42 to one gives divisor 4 and (102 + 2) / 4 = 26. The numerator stays
                // below 256 * divisor, as Divider requires, because 255 * divisor plus half of it
                // is less.
                const uint64_t half = divisor / 2;
                uint32_t value;
                // rowDivide was prepared for the common total. A column cut by the source's left
                // or right edge has a smaller one and needs its own division.
                if (cols.total[kx] == commonTotal) {
                    value = static_cast<uint32_t>(rowDivide(red + half)) << 16 |
                            static_cast<uint32_t>(rowDivide(green + half)) << 8 |
                            static_cast<uint32_t>(rowDivide(blue + half));
                } else {
                    value = static_cast<uint32_t>((red + half) / divisor) << 16 |
                            static_cast<uint32_t>((green + half) / divisor) << 8 |
                            static_cast<uint32_t>((blue + half) / divisor);
                }
                line[x] = Combine<kRop>(line[x], value) & kColourMask;
            }
        }
    }
}

template <Rop kRop>
void StretchPass(const Source& src, const Target& dst, const Axis& ax, const Axis& ay,
                 const std::vector<Rect>& rects, bool average) {
    if (!average) {
        NearestPass<kRop>(src, dst, ax, ay, rects);
        return;
    }
    // Weights are at most the reduced extents; the sum of one pixel is below
    // 255 * reduced srcWidth * reduced srcHeight.
    const int64_t gx = std::gcd(int64_t{ax.srcLen}, int64_t{ax.dstLen});
    const int64_t gy = std::gcd(int64_t{ay.srcLen}, int64_t{ay.dstLen});
    const uint64_t bound =
        256u * static_cast<uint64_t>(ax.srcLen / gx) * static_cast<uint64_t>(ay.srcLen / gy);
    // 1920 by 1080 drawn at 640 by 360 reduces to 3 by 3 and a bound of 2304, so 32-bit sums do.
    // 4097 by 4097 drawn at 1000 by 1000 does not reduce, and 256 * 4097 * 4097 is past 2^32, so
    // 64-bit sums are needed.
    if (bound < (uint64_t{1} << 32)) {
        HalftonePass<uint32_t, kRop>(src, dst, ax, ay, rects);
    } else {
        HalftonePass<uint64_t, kRop>(src, dst, ax, ay, rects);
    }
}

// Draws the source rectangle (top-down source coordinates) onto the device rectangle of the
// target, clipped to the given disjoint rectangles. Every destination pixel depends only on the
// source and the geometry, never on which part is being drawn.
bool Stretch(const Source& src, const Target& dst, const Rect& device, int32_t srcX, int32_t srcY,
             int32_t srcWidth, int32_t srcHeight, uint32_t rop, bool halftone,
             const std::vector<Rect>& rects) {
    Rop kind;
    // Checked before the empty list, so an unknown operation fails even when the clip hides the
    // whole rectangle.
    if (!DecodeRop(rop, kind)) {
        return false;
    }
    if (rects.empty()) {
        return true;
    }
    // The axes describe the whole device rectangle and not its clipped pieces. Measured from a
    // piece, the sampling would shift with the clip, and a partial redraw would not match its
    // surroundings.
    const Axis ax{device.left, device.Width(), srcX, srcWidth, src.width};
    const Axis ay{device.top, device.Height(), srcY, srcHeight, src.height};
    // Averaging applies between colour images; a one-bit side keeps exact sampled values.
    const bool average = halftone && !src.mono && dst.bitmap->BitsPerPixel() == 32;
    switch (kind) {
        case Rop::Copy:
            StretchPass<Rop::Copy>(src, dst, ax, ay, rects, average);
            break;
        case Rop::And:
            StretchPass<Rop::And>(src, dst, ax, ay, rects, average);
            break;
        case Rop::Paint:
            StretchPass<Rop::Paint>(src, dst, ax, ay, rects, average);
            break;
    }
    return true;
}

// ---- Bitmap file images ---------------------------------------------------------------------

// The pixels are decoded straight from the file image, so the bits must lie after the colour
// table and run no further than the image. Deeper pictures than 8 bits have no table.
constexpr platform::BmpRules kBmpDataRules{
    .acceptCoreHeader = false,
    .colours = platform::BmpColourRule::kIndexedDepths,
    .bitsEnd = platform::BmpBitsEnd::kFileEnd,
    .bitsAfterTable = true,
};

}  // namespace

// ---- CBitmap --------------------------------------------------------------------------------

bool CBitmap::CreateCompatibleBitmap(int width, int height) {
    // The check precedes any change, so a refused size leaves the old picture in place. On success
    // the pixels are reset to 0, even when the size stays the same.
    if (!ValidSize(width, height)) {
        return false;
    }
    m_pixels.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
    m_width = width;
    m_height = height;
    m_bpp = 32;
    return true;
}

bool CBitmap::CreateMonoBitmap(int width, int height) {
    if (!CreateCompatibleBitmap(width, height)) {
        return false;
    }
    m_bpp = 1;
    return true;
}

bool CBitmap::LoadFromBmpData(const uint8_t* data, std::size_t size) {
    platform::BmpHeader header;
    if (!platform::ParseBmpHeader(data, size, size, kBmpDataRules, header)) {
        return false;
    }
    const BITMAPINFOHEADER& info = header.info;
    const int64_t width = info.biWidth;
    const auto height = static_cast<int64_t>(header.rows);
    const bool bottomUp = info.biHeight > 0;
    const uint16_t bpp = info.biBitCount;
    // Has to come before the pixel buffer is allocated, because the dimensions are read from the
    // file and ValidSize is what limits width * height.
    if (info.biPlanes != 1 || info.biCompression != BI_RGB || !ValidSize(width, height)) {
        return false;
    }
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) {
        return false;
    }

    const uint8_t* table = data + header.tableOffset;
    std::vector<uint32_t> palette(header.colours);
    for (std::size_t i = 0; i < palette.size(); ++i) {
        // Entries are stored blue, green, red, reserved, so the bytes 10 20 30 FF read
        // little-endian are 0xFF302010 and the mask leaves 0x302010, with red on top.
        palette[i] = platform::GetU32(table + 4 * i) & kColourMask;
    }

    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t h = static_cast<std::size_t>(height);
    // Decoding goes into a local buffer that is moved in at the end; an index past the table
    // halfway through leaves the current picture and its size as they were.
    std::vector<uint32_t> pixels(w * h);
    for (std::size_t row = 0; row < h; ++row) {
        const uint8_t* line = data + header.bitsOffset + header.rowBytes * row;
        // Output is stored top line first. For a bottom-up file of 3 rows, file row 0 goes to
        // output row 2 and file row 2 to output row 0.
        uint32_t* out = pixels.data() + (bottomUp ? h - 1 - row : row) * w;
        for (std::size_t x = 0; x < w; ++x) {
            uint32_t index = 0;
            switch (bpp) {
                case 1:
                    // The leftmost pixel is in the highest bit: x = 10 is in byte 1, shifted right
                    // by 5.
                    index = (line[x / 8] >> (7 - x % 8)) & 1u;
                    break;
                case 4:
                    // The left pixel of a pair is in the high half: x = 4 takes the upper four
                    // bits of byte 2, x = 5 the lower four.
                    index = (line[x / 2] >> (x % 2 == 0 ? 4 : 0)) & 0xFu;
                    break;
                case 8:
                    index = line[x];
                    break;
                case 24: {
                    const uint8_t* p = line + 3 * x;
                    out[x] = (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
                    // Moves on to the next x: the pixel holds its colour itself, and the palette
                    // lookup after the switch is not for it.
                    continue;
                }
                default:
                    out[x] = platform::GetU32(line + 4 * x) & kColourMask;
                    continue;
            }
            if (index >= palette.size()) {
                return false;  // an index past the colour table
            }
            out[x] = palette[index];
        }
    }

    m_pixels = std::move(pixels);
    m_width = static_cast<int>(width);
    m_height = static_cast<int>(height);
    m_bpp = 32;
    return true;
}

void CBitmap::DeleteObject() {
    m_pixels.clear();
    // clear() alone keeps the allocation; shrink_to_fit asks for the memory back.
    m_pixels.shrink_to_fit();
    m_width = 0;
    m_height = 0;
    m_bpp = 0;
}

// ---- CDC ------------------------------------------------------------------------------------

CBitmap* CDC::SelectObject(CBitmap* bitmap) {
    CBitmap* previous = m_bitmap;
    // Only the pointer changes, so the bitmap must stay alive while selected. The origin and the
    // clip stay as they are, and the clip is cut to the new bitmap's bounds at each use.
    m_bitmap = bitmap;
    return previous;
}

ColorRef CDC::SetBkColor(ColorRef c) {
    const ColorRef previous = m_bkColor;
    m_bkColor = c & kColourMask;
    return previous;
}

ColorRef CDC::SetTextColor(ColorRef c) {
    const ColorRef previous = m_textColor;
    m_textColor = c & kColourMask;
    return previous;
}

int CDC::SetStretchBltMode(int mode) {
    // An unknown mode is reported by 0 and leaves the current one in force.
    if (mode < BLACKONWHITE || mode > HALFTONE) {
        return 0;
    }
    const int previous = m_stretchMode;
    m_stretchMode = mode;
    return previous;
}

Point CDC::SetViewportOrg(int x, int y) {
    const Point previous = m_viewportOrg;
    m_viewportOrg = Point{ClampCoordinate(x), ClampCoordinate(y)};
    return previous;
}

ColorRef CDC::GetPixel(int x, int y) const {
    if (m_bitmap == nullptr || m_bitmap->IsNull()) {
        return CLR_INVALID;
    }
    // Added in 64 bits because x near the int limit plus a positive origin would overflow. Both
    // results are range-checked before they are narrowed back to int.
    const int64_t dx = int64_t{x} + m_viewportOrg.x;
    const int64_t dy = int64_t{y} + m_viewportOrg.y;
    if (dx < 0 || dy < 0 || dx >= m_bitmap->Width() || dy >= m_bitmap->Height()) {
        return CLR_INVALID;
    }
    const uint32_t v = m_bitmap->Pixel(static_cast<int>(dx), static_cast<int>(dy));
    // A one-bit pixel reads as plain black or white; the context's text and background colours
    // play no part here, unlike in a blit.
    if (m_bitmap->BitsPerPixel() == 1) {
        return v != 0 ? RGB(255, 255, 255) : RGB(0, 0, 0);
    }
    return v & kColourMask;
}

// On a one-bit bitmap the channel sum is compared with half of 3 * 255: (128, 128, 127) sums to
// 383, doubled 766, above 765, so it fills with 1, while a sum of 382 fills with 0. The fill
// replaces pixels and uses no raster operation or stretch mode.
void CDC::FillSolidRect(const Rect& r, ColorRef c) {
    if (m_bitmap == nullptr || m_bitmap->IsNull()) {
        return;
    }
    const Rect device = DeviceRect(m_viewportOrg, r.left, r.top, r.right, r.bottom);
    const std::vector<Rect> rects = TargetRects(*m_bitmap, m_hasClip, m_clip, device);
    // A one-bit image takes whichever of black and white is nearer.
    const uint32_t value =
        m_bitmap->BitsPerPixel() == 1
            ? (2u * (uint32_t{GetRValue(c)} + GetGValue(c) + GetBValue(c)) > 3u * 255u ? 1u : 0u)
            : (c & kColourMask);
    uint32_t* const bits = m_bitmap->Bits();
    const std::size_t stride = static_cast<std::size_t>(m_bitmap->Width());
    for (const Rect& piece : rects) {
        for (int32_t y = piece.top; y < piece.bottom; ++y) {
            uint32_t* line = bits + static_cast<std::size_t>(y) * stride;
            std::fill(line + piece.left, line + piece.right, value);
        }
    }
}

bool CDC::BitBlt(int x, int y, int width, int height, const CDC* src, int srcX, int srcY,
                 uint32_t rop) {
    // An extent of 0 has to be answered here: passed on, it would also be the source extent, which
    // StretchBlt refuses. Nothing is drawn, but the operation and both bitmaps are still checked.
    if (width == 0 || height == 0) {
        Rop kind;
        return DecodeRop(rop, kind) && src != nullptr && src->m_bitmap != nullptr &&
               !src->m_bitmap->IsNull() && m_bitmap != nullptr && !m_bitmap->IsNull();
    }
    return StretchBlt(x, y, width, height, src, srcX, srcY, width, height, rop);
}

bool CDC::StretchBlt(int x, int y, int width, int height, const CDC* src, int srcX, int srcY,
                     int srcWidth, int srcHeight, uint32_t rop) {
    if (m_bitmap == nullptr || m_bitmap->IsNull() || src == nullptr || src->m_bitmap == nullptr ||
        src->m_bitmap->IsNull()) {
        return false;
    }
    // Negative extents fail and do not mirror the picture.
    if (width < 0 || height < 0 || srcWidth <= 0 || srcHeight <= 0) {
        return false;
    }
    if (width == 0 || height == 0) {
        return true;
    }
    const Rect device = DeviceRect(m_viewportOrg, x, y, int64_t{x} + width, int64_t{y} + height);
    const std::vector<Rect> rects = TargetRects(*m_bitmap, m_hasClip, m_clip, device);

    const CBitmap& sb = *src->m_bitmap;
    Source source;
    source.width = sb.Width();
    source.height = sb.Height();
    source.mono = sb.BitsPerPixel() == 1;
    source.bkColor = src->m_bkColor;
    source.rowStride = static_cast<std::ptrdiff_t>(sb.Width()) * 4;
    // Reading and writing the same bitmap: read from a snapshot so that no destination pixel
    // is read back as a source.
    std::vector<uint32_t> snapshot;
    // Compares bitmaps and not contexts, so two contexts with the same bitmap selected are caught
    // as well. With no piece to draw, the copy would be wasted.
    if (&sb == m_bitmap && !rects.empty()) {
        snapshot.assign(sb.Bits(), sb.Bits() + static_cast<std::size_t>(sb.Width()) * sb.Height());
        source.top = reinterpret_cast<const unsigned char*>(snapshot.data());
    } else {
        source.top = reinterpret_cast<const unsigned char*>(sb.Bits());
    }
    // Source coordinates go through the source context's own origin, while its clip region has no
    // effect on what is read.
    const int32_t sx = ClampCoordinate(int64_t{srcX} + src->m_viewportOrg.x);
    const int32_t sy = ClampCoordinate(int64_t{srcY} + src->m_viewportOrg.y);
    // At equal sizes each pixel would average exactly one source pixel, so sampling gives the same
    // picture with less work.
    const bool halftone = m_stretchMode == HALFTONE && (width != srcWidth || height != srcHeight);
    return Stretch(source, Target{m_bitmap, m_bkColor, m_textColor}, device, sx, sy, srcWidth,
                   srcHeight, rop, halftone, rects);
}

int CDC::StretchDIBits(int x, int y, int width, int height, int srcX, int srcY, int srcWidth,
                       int srcHeight, const void* bits, const BITMAPINFOHEADER& info,
                       uint32_t /*usage*/, uint32_t rop) {
    if (m_bitmap == nullptr || m_bitmap->IsNull() || bits == nullptr) {
        return 0;
    }
    // INT32_MIN is refused because its negation below does not fit 32 bits. With 32-bit pixels a
    // row is width * 4 bytes, already a multiple of four, so the stride needs no padding.
    if (info.biSize < platform::kBmpInfoHeaderBytes || info.biBitCount != 32 ||
        info.biCompression != BI_RGB || info.biHeight == std::numeric_limits<int32_t>::min()) {
        return 0;
    }
    const bool bottomUp = info.biHeight > 0;
    const int32_t dibHeight = bottomUp ? info.biHeight : -info.biHeight;
    if (!ValidSize(info.biWidth, dibHeight)) {
        return 0;
    }
    if (width <= 0 || height <= 0 || srcWidth <= 0 || srcHeight <= 0) {
        return 0;
    }
    Rop kind;
    if (!DecodeRop(rop, kind)) {
        return 0;
    }
    const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(info.biWidth) * 4;
    Source source;
    source.width = info.biWidth;
    source.height = dibHeight;
    const auto* raw = static_cast<const unsigned char*>(bits);
    // For a bottom-up image 10 pixels wide and 3 high the stride is 40: top points at byte 80, the
    // last stored line, and rowStride is -40, so moving down the picture goes back through memory.
    if (bottomUp) {
        source.top = raw + static_cast<std::ptrdiff_t>(dibHeight - 1) * stride;
        source.rowStride = -stride;
    } else {
        source.top = raw;
        source.rowStride = stride;
    }
    // A bottom-up image counts its source rows from the bottom line.
    const int64_t topRow = bottomUp ? int64_t{dibHeight} - srcY - srcHeight : int64_t{srcY};
    const Rect device = DeviceRect(m_viewportOrg, x, y, int64_t{x} + width, int64_t{y} + height);
    const std::vector<Rect> rects = TargetRects(*m_bitmap, m_hasClip, m_clip, device);
    const bool halftone = m_stretchMode == HALFTONE && (width != srcWidth || height != srcHeight);
    if (!Stretch(source, Target{m_bitmap, m_bkColor, m_textColor}, device, srcX,
                 ClampCoordinate(topRow), srcWidth, srcHeight, rop, halftone, rects)) {
        return 0;
    }
    // The full source height, even if clipping hid part or all of it; DrawDibDraw reads 0 as
    // failure.
    return srcHeight;
}

int CDC::SelectClipRgn(const CRgn* rgn) {
    if (rgn == nullptr) {
        m_hasClip = false;
        m_clip.SetEmpty();
    } else {
        // Copied, so the caller may change or destroy its region afterwards. The shift that
        // follows is made once, with the origin of this moment.
        m_clip.CombineRgn(*rgn, *rgn, RGN_COPY);
        m_clip.Offset(m_viewportOrg.x, m_viewportOrg.y);
        m_hasClip = true;
    }
    // The type describes the visible part: with a bitmap selected, a region lying wholly outside
    // it reports NULLREGION.
    return RegionType(EffectiveClip(m_bitmap, m_hasClip, m_clip));
}

int CDC::ExcludeClipRect(int left, int top, int right, int bottom) {
    if (!m_hasClip) {
        // A region must exist before something can be cut out of it. A rectangle of 2^29 in each
        // direction takes that part and still covers a larger bitmap selected later, since sides
        // stop at 2^15.
        m_clip.CreateRectRgn(-kUnbounded, -kUnbounded, kUnbounded, kUnbounded);
        m_hasClip = true;
    }
    const Rect r = DeviceRect(m_viewportOrg, left, top, right, bottom);
    // An empty rectangle removes nothing, but the clip set up above stays in force.
    if (!r.IsEmpty()) {
        m_clip.SubtractRect(r);
    }
    return RegionType(EffectiveClip(m_bitmap, m_hasClip, m_clip));
}

int CDC::IntersectClipRect(int left, int top, int right, int bottom) {
    if (!m_hasClip) {
        m_clip.CreateRectRgn(-kUnbounded, -kUnbounded, kUnbounded, kUnbounded);
        m_hasClip = true;
    }
    m_clip.IntersectRect(DeviceRect(m_viewportOrg, left, top, right, bottom));
    return RegionType(EffectiveClip(m_bitmap, m_hasClip, m_clip));
}

int CDC::GetClipBox(Rect& out) const {
    const CRgn effective = EffectiveClip(m_bitmap, m_hasClip, m_clip);
    out = effective.Bounds();
    if (!effective.IsEmpty()) {
        // Without a bitmap the clip is not bounded by one, so the shift may leave 32 bits.
        const auto logical = [](int32_t v, int32_t origin) {
            return static_cast<int32_t>(
                std::clamp<int64_t>(int64_t{v} - origin, INT32_MIN, INT32_MAX));
        };
        // Subtracting the origin leads back to logical coordinates: with the origin at x = 10 and
        // no clip, a bitmap 100 wide gives -10 to 90.
        out = Rect{logical(out.left, m_viewportOrg.x), logical(out.top, m_viewportOrg.y),
                   logical(out.right, m_viewportOrg.x), logical(out.bottom, m_viewportOrg.y)};
    }
    return RegionType(effective);
}
