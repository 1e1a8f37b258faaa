#pragma once
// The pictures compiled into the program, looked up by kind and number.

#include <cstddef>
#include <cstdint>

enum class ResourceKind { BITMAP, ICON, DISPLAY };

struct ResourceData {
    const unsigned char* data;  // null when there is no such resource
    std::size_t size;
};

ResourceData FindResourceData(ResourceKind kind, int id);

// Resource numbers.
inline constexpr int kIdrMainIcon = 128;
inline constexpr int kIdbHitMap = 184;
inline constexpr int kIdbSkin = 202;
inline constexpr int kIdbSkinLit = 206;
inline constexpr int kIdrIdleStatus = 205;
inline constexpr int kIdrIdleMain = 207;
