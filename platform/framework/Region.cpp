// Regions as y-x banded rectangle lists.
//
// Canonical form, kept by every operation: rectangles sorted by top, then left; the rectangles
// of one band share top and bottom; spans within a band neither touch nor overlap; two bands
// that touch vertically never carry the same spans (they are merged). The form is unique for a
// pixel set, so a region over a big window with a few holes stays a handful of rectangles.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/framework/Gdi.h"

namespace {

enum class Op { And, Or, Diff };

bool Apply(Op op, bool inA, bool inB) {
    switch (op) {
        case Op::And:
            return inA && inB;
        case Op::Or:
            return inA || inB;
        case Op::Diff:
            return inA && !inB;
    }
    return false;
}

// [begin, end) of the band that starts at index begin.
std::size_t BandEnd(const std::vector<Rect>& rects, std::size_t begin) {
    std::size_t end = begin;
    while (end < rects.size() && rects[end].top == rects[begin].top) {
        ++end;
    }
    return end;
}

struct BandCursor {
    const std::vector<Rect>& rects;
    std::size_t begin = 0;
    std::size_t end = 0;

    explicit BandCursor(const std::vector<Rect>& r) : rects(r), end(BandEnd(r, 0)) {}

    // Moves to the band covering y, if any; y only grows between calls.
    void Seek(int32_t y) {
        while (begin < rects.size() && rects[begin].bottom <= y) {
            begin = end;
            end = BandEnd(rects, begin);
        }
    }
    bool Covers(int32_t y) const { return begin < rects.size() && rects[begin].top <= y; }
};

// Appends the spans of op over one band [top, bottom) and merges it into the band above when
// both have the same spans.
void EmitBand(std::vector<Rect>& out, std::size_t& prevBandBegin, const std::vector<Rect>& a,
              std::size_t aBegin, std::size_t aEnd, const std::vector<Rect>& b, std::size_t bBegin,
              std::size_t bEnd, Op op, int32_t top, int32_t bottom) {
    std::vector<int32_t> xs;
    xs.reserve(2 * ((aEnd - aBegin) + (bEnd - bBegin)));
    for (std::size_t i = aBegin; i < aEnd; ++i) {
        xs.push_back(a[i].left);
        xs.push_back(a[i].right);
    }
    for (std::size_t i = bBegin; i < bEnd; ++i) {
        xs.push_back(b[i].left);
        xs.push_back(b[i].right);
    }
    std::sort(xs.begin(), xs.end());
    xs.erase(std::unique(xs.begin(), xs.end()), xs.end());

    const std::size_t bandBegin = out.size();
    std::size_t ia = aBegin;
    std::size_t ib = bBegin;
    for (std::size_t k = 0; k + 1 < xs.size(); ++k) {
        const int32_t x0 = xs[k];
        const int32_t x1 = xs[k + 1];
        while (ia < aEnd && a[ia].right <= x0) {
            ++ia;
        }
        while (ib < bEnd && b[ib].right <= x0) {
            ++ib;
        }
        const bool inA = ia < aEnd && a[ia].left <= x0;
        const bool inB = ib < bEnd && b[ib].left <= x0;
        if (!Apply(op, inA, inB)) {
            continue;
        }
        if (out.size() > bandBegin && out.back().right == x0) {
            out.back().right = x1;
        } else {
            out.push_back(Rect{x0, top, x1, bottom});
        }
    }
    if (out.size() == bandBegin) {
        return;
    }

    const std::size_t prevCount = bandBegin - prevBandBegin;
    const std::size_t count = out.size() - bandBegin;
    bool same = prevBandBegin < bandBegin && prevCount == count && out[prevBandBegin].bottom == top;
    for (std::size_t i = 0; same && i < count; ++i) {
        same = out[prevBandBegin + i].left == out[bandBegin + i].left &&
               out[prevBandBegin + i].right == out[bandBegin + i].right;
    }
    if (same) {
        for (std::size_t i = 0; i < count; ++i) {
            out[prevBandBegin + i].bottom = bottom;
        }
        out.resize(bandBegin);
    } else {
        prevBandBegin = bandBegin;
    }
}

std::vector<Rect> RectList(const Rect& r) {
    if (r.IsEmpty()) {
        return {};
    }
    return {r};
}

bool Covers(const Rect& outer, const Rect& inner) {
    return outer.Intersect(inner) == inner;
}

// Regions of at most one rectangle each, which invalidation and painting mostly meet: the
// result where it is one rectangle or none, without the band sweep and its allocations.
bool CombineSimple(const std::vector<Rect>& a, const std::vector<Rect>& b, Op op,
                   std::vector<Rect>& out) {
    if (a.size() > 1 || b.size() > 1) {
        return false;
    }
    if (a.empty() || b.empty()) {
        out = op == Op::And ? std::vector<Rect>{} : (a.empty() && op == Op::Or ? b : a);
        return true;
    }
    const Rect& ra = a.front();
    const Rect& rb = b.front();
    switch (op) {
        case Op::And:
            out = RectList(ra.Intersect(rb));
            return true;
        case Op::Or:
            if (Covers(ra, rb) || Covers(rb, ra)) {
                out.assign(1, Covers(ra, rb) ? ra : rb);
                return true;
            }
            return false;
        case Op::Diff:
            if (ra.Intersect(rb).IsEmpty() || Covers(rb, ra)) {
                out = Covers(rb, ra) ? std::vector<Rect>{} : a;
                return true;
            }
            return false;
    }
    return false;
}

std::vector<Rect> Combine(const std::vector<Rect>& a, const std::vector<Rect>& b, Op op) {
    if (std::vector<Rect> simple; CombineSimple(a, b, op, simple)) {
        return simple;
    }
    std::vector<int32_t> ys;
    ys.reserve(2 * (a.size() + b.size()));
    for (const Rect& r : a) {
        ys.push_back(r.top);
        ys.push_back(r.bottom);
    }
    for (const Rect& r : b) {
        ys.push_back(r.top);
        ys.push_back(r.bottom);
    }
    std::sort(ys.begin(), ys.end());
    ys.erase(std::unique(ys.begin(), ys.end()), ys.end());

    std::vector<Rect> out;
    std::size_t prevBandBegin = 0;
    BandCursor ca(a);
    BandCursor cb(b);
    for (std::size_t k = 0; k + 1 < ys.size(); ++k) {
        const int32_t y0 = ys[k];
        ca.Seek(y0);
        cb.Seek(y0);
        const bool inA = ca.Covers(y0);
        const bool inB = cb.Covers(y0);
        if (!inA && !inB) {
            continue;
        }
        EmitBand(out, prevBandBegin, a, ca.begin, inA ? ca.end : ca.begin, b, cb.begin,
                 inB ? cb.end : cb.begin, op, y0, ys[k + 1]);
    }
    return out;
}

Rect Normalized(int left, int top, int right, int bottom) {
    return Rect{std::min(left, right), std::min(top, bottom), std::max(left, right),
                std::max(top, bottom)};
}

int RegionType(const std::vector<Rect>& rects) {
    if (rects.empty()) {
        return NULLREGION;
    }
    return rects.size() == 1 ? SIMPLEREGION : COMPLEXREGION;
}

}  // namespace

