/*
 * Describes each key as a signed distance, negative inside, and samples those distances into a map
 * of key indices. Distances to circles, lines and boxes are combined by taking the maximum, which
 * intersects shapes, and by negation, which turns a shape inside out. Cluster holds the pieces
 * that the navigation keys share, and KeyDistance picks the combination for one key. BuildHitMap
 * evaluates KeyDistance at pixel centres without smoothing, while a caller that draws can pass a
 * smoothing width and get the same shapes with softened corners.
 */
#include "Geometry.h"

#include <algorithm>
#include <cmath>

namespace assetgen {

// Legend colours and region boxes are fixed by the program's key table.
const std::array<KeyInfo, kKeyCount> kKeys{{
    {{0x04, 0x02, 0x04}, {0, 0, 0, 0}},
    {{0xFC, 0xFE, 0xFC}, {30, 71, 301, 334}},
    {{0xC4, 0xC2, 0xC4}, {74, 111, 301, 334}},
    {{0xFC, 0x02, 0x04}, {114, 151, 301, 334}},
    {{0xFC, 0xFE, 0x04}, {153, 194, 301, 334}},
    {{0x04, 0xFE, 0x04}, {31, 111, 336, 389}},
    {{0x04, 0x02, 0xFC}, {112, 193, 336, 389}},
    {{0xFC, 0x02, 0xFC}, {31, 96, 391, 438}},
    {{0x04, 0xFE, 0xFC}, {64, 161, 349, 389}},
    {{0x84, 0x02, 0x84}, {84, 140, 387, 443}},
    {{0x04, 0x82, 0x84}, {64, 162, 441, 479}},
    {{0x04, 0x02, 0x84}, {129, 193, 391, 438}},
    {{0x04, 0x82, 0x04}, {32, 86, 441, 501}},
    {{0x84, 0x82, 0x04}, {73, 152, 475, 512}},
    {{0x84, 0x02, 0x04}, {139, 192, 441, 501}},
    {{0x84, 0x82, 0x84}, {202, 224, 1, 22}},
}};

namespace {

struct Point {
    double x;
    double y;
};

// The navigation cluster: a ring around the OK disc, cut by three horizontal lines into the
// upper keys (1, up, 3), the side keys (left, right) and the lower keys (7, down, 9, 0).
constexpr Point kRingCentre{112.5, 414.5};
// The half pixel settles which rows count: the centre of row 349 lies 65 above the ring's centre
// and is inside, that of row 348 lies 66 above and is outside.
constexpr double kRingRadius = 65.5;
constexpr Point kOkCentre{112.5, 415.5};
constexpr double kOkRadius = 28.6;
constexpr double kUpperBandEnd = 390.0;
// The bands leave gaps. Row 390 is sampled at 390.5, past the upper band but before this one, and
// rows 439 and 440 fall between the side and lower bands. Pixels there stay background unless the
// OK disc covers them.
constexpr double kSideBandStart = 391.0;
constexpr double kSideBandEnd = 439.0;
constexpr double kLowerBandStart = 441.0;
constexpr double kMidLine = 112.5;
// Keys 1 and 3 meet above the ring one pixel left of the cluster's centre line.
constexpr double kUpperSplit = 112.0;

// Sides of the up and down segments: lines from beside the OK disc out to the ring.
constexpr Point kUpLeftInner{87.0, 387.5};
constexpr Point kUpLeftOuter{63.5, 370.5};
constexpr Point kUpRightInner{138.0, 387.5};
constexpr Point kUpRightOuter{163.5, 371.2};
constexpr Point kDownLeftInner{87.0, 441.5};
constexpr Point kDownLeftOuter{63.5, 458.5};
constexpr Point kDownRightInner{139.0, 441.5};
constexpr Point kDownRightOuter{165.5, 457.5};
// Sides of key 0, between it and keys 7 and 9 below the ring.
constexpr Point kZeroLeftTop{84.0, 475.5};
constexpr Point kZeroLeftBottom{72.0, 506.0};
constexpr Point kZeroRightTop{140.0, 475.5};
constexpr Point kZeroRightBottom{153.0, 506.0};

// Soft keys are rounded at all four corners, keys 1, 3, 7 and 9 only at the corner facing away
// from the ring, and key 0 at its two bottom corners.
constexpr double kSoftKeyRadius = 9.0;
constexpr double kCornerRadius = 12.0;
constexpr double kZeroRadius = 10.0;
constexpr Point kCloseCentre{213.5, 12.0};
constexpr double kCloseRadius = 11.3;

double SmoothMax(double a, double b, double k) {
    if (k <= 0.0) {
        return std::max(a, b);
    }
    // h falls from 1 where a equals b to 0 where they differ by k or more, so the result is the
    // plain maximum away from corners. With k = 4 and a = b = 0 the result is 1, which moves the
    // outline inward at the corner. It is never below the maximum, so smoothing an intersection
    // can only shrink it.
    const double h = std::max(k - std::abs(a - b), 0.0) / k;
    return std::max(a, b) + h * h * k * 0.25;
}

double Circle(Point p, Point c, double r) {
    return std::hypot(p.x - c.x, p.y - c.y) - r;
}

// Distance to the line through a and b, negative on the side where inside lies.
double HalfPlane(Point p, Point a, Point b, Point inside) {
    // The normal is the direction from a to b turned by a right angle, so a and b must differ or
    // the length is zero. Its sign is then set by the reference point, which lets callers give the
    // two points in either order.
    double nx = -(b.y - a.y);
    double ny = b.x - a.x;
    const double len = std::hypot(nx, ny);
    nx /= len;
    ny /= len;
    if ((inside.x - a.x) * nx + (inside.y - a.y) * ny > 0.0) {
        nx = -nx;
        ny = -ny;
    }
    return (p.x - a.x) * nx + (p.y - a.y) * ny;
}

// Box over the pixels x0..x1, y0..y1 (inclusive), with the given corner radii
// (top left, top right, bottom right, bottom left).
double Box(Point p, const PixelBox& b, std::array<double, 4> radii) {
    // The + 1 turns inclusive pixel indices into continuous edges: columns 30..71 cover 30 to 72,
    // giving centre 51 and half width 21.
    const double cx = (b.x0 + b.x1 + 1) * 0.5;
    const double cy = (b.y0 + b.y1 + 1) * 0.5;
    const double hx = (b.x1 + 1 - b.x0) * 0.5;
    const double hy = (b.y1 + 1 - b.y0) * 0.5;
    const double qx0 = p.x - cx;
    const double qy0 = p.y - cy;
    double r = 0.0;
    // The quadrant that p lies in selects the one corner radius that applies. For the first soft
    // key, with radius 9, the corner pixel centre (30.5, 301.5) gives qx = qy = 8.5 and a distance
    // of about 3, so that pixel is outside.
    if (qx0 < 0.0) {
        r = qy0 < 0.0 ? radii[0] : radii[3];
    } else {
        r = qy0 < 0.0 ? radii[1] : radii[2];
    }
    const double qx = std::abs(qx0) - hx + r;
    const double qy = std::abs(qy0) - hy + r;
    const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
    return outside + std::min(std::max(qx, qy), 0.0) - r;
}

// Bitmap y grows downward, so being below a line means having the larger y.
double Below(Point p, double y) {
    return y - p.y;
}
double Above(Point p, double y) {
    return p.y - y;
}
double LeftOf(Point p, double x) {
    return p.x - x;
}
double RightOf(Point p, double x) {
    return x - p.x;
}

struct Cluster {
    Point p;
    double k;

