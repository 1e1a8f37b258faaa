#pragma once
// Window message numbers and parameter packing of our own framework.

#include <cstdint>

using UINT = uint32_t;
using WPARAM = uint64_t;
using LPARAM = int64_t;
using LRESULT = int64_t;

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_ERASEBKGND = 0x0014;
inline constexpr UINT WM_DRAWITEM = 0x002B;
inline constexpr UINT WM_COPYDATA = 0x004A;
inline constexpr UINT WM_SETICON = 0x0080;
inline constexpr UINT WM_KEYDOWN = 0x0100;
inline constexpr UINT WM_KEYUP = 0x0101;
inline constexpr UINT WM_INITDIALOG = 0x0110;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_MOUSEMOVE = 0x0200;
inline constexpr UINT WM_LBUTTONDOWN = 0x0201;
inline constexpr UINT WM_LBUTTONUP = 0x0202;
inline constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
inline constexpr UINT MM_WOM_DONE = 0x03BD;
inline constexpr UINT MM_WIM_DATA = 0x03C0;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;
// Numbers handed out for registered names start here.
inline constexpr UINT WM_REGISTERED_FIRST = 0xC000;

// Framework-internal messages.
inline constexpr UINT WM_FW_PAINTDUE = WM_APP + 0x100;  // invalidation pending; posted once
inline constexpr UINT WM_FW_EXPOSE = WM_APP + 0x101;    // the window system lost the picture
inline constexpr UINT WM_FW_RAISE = WM_APP + 0x102;     // another start asks us to come forward
inline constexpr UINT WM_FW_NOTICES = WM_APP + 0x103;   // notices wait; posted once

inline constexpr WPARAM ICON_SMALL = 0;
inline constexpr WPARAM ICON_BIG = 1;
inline constexpr WPARAM MK_LBUTTON = 0x0001;

// Keys as delivered in WM_KEYDOWN / WM_KEYUP wParam. lParam bit 30 is set when the key was
// already down (auto-repeat).
inline constexpr WPARAM VK_RETURN = 0x0D;
inline constexpr WPARAM VK_LEFT = 0x25;
inline constexpr WPARAM VK_UP = 0x26;
inline constexpr WPARAM VK_RIGHT = 0x27;
inline constexpr WPARAM VK_DOWN = 0x28;
inline constexpr WPARAM VK_0 = 0x30;        // '0'..'9' are 0x30..0x39
inline constexpr WPARAM VK_NUMPAD0 = 0x60;  // 0x60..0x69
inline constexpr WPARAM VK_F1 = 0x70;       // 0x70..0x7B
inline constexpr LPARAM kKeyRepeatBit = LPARAM{1} << 30;

// Pointer positions travel as two signed 16-bit client coordinates.
constexpr LPARAM MAKELPARAM(int x, int y) {
    return static_cast<LPARAM>(static_cast<uint32_t>(static_cast<uint16_t>(x)) |
                               (static_cast<uint32_t>(static_cast<uint16_t>(y)) << 16));
}
constexpr int GET_X_LPARAM(LPARAM l) {
    return static_cast<int16_t>(l & 0xFFFF);
}
constexpr int GET_Y_LPARAM(LPARAM l) {
    return static_cast<int16_t>((l >> 16) & 0xFFFF);
}

// The record of a data-copy message.
struct COPYDATASTRUCT {
    uint32_t dwData = 0;
    uint32_t cbData = 0;
    const void* lpData = nullptr;
};

namespace platform {

// Numbers for registered names: the same name always gives the same number in this process,
// from WM_REGISTERED_FIRST on; 0 for an empty name or once the range is used up.
UINT RegisterWindowMessage(const char* name);

}  // namespace platform
