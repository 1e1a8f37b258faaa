#pragma once
// The handset window's geometry at a scale factor. Every scaled coordinate is truncated toward
// zero, edge by edge, so a control can come out one pixel larger than its scaled size.

#include "platform/framework/Types.h"

// Client area, display control and keypad area at scale 1 (two pixels per dialog unit).
inline constexpr Rect kClientRect{0, 0, 224, 572};
inline constexpr Rect kDisplayRect{48, 156, 176, 284};
inline constexpr Rect kKeypadRect{28, 288, 200, 524};
inline constexpr double kOutlineEllipse = 10.0;

struct SkinLayout {
    int width;
    int height;
    int ellipse;
    Rect display;
    Rect keypad;
};

Rect ScaleRectEdges(const Rect& r, double scale);
SkinLayout ComputeLayout(double scale);

// A factor the window can be made with: finite, positive, and giving 1 to kMaxWindowSide
// pixels on each side.
inline constexpr int kMaxWindowSide = 16384;
bool IsUsableScale(double scale);