    double Max(double a, double b) const { return SmoothMax(a, b, k); }
    double Max(double a, double b, double c) const { return Max(Max(a, b), c); }
    // Smoothed maxima are taken pairwise and are not associative, so with k > 0 reordering the
    // arguments slightly changes the drawn corners. With k = 0 the order is irrelevant.
    double Max(double a, double b, double c, double d) const { return Max(Max(a, b, c), d); }
    double OutsideOk() const { return -Circle(p, kOkCentre, kOkRadius); }
    double InRing() const { return Circle(p, kRingCentre, kRingRadius); }
    double UpperBand() const { return Above(p, kUpperBandEnd); }
    double SideBand() const { return Max(Below(p, kSideBandStart), Above(p, kSideBandEnd)); }
    double LowerBand() const { return Below(p, kLowerBandStart); }

    double Ok() const { return Circle(p, kOkCentre, kOkRadius); }

    double UpShape() const {
        const Point inside{kMidLine, 360.0};
        const double sides = Max(HalfPlane(p, kUpLeftInner, kUpLeftOuter, inside),
                                 HalfPlane(p, kUpRightInner, kUpRightOuter, inside));
        return Max(InRing(), UpperBand(), sides, OutsideOk());
    }

    double DownShape() const {
        const Point inside{kMidLine, 470.0};
        const double sides = Max(HalfPlane(p, kDownLeftInner, kDownLeftOuter, inside),
                                 HalfPlane(p, kDownRightInner, kDownRightOuter, inside));
        return Max(InRing(), LowerBand(), sides, OutsideOk());
    }

