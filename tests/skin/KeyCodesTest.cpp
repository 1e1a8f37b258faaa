/*
 * Checks the two lookups behind the keypad: PC virtual key to key index, and key index to the
 * 16-bit mask that is sent. Each is compared with a literal table, then both are chained for the
 * digits, so tables that disagree with each other fail too.
 */
#include <gtest/gtest.h>

#include "skin/KeyCodes.h"

namespace {

// Indexes 0, 13 and 15 share mask 0x0001, so a mask alone can't tell digit 0 from "no key" or the
// close button; callers must test the index first.
TEST(KeyCodes, MaskOfEveryKeyIndex) {
    // Digit keys send their digit's bit, soft keys 1 to 4 bits 10 to 13.
    const uint16_t kMasks[kKeyIndexCount] = {0x0001, 0x0400, 0x0800, 0x1000, 0x2000, 0x0002,
                                             0x0008, 0x0010, 0x0004, 0x0020, 0x0100, 0x0040,
                                             0x0080, 0x0001, 0x0200, 0x0001};
    for (int k = 0; k < kKeyIndexCount; ++k) {
        EXPECT_EQ(KeyMaskForIndex(k), kMasks[k]) << "key index " << k;
    }
    // Both sides of the valid range, starting at the first index past the end, must give an empty
    // mask.
    for (int k : {-1, kKeyIndexCount, 1000}) {
        EXPECT_EQ(KeyMaskForIndex(k), 0) << "key index " << k;
    }
}

TEST(KeyCodes, PcKeysWorkTheHandsetKeys) {
    struct Case {
        WPARAM virtualKey;
        int keyIndex;
    };
    // Arrows and Enter share indexes with digits 2, 4, 6, 8 and 5. The zero rows probe just past
    // each range's ends.
    const Case kCases[] = {
        {VK_0, 13},
        {VK_0 + 1, 5},
        {VK_0 + 2, 8},
        {VK_0 + 3, 6},
        {VK_0 + 4, 7},
        {VK_0 + 5, 9},
        {VK_0 + 6, 11},
        {VK_0 + 7, 12},
        {VK_0 + 8, 10},
        {VK_0 + 9, 14},
        {VK_NUMPAD0, 13},
        {VK_NUMPAD0 + 1, 5},
        {VK_NUMPAD0 + 5, 9},
        {VK_NUMPAD0 + 9, 14},
        {VK_UP, 8},
        {VK_LEFT, 7},
        {VK_RIGHT, 11},
        {VK_DOWN, 10},
        {VK_RETURN, 9},
        {VK_F1, 1},
        {VK_F1 + 1, 2},
        {VK_F1 + 2, 3},
        {VK_F1 + 3, 4},
        {VK_F1 + 4, 0},
        {VK_0 - 1, 0},
        {VK_0 + 10, 0},
        {VK_NUMPAD0 + 10, 0},
        {0x41, 0},
        {0, 0},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(KeyIndexForVirtualKey(c.virtualKey), c.keyIndex)
            << "virtual key " << c.virtualKey;
    }
    // A digit sends its own digit, whichever row it comes from.
    for (int digit = 0; digit <= 9; ++digit) {
        // Digit 7, for example, goes through index 12 to 1 << 7, 0x0080.
        const uint16_t mask = static_cast<uint16_t>(1u << digit);
        EXPECT_EQ(KeyMaskForIndex(KeyIndexForVirtualKey(VK_0 + digit)), mask) << digit;
        EXPECT_EQ(KeyMaskForIndex(KeyIndexForVirtualKey(VK_NUMPAD0 + digit)), mask) << digit;
    }
}

}  // namespace
