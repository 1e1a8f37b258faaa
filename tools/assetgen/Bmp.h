#pragma once
// Uncompressed Windows bitmap files: file header, 40-byte info header, palette, bottom-up rows
// padded to four bytes.

#include <cstdint>
#include <vector>

#include "Geometry.h"

namespace assetgen {

// rgb holds 0x00RRGGBB values, row-major, top row first.
std::vector<uint8_t> EncodeBmp24(int width, int height, const std::vector<uint32_t>& rgb);

// indices holds palette indices, row-major, top row first; bitsPerPixel is 4 or 8.
std::vector<uint8_t> EncodeBmpIndexed(int width, int height, int bitsPerPixel,
                                      const std::vector<Rgb>& palette,
                                      const std::vector<uint8_t>& indices);

}  // namespace assetgen
