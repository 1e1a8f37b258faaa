#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "skin/Layout.h"
#include "support/WorkedLayouts.h"

namespace {

TEST(Layout, WorkedLayouts) {
    for (const testsupport::WorkedLayout& c : testsupport::kWorkedLayouts) {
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
