#pragma once
// Key indices of the hit map, the key codes the gateway knows them by, and the PC keys that
// work the handset keys.
//
// Key index 0..15 is what the hit map says lies under a point: 0 the background (drag area),
// 15 the close button, 1..14 the handset keys. The gateway hears a key as a mask with one bit
// set, the bit of the key's code; mask 0 means that no key is down.

#include <array>
#include <cstdint>

#include "platform/framework/Messages.h"

inline constexpr int kKeyIndexCount = 16;
inline constexpr int kBackgroundKeyIndex = 0;
inline constexpr int kCloseKeyIndex = 15;
// Legend pixels read per hit test. The hit map's legend has 16 entries; the pixels after them
// carry the background colour, which is found first, so the answer stays below 16.
inline constexpr int kLegendReads = 20;

// Key code of each key index. Entries 0 and 15 are never sent.
inline constexpr std::array<uint16_t, kKeyIndexCount> kKeyCodeTable{0, 10, 11, 12, 13, 1, 3, 4,
                                                                    2, 5,  8,  6,  7,  0, 9, 0};

// The mask that PressKey sends for keyIndex (0..15): the bit of the low 8 bits of its code,
// taken modulo 32.
uint16_t KeyMaskForIndex(int keyIndex);

// The handset key a PC key works, 0 for a PC key that works none: the digits of the main row
// and of the number pad, the arrows for the ring (up 2, left 4, right 6, down 8), Enter for OK
// and F1..F4 for the soft keys.
int KeyIndexForVirtualKey(WPARAM virtualKey);
