#pragma once
// The gateway's bitmap fonts. Each face is a set of glyphs cut to their ink boxes, with 16
// levels of coverage per pixel, so small text stays legible on a 128-pixel display. The glyphs
// live in FontData.h, which quibb-assetgen --font draws; nothing is rendered at run time.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace gateway {

struct Glyph {
    char code;
    uint8_t width;  // ink box
    uint8_t height;
    int8_t left;  // ink box's left column, from the pen position
    int8_t top;   // ink box's top row, in rows above the baseline
    uint8_t advance;
    uint32_t offset;  // first byte of its levels: two pixels a byte, high nibble first
};

struct Face {
    uint8_t ascent;     // rows above the baseline that some glyph reaches
    uint8_t descent;    // rows below it
    uint8_t capHeight;  // rows of a capital (or a digit) above the baseline
    const Glyph* glyphs;
    std::size_t glyphCount;
    const uint8_t* bits;
};

// In the order of FontData.h's kFaces.
enum class Font : uint8_t { Small, Regular, Bold, Large, Huge };

const Face& FaceOf(Font font);
// Null for a character the face does not carry; such characters are drawn as nothing.
const Glyph* FindGlyph(const Face& face, char c);
// Coverage 0..15 of pixel (x, y) of the glyph's ink box.
uint8_t GlyphLevel(const Face& face, const Glyph& glyph, int x, int y);
// The sum of the advances.
int TextWidth(Font font, std::string_view text);

}  // namespace gateway
