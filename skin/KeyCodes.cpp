/*
 * Turns PC keys into handset key indices and those indices into one-bit gateway masks. Keypad
 * chains the two: VK_0 + 5 gives index 9, whose code 5 becomes mask 0x20.
 */
#include "skin/KeyCodes.h"

namespace {

// Key index of each digit's key on the handset.
constexpr std::array<int, 10> kDigitKeyIndex{13, 5, 8, 6, 7, 9, 11, 12, 10, 14};

constexpr int kSoftKeyCount = 4;

}  // namespace

// Indices 0 and 15 have code 0 and so yield mask 1, not 0; callers must filter them out first, as
// Keypad does.
uint16_t KeyMaskForIndex(int keyIndex) {
    if (keyIndex < 0 || keyIndex >= kKeyIndexCount) {
        return 0;
    }
    const uint32_t code = kKeyCodeTable[static_cast<std::size_t>(keyIndex)] & 0xFFu;
    // A code of 16 or more has no bit in the 16-bit mask and sends 0.
    return static_cast<uint16_t>(uint32_t{1} << (code % 32));
}

int KeyIndexForVirtualKey(WPARAM virtualKey) {
    if (virtualKey >= VK_0 && virtualKey <= VK_0 + 9) {
        return kDigitKeyIndex[virtualKey - VK_0];
    }
    if (virtualKey >= VK_NUMPAD0 && virtualKey <= VK_NUMPAD0 + 9) {
        return kDigitKeyIndex[virtualKey - VK_NUMPAD0];
    }
    if (virtualKey >= VK_F1 && virtualKey < VK_F1 + kSoftKeyCount) {
        return 1 + static_cast<int>(virtualKey - VK_F1);
    }
    // These go through the digit table, so each shares its digit's key: VK_UP gives index 8, as 2
    // does.
    switch (virtualKey) {
        case VK_UP:
            return kDigitKeyIndex[2];
        case VK_LEFT:
            return kDigitKeyIndex[4];
        case VK_RIGHT:
            return kDigitKeyIndex[6];
        case VK_DOWN:
            return kDigitKeyIndex[8];
        case VK_RETURN:
            return kDigitKeyIndex[5];
        default:
            return kBackgroundKeyIndex;
    }
}