bool CRgn::CreateRectRgn(int left, int top, int right, int bottom) {
    m_rects = RectList(Normalized(left, top, right, bottom));
    return true;
}

// Each row keeps the pixels whose centres lie inside the rounded outline. Corner rows are worked
// out from the distance to the nearer of the top and bottom edges and applied to both sides, so
// the set is exactly symmetric both ways.
bool CRgn::CreateRoundRectRgn(int left, int top, int right, int bottom, int ellipseWidth,
                              int ellipseHeight) {
    const Rect box = Normalized(left, top, right, bottom);
    m_rects.clear();
    if (box.IsEmpty()) {
        return true;
    }
    const int64_t width = int64_t{box.right} - box.left;
    const int64_t height = int64_t{box.bottom} - box.top;
    const double radiusX = static_cast<double>(std::clamp<int64_t>(ellipseWidth, 0, width)) / 2.0;
    const double radiusY = static_cast<double>(std::clamp<int64_t>(ellipseHeight, 0, height)) / 2.0;

    auto inset = [&](int64_t row) -> int32_t {
        const int64_t fromEdge = std::min(row, height - 1 - row);
        const double dy = radiusY - (static_cast<double>(fromEdge) + 0.5);
        if (radiusX <= 0.0 || dy <= 0.0) {
            return 0;
        }
        const double t = dy / radiusY;
        const double dx = radiusX * std::sqrt(std::max(0.0, 1.0 - t * t));
        const double d = std::ceil(radiusX - dx - 0.5);
        return d > 0.0 ? static_cast<int32_t>(d) : 0;
    };

    for (int64_t row = 0; row < height; ++row) {
        const int32_t d = inset(row);
        const int32_t y = static_cast<int32_t>(box.top + row);
        const Rect span{box.left + d, y, box.right - d, y + 1};
        if (span.IsEmpty()) {
            continue;
        }
        if (!m_rects.empty() && m_rects.back().bottom == y && m_rects.back().left == span.left &&
            m_rects.back().right == span.right) {
            m_rects.back().bottom = y + 1;
        } else {
            m_rects.push_back(span);
        }
    }
    return true;
}

