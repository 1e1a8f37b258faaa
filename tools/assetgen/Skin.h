#pragma once
// The handset pictures: the skin, the same skin with every key lit, and the hit map.

#include <cstdint>
#include <vector>

namespace assetgen {

// Top-left corner and size of the part of the lit skin that may differ from the skin.
inline constexpr int kLitLeft = 29;
inline constexpr int kLitTop = 300;
inline constexpr int kLitRight = 197;  // inclusive
inline constexpr int kLitBottom = 515;

struct SkinPictures {
    std::vector<uint32_t> skin;  // 0x00RRGGBB, row-major, kSkinWidth x kSkinHeight
    std::vector<uint32_t> lit;
};

SkinPictures RenderSkins();

// How much of the pixel area around (x, y) the drawn key covers, 0 to 1.
double KeyCoverage(int key, double x, double y);

}  // namespace assetgen
