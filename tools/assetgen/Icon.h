#pragma once
// The window icon: a small handset, 64 x 64, reduced to a 256-colour palette.

#include <cstdint>
#include <string>
#include <vector>

#include "Geometry.h"

namespace assetgen {

inline constexpr int kIconSide = 64;

struct IndexedPicture {
    std::vector<Rgb> palette;     // 256 entries
    std::vector<uint8_t> pixels;  // row-major, top row first
};

IndexedPicture RenderIcon();

// The same drawing at side x side pixels in full colour, as a PNG for the desktop's icon theme.
bool WriteIconPng(int side, const std::string& path);

// Median cut over the colours of rgb (0x00RRGGBB), then nearest-colour mapping. Colours that
// fit the palette are kept exactly.
IndexedPicture Quantise(const std::vector<uint32_t>& rgb, int paletteSize);

}  // namespace assetgen
