/*
 * Builds bitmap files in memory as byte vectors. Both encoders start from Headers, which fixes the
 * file size and the pixel offset in advance, so what they append must match exactly: the palette,
 * if there is one, then every row padded to the length RowBytes gives. Input pictures have their
 * top row first and are written from the last row up.
 */
#include "Bmp.h"

#include <cassert>
#include <cstddef>

namespace assetgen {

namespace {

constexpr uint32_t kFileHeaderSize = 14;
constexpr uint32_t kInfoHeaderSize = 40;
constexpr int32_t kPixelsPerMetre = 2835;  // 72 dots per inch

void Put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

int RowBytes(int width, int bitsPerPixel) {
    // Rounds the row's bits up to whole 32-bit words. Five pixels at 24 bits make 120 bits, hence
    // 4 words or 16 bytes: 15 of colour and 1 of padding.
    return (width * bitsPerPixel + 31) / 32 * 4;
}

std::vector<uint8_t> Headers(int width, int height, int bitsPerPixel, uint32_t paletteEntries) {
    const uint32_t imageSize = static_cast<uint32_t>(RowBytes(width, bitsPerPixel) * height);
    // Pixels follow the palette at four bytes an entry: 16 entries give 14 + 40 + 64 = 118.
    const uint32_t offset = kFileHeaderSize + kInfoHeaderSize + paletteEntries * 4;
    std::vector<uint8_t> out;
    out.reserve(offset + imageSize);
    out.push_back('B');
    out.push_back('M');
    Put32(out, offset + imageSize);
    Put32(out, 0);
    Put32(out, offset);
    Put32(out, kInfoHeaderSize);
    Put32(out, static_cast<uint32_t>(width));
    Put32(out, static_cast<uint32_t>(height));  // positive: bottom-up
    Put16(out, 1);
    Put16(out, static_cast<uint32_t>(bitsPerPixel));
    Put32(out, 0);  // uncompressed
    Put32(out, imageSize);
    Put32(out, kPixelsPerMetre);
    Put32(out, kPixelsPerMetre);
    Put32(out, paletteEntries);
    Put32(out, 0);
    return out;
}

}  // namespace

std::vector<uint8_t> EncodeBmp24(int width, int height, const std::vector<uint32_t>& rgb) {
    assert(rgb.size() == static_cast<size_t>(width) * height);
    std::vector<uint8_t> out = Headers(width, height, 24, 0);
    const int pad = RowBytes(width, 24) - width * 3;
    // The positive height in the header promises bottom-up rows; walking down from the top would
    // turn the picture upside down.
    for (int y = height - 1; y >= 0; --y) {
        for (int x = 0; x < width; ++x) {
            const uint32_t p = rgb[static_cast<size_t>(y) * width + x];
            // Low byte first puts the channels in the file's order of blue, green, red.
            out.push_back(static_cast<uint8_t>(p));
            out.push_back(static_cast<uint8_t>(p >> 8));
            out.push_back(static_cast<uint8_t>(p >> 16));
        }
        out.insert(out.end(), pad, 0);
    }
    return out;
}

std::vector<uint8_t> EncodeBmpIndexed(int width, int height, int bitsPerPixel,
                                      const std::vector<Rgb>& palette,
                                      const std::vector<uint8_t>& indices) {
    assert(bitsPerPixel == 4 || bitsPerPixel == 8);
    // The palette must be full, 16 or 256 entries, even if the picture uses fewer. Builds with
    // NDEBUG drop these checks.
    assert(palette.size() == (1u << bitsPerPixel));
    assert(indices.size() == static_cast<size_t>(width) * height);
    std::vector<uint8_t> out =
        Headers(width, height, bitsPerPixel, static_cast<uint32_t>(palette.size()));
    for (const Rgb& c : palette) {
        out.push_back(c.b);
        out.push_back(c.g);
        out.push_back(c.r);
        out.push_back(0);
    }
    const int rowBytes = RowBytes(width, bitsPerPixel);
    for (int y = height - 1; y >= 0; --y) {
        // Starting from zeros sets the padding and lets the 4-bit case OR two pixels into one
        // byte. With an odd width the last low nibble stays zero.
        std::vector<uint8_t> row(rowBytes, 0);
        for (int x = 0; x < width; ++x) {
            const uint8_t v = indices[static_cast<size_t>(y) * width + x];
            if (bitsPerPixel == 8) {
                row[x] = v;
            } else {
                // The left pixel of each pair is in the high nibble.
                row[x / 2] |= static_cast<uint8_t>((x % 2 == 0) ? (v & 0x0F) << 4 : (v & 0x0F));
            }
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

}  // namespace assetgen
