#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "skin/Layout.h"

namespace {

TEST(Layout, WorkedLayouts) {
    struct Case {
        double scale;
        int width, height, ellipse;
        Rect display, keypad;
    };
    const Case kCases[] = {
        {1.0, 224, 572, 10, {48, 156, 176, 284}, {28, 288, 200, 524}},
        {1.1, 246, 629, 11, {52, 171, 193, 312}, {30, 316, 220, 576}},
        {1.5, 336, 858, 15, {72, 234, 264, 426}, {42, 432, 300, 786}},
        {0.75, 168, 429, 7, {36, 117, 132, 213}, {21, 216, 150, 393}},
    };
    for (const Case& c : kCases) {
        SkinLayout l = ComputeLayout(c.scale);
        EXPECT_EQ(l.width, c.width) << c.scale;
        EXPECT_EQ(l.height, c.height) << c.scale;
        EXPECT_EQ(l.ellipse, c.ellipse) << c.scale;
        EXPECT_EQ(l.display, c.display) << c.scale;
        EXPECT_EQ(l.keypad, c.keypad) << c.scale;
    }
    // Per-edge truncation makes the display one pixel larger than trunc(128 x 1.1).
    EXPECT_EQ(ComputeLayout(1.1).display.Width(), 141);
}

TEST(Layout, UsableScaleRule) {
    struct Case {
        double scale;
        bool usable;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The pairs 28.6/28.65 and 0.0045/0.004 straddle the upper and lower limits, so a bound that
    // moves past either value fails here. Zero, negative, infinite and NaN scales must be refused
    // as well.
    const Case kCases[] = {
        {1.0, true},           {0.75, true},   {28.6, true},   {28.65, false},
        {0.0, false},          {-1.0, false},  {inf, false},   {-inf, false},
        {std::nan(""), false}, {0.0045, true}, {0.004, false}, {1e300, false},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(IsUsableScale(c.scale), c.usable) << c.scale;
    }
}

}  // namespace
