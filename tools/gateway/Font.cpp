/*
 * Looks faces and glyphs up in constant tables and unpacks their coverage; TextWidth uses the same
 * lookup, so a character the face lacks adds no width.
 */
#include "tools/gateway/Font.h"

#include <algorithm>
#include <iterator>

#include "tools/gateway/FontData.h"

namespace gateway {

const Face& FaceOf(Font font) {
    static_assert(std::size(fontdata::kFaces) == static_cast<std::size_t>(Font::Huge) + 1);
    return *fontdata::kFaces[static_cast<std::size_t>(font)];
}

const Glyph* FindGlyph(const Face& face, char c) {
    const Glyph* end = face.glyphs + face.glyphCount;
    // The binary search needs glyphs sorted by code as unsigned char; signed order would misplace
    // codes above 127.
    const Glyph* found = std::lower_bound(face.glyphs, end, c, [](const Glyph& g, char code) {
        return static_cast<unsigned char>(g.code) < static_cast<unsigned char>(code);
    });
    return found != end && found->code == c ? found : nullptr;
}

uint8_t GlyphLevel(const Face& face, const Glyph& glyph, int x, int y) {
    // Rows follow each other without padding: at width 5, pixel (2, 1) has index 7, the low nibble
    // of byte 3.
    const std::size_t index =
        static_cast<std::size_t>(y) * glyph.width + static_cast<std::size_t>(x);
    const uint8_t pair = face.bits[glyph.offset + index / 2];
    return index % 2 == 0 ? pair >> 4 : pair & 0x0F;
}

int TextWidth(Font font, std::string_view text) {
    const Face& face = FaceOf(font);
    int width = 0;
    for (char c : text) {
        if (const Glyph* glyph = FindGlyph(face, c)) {
            width += glyph->advance;
        }
    }
    return width;
}

}  // namespace gateway
