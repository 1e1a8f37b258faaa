#include "platform/Raster.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "platform/TargetClones.h"

namespace platform::raster {
namespace {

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

    uint32_t operator()(uint32_t s) const {
        if (dstMono) {
            return srcMono ? (s != 0 ? 1u : 0u) : ((s & kColourMask) == srcBk ? 1u : 0u);
        }
        return srcMono ? (s != 0 ? dstBk : dstText) : (s & kColourMask);
    }
};

// Maps destination pixel i (0 .. dstLen-1 along one axis) to the source pixel under its centre.
int64_t NearestIndex(int64_t i, int64_t dstLen, int64_t srcLen) {
    return ((2 * i + 1) * srcLen) / (2 * dstLen);
}

struct Axis {
    int32_t dst = 0;     // destination start, device coordinates
    int32_t dstLen = 0;  // destination extent (> 0)
    int32_t src = 0;     // source start
    int32_t srcLen = 0;  // source extent (> 0)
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
            const auto stride = static_cast<std::ptrdiff_t>(dst.bitmap->Width());
            const int64_t shiftX = int64_t{ax.src} - ax.dst;
            const int64_t shiftY = int64_t{ay.src} - ay.dst;
            for (const Rect& r : rects) {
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
    const int64_t g = std::gcd(int64_t{a.srcLen}, int64_t{a.dstLen});
    const int64_t srcUnit = a.srcLen / g;
    const int64_t dstUnit = a.dstLen / g;
    for (int32_t d = from; d < to; ++d) {
        const int64_t i = int64_t{d} - a.dst;
        const int64_t lo = i * srcUnit;
        const int64_t hi = lo + srcUnit;
        const int64_t jFirst = lo / dstUnit;
        const int64_t jEnd = (hi + dstUnit - 1) / dstUnit;
        const std::size_t k = static_cast<std::size_t>(d - from);
        t.offset[k] = t.weights.size();
        t.first[k] = 0;
        uint64_t total = 0;
        int32_t count = 0;
        for (int64_t j = jFirst; j < jEnd; ++j) {
            const int64_t s = a.src + j;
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
        return m_multiplier != 0 ? (n * m_multiplier) >> m_shift : n / m_divisor;
    }

  private:
    uint64_t m_divisor;
    uint64_t m_multiplier = 0;
    int m_shift = 0;
};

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
    // The sums of one destination row, by channel: red, then green, then blue, spanMax each.
    std::vector<Acc> acc(3 * spanMax);
    Acc* const accRed = acc.data();
    Acc* const accGreen = accRed + spanMax;
    Acc* const accBlue = accGreen + spanMax;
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
            // Vertical pass over the source columns this rectangle needs, one source row at a
            // time into separate sums per channel: a loop the compiler vectorises.
            std::fill_n(accRed, span, Acc{0});
            std::fill_n(accGreen, span, Acc{0});
            std::fill_n(accBlue, span, Acc{0});
            for (int32_t m = 0; m < rowCount; ++m) {
                const Acc wy = static_cast<Acc>(rows.weights[rows.offset[ky] + m]);
                const unsigned char* const row = src.RowAt(spanLo, rows.first[ky] + m);
                for (std::size_t c = 0; c < span; ++c) {
                    uint32_t p;
                    std::memcpy(&p, row + 4 * c, sizeof p);
                    accRed[c] += wy * ((p >> 16) & 0xFF);
                    accGreen[c] += wy * ((p >> 8) & 0xFF);
                    accBlue[c] += wy * (p & 0xFF);
                }
            }
            // Horizontal pass, then the rounded division by the total weight.
            uint32_t* line = bits + static_cast<std::size_t>(y) * stride;
            const uint64_t totalY = rows.total[ky];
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
                const std::size_t base = static_cast<std::size_t>(cols.first[kx] - spanLo);
                for (int32_t m = 0; m < colCount; ++m) {
                    const Acc wx = static_cast<Acc>(cols.weights[cols.offset[kx] + m]);
                    const std::size_t c = base + static_cast<std::size_t>(m);
                    red += wx * accRed[c];
                    green += wx * accGreen[c];
                    blue += wx * accBlue[c];
                }
                const uint64_t divisor = cols.total[kx] * totalY;
                const uint64_t half = divisor / 2;
                uint32_t value;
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
    if (bound < (uint64_t{1} << 32)) {
        HalftonePass<uint32_t, kRop>(src, dst, ax, ay, rects);
    } else {
        HalftonePass<uint64_t, kRop>(src, dst, ax, ay, rects);
    }
}

}  // namespace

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

bool Stretch(const Source& src, const Target& dst, const Rect& device, int32_t srcX, int32_t srcY,
             int32_t srcWidth, int32_t srcHeight, uint32_t rop, bool halftone,
             const std::vector<Rect>& rects) {
    Rop kind;
    if (!DecodeRop(rop, kind)) {
        return false;
    }
    if (rects.empty()) {
        return true;
    }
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

}  // namespace platform::raster
