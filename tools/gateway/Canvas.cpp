/*
 * Draws rectangles, discs and text into one array of RGB565 codes and copies parts of its rows out
 * as bytes. Soft edges go through Blend, which widens the stored pixel to 8-bit channels, mixes in
 * the new colour and packs the result again. Each blend builds on what is already there, so the
 * order of the drawing calls decides the picture. Fill cuts its bounds to the picture beforehand
 * and Set and Blend test each pixel, whereas WirePixels relies on its caller for coordinates
 * inside.
 */
#include "tools/gateway/Canvas.h"

#include <algorithm>

namespace gateway {

namespace {

// The division rounds down by less than one step, so Rgb565 leads back to the same code: red 16
// widens to 131, and (131 * 31 + 127) / 255 is 16 again.
uint32_t Expand(uint16_t v) {
    const uint32_t r = (v >> 11) * 255 / 31;
    const uint32_t g = (v >> 5 & 0x3F) * 255 / 63;
    const uint32_t b = (v & 0x1F) * 255 / 31;
    return r << 16 | g << 8 | b;
}

// Moves each channel by num / den of its distance, in signed arithmetic because a channel may
// fall. `num` must lie in 0 to den and den above 0. From 0 to 255 at 5 / 15 gives (1275 + 7) / 15
// = 85.
uint32_t Mix(uint32_t from, uint32_t to, int num, int den) {
    uint32_t out = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        const int a = static_cast<int>(from >> shift & 0xFF);
        const int b = static_cast<int>(to >> shift & 0xFF);
        out |= static_cast<uint32_t>(a + ((b - a) * num + den / 2) / den) << shift;
    }
    return out;
}

}  // namespace

// Takes a finished RGB565 code, unlike the other drawing methods, which take 0xRRGGBB.
void Canvas::Set(int x, int y, uint16_t colour) {
    if (Inside(x, y)) {
        m_pixels[Index(x, y)] = colour;
    }
}

void Canvas::Fill(const Rect& rect, uint32_t rgb) {
    const uint16_t colour = Rgb565(rgb);
    for (int y = std::max(rect.y, 0); y < std::min(rect.Bottom(), kScreenSide); ++y) {
        for (int x = std::max(rect.x, 0); x < std::min(rect.Right(), kScreenSide); ++x) {
            m_pixels[Index(x, y)] = colour;
        }
    }
}

void Canvas::FillGradient(const Rect& rect, uint32_t topRgb, uint32_t bottomRgb) {
    // The first row gets 0 / span; with 5 rows the span is 4 and row 2 lies halfway. The lower
    // bound of 1 avoids a division by zero for a single row.
    const int span = std::max(rect.height - 1, 1);
    for (int row = 0; row < rect.height; ++row) {
        Fill({rect.x, rect.y + row, rect.width, 1}, Mix(topRgb, bottomRgb, row, span));
    }
}

void Canvas::FillRounded(const Rect& rect, int radius, uint32_t rgb) {
    // Coverage of a corner's pixels, outermost row first, for radii 1 to 3.
    static constexpr int kCorner[4][3][3] = {
        {},
        {{8, 15, 15}, {15, 15, 15}, {15, 15, 15}},
        {{2, 12, 15}, {12, 15, 15}, {15, 15, 15}},
        {{0, 5, 13}, {5, 15, 15}, {13, 15, 15}},
    };
    // Keeps the index inside kCorner. Radius 0 collects no corner pixels and leaves a plain
    // rectangle.
    radius = std::clamp(radius, 0, 3);
    struct Corner {
        int x;
        int y;
        int level;
        uint16_t under;
    };
    // Room for four corners of 3 x 3 pixels.
    std::array<Corner, 36> corners{};
    std::size_t count = 0;
    for (int row = 0; row < radius; ++row) {
        for (int col = 0; col < radius; ++col) {
            for (int y : {rect.y + row, rect.Bottom() - 1 - row}) {
                for (int x : {rect.x + col, rect.Right() - 1 - col}) {
                    // At does not check its coordinates, so pixels outside must be skipped here.
                    if (Inside(x, y)) {
                        corners[count++] = {x, y, kCorner[radius][row][col], At(x, y)};
                    }
                }
            }
        }
    }
    // Has to come after the loop above, which saves the pixels that this call covers.
    Fill(rect, rgb);
    // A corner pixel shows what lay under it, as far as the rounding leaves it uncovered.
    for (std::size_t i = 0; i < count; ++i) {
        m_pixels[Index(corners[i].x, corners[i].y)] = corners[i].under;
        Blend(corners[i].x, corners[i].y, rgb, corners[i].level);
    }
}