    double ZeroShape() const {
        const Point mid{kMidLine, 500.0};
        const double sides = Max(HalfPlane(p, kZeroLeftTop, kZeroLeftBottom, mid),
                                 HalfPlane(p, kZeroRightTop, kZeroRightBottom, mid));
        // The negated ring keeps only what lies outside it, so this key starts where the down
        // key's outer arc ends.
        return Max(-InRing(), LowerBand(), sides);
    }

    double Side(bool left) const {
        const double half = left ? LeftOf(p, kMidLine) : RightOf(p, kMidLine);
        return Max(SideBand(), half, OutsideOk());
    }

    double Upper(bool left) const {
        const double half = left ? LeftOf(p, kUpperSplit) : RightOf(p, kUpperSplit);
        // There is no ring constraint here: the key takes its whole half of the upper band, inside
        // and outside the ring, less the up segment and the OK disc. Changing UpShape therefore
        // reshapes keys 1 and 3 too.
        return Max(UpperBand(), half, -UpShape(), OutsideOk());
    }

    double Lower(bool left) const {
        const double half = left ? LeftOf(p, kMidLine) : RightOf(p, kMidLine);
        return Max(Max(LowerBand(), half, -DownShape(), OutsideOk()), -ZeroShape());
    }
};

}  // namespace

// Each region is also bounded by its box from the key table. The shapes reach a little past
// the box, so the box alone decides the extremes and every edge of it is touched.
double KeyDistance(int key, double x, double y, double smoothPx) {
    const Point p{x, y};
    const Cluster c{p, smoothPx};
    // The table is indexed before the switch and without a range check, so key must be within
    // 0..15, and the table's order must follow KeyIndex.
    const PixelBox& box = kKeys[key].box;
    constexpr double r = kSoftKeyRadius;
    constexpr double q = kCornerRadius;
    switch (key) {
        case kSoftKey1:
        case kSoftKey2:
        case kSoftKey3:
        case kSoftKey4:
            // Smoothing has no effect on the soft keys, the OK disc or the close key, as each is a
            // single shape with no constraints to blend.
            return Box(p, box, {r, r, r, r});
        case kKey1:
            return c.Max(c.Upper(true), Box(p, box, {q, 0, 0, 0}));
        case kKey3:
            return c.Max(c.Upper(false), Box(p, box, {0, q, 0, 0}));
        case kKeyLeft:
            return c.Max(c.Side(true), Box(p, box, {0, 0, 0, 0}));
        case kKeyUp:
            return c.Max(c.UpShape(), Box(p, box, {0, 0, 0, 0}));
        case kKeyOk:
            return c.Ok();
        case kKeyDown:
            return c.Max(c.DownShape(), Box(p, box, {0, 0, 0, 0}));
        case kKeyRight:
            return c.Max(c.Side(false), Box(p, box, {0, 0, 0, 0}));
        case kKey7:
            return c.Max(c.Lower(true), Box(p, box, {0, 0, 0, q}));
        case kKey0:
            return c.Max(c.ZeroShape(), Box(p, box, {0, 0, kZeroRadius, kZeroRadius}));
        case kKey9:
            return c.Max(c.Lower(false), Box(p, box, {0, 0, q, 0}));
        case kKeyClose:
            return Circle(p, kCloseCentre, kCloseRadius);
        default:
            // Index 0 ends up here, far outside everything, so the background never claims a
            // pixel.
            return 1e9;
    }
}

std::vector<uint8_t> BuildHitMap() {
    std::vector<uint8_t> map(static_cast<size_t>(kSkinWidth) * kSkinHeight, 0);
    // The first 16 pixels of row 0 hold the indices 0..15 in order as the legend. The scan below
    // starts at row 1 so as not to overwrite them.
    for (int i = 0; i < kKeyCount; ++i) {
        map[i] = static_cast<uint8_t>(i);
    }
    for (int y = 1; y < kSkinHeight; ++y) {
        for (int x = 0; x < kSkinWidth; ++x) {
            for (int k = 1; k < kKeyCount; ++k) {
                // A distance of exactly 0 counts as inside, so a pixel centre on a shared border
                // can match two keys, and the break gives it to the lower index.
                if (KeyDistance(k, x + 0.5, y + 0.5, 0.0) <= 0.0) {
                    map[static_cast<size_t>(y) * kSkinWidth + x] = static_cast<uint8_t>(k);
                    break;
                }
            }
        }
    }
    return map;
}

}  // namespace assetgen
