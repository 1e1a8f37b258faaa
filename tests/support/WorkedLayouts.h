#pragma once
// The window's layout at the factors whose results are worked out by hand.

#include "platform/framework/Types.h"

namespace testsupport {

struct WorkedLayout {
    double scale;
    int width, height, ellipse;
    Rect display, keypad;
};

inline constexpr WorkedLayout kWorkedLayouts[] = {
    {1.0, 224, 572, 10, {48, 156, 176, 284}, {28, 288, 200, 524}},
    {1.1, 246, 629, 11, {52, 171, 193, 312}, {30, 316, 220, 576}},
    {1.5, 336, 858, 15, {72, 234, 264, 426}, {42, 432, 300, 786}},
    {0.75, 168, 429, 7, {36, 117, 132, 213}, {21, 216, 150, 393}},
};

}  // namespace testsupport
