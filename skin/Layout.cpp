/*
 * Scales the skin's base rectangles to whole pixels. ComputeLayout checks nothing itself, so a
 * factor must pass IsUsableScale first.
 */
#include "skin/Layout.h"

#include <cmath>

namespace {
int Trunc(double v) {
    return static_cast<int>(v);
}
}  // namespace

Rect ScaleRectEdges(const Rect& r, double scale) {
    return Rect{Trunc(r.left * scale), Trunc(r.top * scale), Trunc(r.right * scale),
                Trunc(r.bottom * scale)};
}

SkinLayout ComputeLayout(double scale) {
    SkinLayout layout{};
    layout.width = Trunc(kClientRect.Width() * scale);
    layout.height = Trunc(kClientRect.Height() * scale);
    layout.ellipse = Trunc(scale * kOutlineEllipse);
    layout.display = ScaleRectEdges(kDisplayRect, scale);
    layout.keypad = ScaleRectEdges(kKeypadRect, scale);
    return layout;
}

bool IsUsableScale(double scale) {
    if (!std::isfinite(scale) || scale <= 0.0) {
        return false;
    }
    // Compare in double first: a huge factor would overflow the integer conversion.
    double w = std::trunc(kClientRect.Width() * scale);
    double h = std::trunc(kClientRect.Height() * scale);
    // Tested after truncation, so a side of 0.9 pixels counts as 0 and is refused.
    return w >= 1.0 && h >= 1.0 && w <= kMaxWindowSide && h <= kMaxWindowSide;
}