int CRgn::CombineRgn(const CRgn& a, const CRgn& b, int mode) {
    std::vector<Rect> result;
    switch (mode) {
        case RGN_AND:
            result = Combine(a.m_rects, b.m_rects, Op::And);
            break;
        case RGN_OR:
            result = Combine(a.m_rects, b.m_rects, Op::Or);
            break;
        case RGN_DIFF:
            result = Combine(a.m_rects, b.m_rects, Op::Diff);
            break;
        case RGN_COPY:
            result = a.m_rects;
            break;
        default:
            return RGN_ERROR;
    }
    m_rects = std::move(result);
    return RegionType(m_rects);
}

void CRgn::UnionRect(const Rect& r) {
    m_rects = Combine(m_rects, RectList(r), Op::Or);
}

void CRgn::SubtractRect(const Rect& r) {
    m_rects = Combine(m_rects, RectList(r), Op::Diff);
}

void CRgn::IntersectRect(const Rect& r) {
    m_rects = Combine(m_rects, RectList(r), Op::And);
}

// Coordinates that would leave the 32-bit range stop at its ends; the pixels pushed beyond it
// are lost, and the rest is put back into canonical form.
void CRgn::Offset(int dx, int dy) {
    bool clamped = false;
    const auto moved = [&clamped](int32_t v, int d) {
        const int64_t to = int64_t{v} + d;
        const int64_t kept = std::clamp<int64_t>(to, INT32_MIN, INT32_MAX);
        clamped = clamped || kept != to;
        return static_cast<int32_t>(kept);
    };
    for (Rect& r : m_rects) {
        r = Rect{moved(r.left, dx), moved(r.top, dy), moved(r.right, dx), moved(r.bottom, dy)};
    }
    if (clamped) {
        const std::vector<Rect> rects = std::move(m_rects);
        m_rects.clear();
        for (const Rect& r : rects) {
            UnionRect(r);
        }
    }
}

bool CRgn::Contains(int x, int y) const {
    for (const Rect& r : m_rects) {
        if (r.top > y) {
            return false;
        }
        if (r.Contains(x, y)) {
            return true;
        }
    }
    return false;
}

Rect CRgn::Bounds() const {
    if (m_rects.empty()) {
        return Rect{};
    }
    Rect b = m_rects.front();
    for (const Rect& r : m_rects) {
        b.left = std::min(b.left, r.left);
        b.right = std::max(b.right, r.right);
    }
    b.bottom = m_rects.back().bottom;
    return b;
}