void Canvas::FillDisc(double cx, double cy, double radius, uint32_t rgb) {
    constexpr int kSamples = 4;  // per axis, so the coverage has 16 steps
    // The extra pixel on each side makes up for the cast, which cuts fractions off; Blend discards
    // what lies outside the picture.
    for (int y = static_cast<int>(cy - radius) - 1; y <= static_cast<int>(cy + radius) + 1; ++y) {
        for (int x = static_cast<int>(cx - radius) - 1; x <= static_cast<int>(cx + radius) + 1;
             ++x) {
            int inside = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    const double dx = x + (sx + 0.5) / kSamples - cx;
                    const double dy = y + (sy + 0.5) / kSamples - cy;
                    inside += dx * dx + dy * dy <= radius * radius ? 1 : 0;
                }
            }
            // Scales 0 to 16 hits to the levels 0 to 15: 8 hits give 7, all 16 give 15.
            Blend(x, y, rgb, inside * 15 / (kSamples * kSamples));
        }
    }
}

void Canvas::Blend(int x, int y, uint32_t rgb, int level) {
    if (!Inside(x, y) || level <= 0) {
        return;
    }
    uint16_t& pixel = m_pixels[Index(x, y)];
    pixel = level >= 15 ? Rgb565(rgb) : Rgb565(Mix(Expand(pixel), rgb, level, 15));
}

int Canvas::Text(int x, int baseline, std::string_view text, Font font, uint32_t rgb) {
    const Face& face = FaceOf(font);
    for (char c : text) {
        const Glyph* glyph = FindGlyph(face, c);
        // A character without a glyph is left out and takes no width.
        if (glyph == nullptr) {
            continue;
        }
        for (int row = 0; row < glyph->height; ++row) {
            for (int col = 0; col < glyph->width; ++col) {
                const int level = GlyphLevel(face, *glyph, col, row);
                const int px = x + glyph->left + col;
                const int py = baseline - glyph->top + row;
                if (!Inside(px, py)) {
                    // Counts only pixels that would have shown ink, not the empty parts of a
                    // glyph's box.
                    m_clippedText += level > 0 ? 1 : 0;
                    continue;
                }
                Blend(px, py, rgb, level);
            }
        }
        x += glyph->advance;
    }
    return x;
}

void Canvas::TextIn(const Rect& box, std::string_view text, Font font, uint32_t rgb, Align align) {
    const int width = TextWidth(font, text);
    int x = box.x;
    if (align == Align::Centre) {
        // Negative for text wider than the box, which then sticks out on both sides; only the
        // picture's edge clips it.
        x = box.x + (box.width - width) / 2;
    } else if (align == Align::Right) {
        x = box.Right() - width;
    }
    const int capHeight = FaceOf(font).capHeight;
    // For a box at y 10 with height 20 and capitals 9 high: 10 + 11 / 2 + 9 = 24.
    const int baseline = box.y + (box.height - capHeight) / 2 + capHeight;
    Text(x, baseline, text, font, rgb);
}

// `out` needs room for 2 * (x1 - x0) bytes.
void Canvas::WirePixels(int y, int x0, int x1, uint8_t* out) const {
    for (int x = x0; x < x1; ++x) {
        const uint16_t v = m_pixels[Index(x, y)];
        *out++ = static_cast<uint8_t>(v >> 8);
        *out++ = static_cast<uint8_t>(v);
    }
}

}  // namespace gateway
