#include "Font.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "Canvas.h"

namespace assetgen {

namespace {

struct FaceRecipe {
    const char* id;  // the gateway's name for it, e.g. "Small" for gateway::Font::Small
    TextStyle style;
    const char* chars;
};

constexpr const char* kAscii =
    " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz"
    "{|}~";
// The big faces show clocks and numbers only.
constexpr const char* kDigits = " #*+-.0123456789:";

// Sizes picked on the display: the small face for bars and details, regular and bold for lists
// and titles, the large and huge ones for numbers and the clock.
const FaceRecipe kFaces[] = {
    {"Small", {"DejaVu Sans", Weight::Bold, 9.0, true, true}, kAscii},
    {"Regular", {"DejaVu Sans", Weight::Regular, 11.0, true, false}, kAscii},
    {"Bold", {"DejaVu Sans", Weight::Bold, 11.0, true, false}, kAscii},
    {"Large", {"DejaVu Sans", Weight::Regular, 18.0, true, false}, kDigits},
    {"Huge", {"DejaVu Sans", Weight::Bold, 28.0, true, true}, kDigits},
};

struct GlyphOut {
    int code = 0;
    int width = 0;
    int height = 0;
    int left = 0;
    int top = 0;
    int advance = 0;
    std::vector<uint8_t> levels;  // 0..15, row by row
};

GlyphOut RenderGlyph(const TextStyle& style, char c) {
    const int side = static_cast<int>(std::ceil(style.sizePx)) * 4;
    const int pad = side / 4;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_A8, side, side);
    cairo_t* cr = cairo_create(surface);
    const std::string text(1, c);
    PangoLayout* layout = MakeLayout(cr, text, style);
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    const double baseline = static_cast<double>(pango_layout_get_baseline(layout)) / PANGO_SCALE;
    const int baselineRow = pad + static_cast<int>(std::lround(baseline));
    // The baseline on a whole row, so every glyph of a face sits on the same one.
    cairo_move_to(cr, pad, baselineRow - baseline);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    pango_cairo_show_layout(cr, layout);
    cairo_surface_flush(surface);

    GlyphOut out;
    out.code = static_cast<unsigned char>(c);
    out.advance = static_cast<int>(std::lround(static_cast<double>(logical.width) / PANGO_SCALE));
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    int x0 = side, x1 = -1, y0 = side, y1 = -1;
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            if (data[y * stride + x] * 15 / 255 > 0) {
                x0 = std::min(x0, x);
                x1 = std::max(x1, x);
                y0 = std::min(y0, y);
                y1 = std::max(y1, y);
            }
        }
    }
    if (x1 >= 0) {
        out.width = x1 - x0 + 1;
        out.height = y1 - y0 + 1;
        out.left = x0 - pad;
        out.top = baselineRow - y0;
        for (int y = y0; y <= y1; ++y) {
            for (int x = x0; x <= x1; ++x) {
                out.levels.push_back(static_cast<uint8_t>((data[y * stride + x] * 15 + 127) / 255));
            }
        }
    }
    g_object_unref(layout);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    return out;
}

std::string Format(const char* format, auto... args) {
    char text[256];
    std::snprintf(text, sizeof text, format, args...);
    return text;
}

std::string CharLiteral(int code) {
    if (code == '\'' || code == '\\') {
        return Format("'\\%c'", code);
    }
    return Format("'%c'", code);
}

std::string RenderFace(const FaceRecipe& recipe) {
    std::vector<GlyphOut> glyphs;
    for (const char* c = recipe.chars; *c != 0; ++c) {
        glyphs.push_back(RenderGlyph(recipe.style, *c));
    }
    std::sort(glyphs.begin(), glyphs.end(),
              [](const GlyphOut& a, const GlyphOut& b) { return a.code < b.code; });
    int ascent = 0, descent = 0, capHeight = 0;
    std::vector<uint8_t> bits;
    std::vector<uint32_t> offsets;
    for (const GlyphOut& g : glyphs) {
        if (g.height > 0) {
            ascent = std::max(ascent, g.top);
            descent = std::max(descent, g.height - g.top);
        }
        if (g.code == 'H' || (g.code == '0' && capHeight == 0)) {
            capHeight = g.top;
        }
        offsets.push_back(static_cast<uint32_t>(bits.size()));
        for (std::size_t i = 0; i < g.levels.size(); i += 2) {
            const uint8_t low = i + 1 < g.levels.size() ? g.levels[i + 1] : 0;
            bits.push_back(static_cast<uint8_t>(g.levels[i] << 4 | low));
        }
    }

    const std::string id = recipe.id;
    std::string out;
    out += Format("// %s %s %.1f px%s\n", recipe.style.family,
                  recipe.style.weight == Weight::Bold ? "Bold" : "Book", recipe.style.sizePx,
                  recipe.style.condensed ? ", condensed" : "");
    out += "inline constexpr uint8_t k" + id + "Bits[] = {";
    for (std::size_t i = 0; i < bits.size(); ++i) {
        out += (i % 16 == 0 ? "\n    " : " ") + Format("0x%02X,", bits[i]);
    }
    out += "\n};\n";
    out += "inline constexpr Glyph k" + id + "Glyphs[] = {\n";
    for (std::size_t i = 0; i < glyphs.size(); ++i) {
        const GlyphOut& g = glyphs[i];
        out += Format("    {%s, %d, %d, %d, %d, %d, %u},\n", CharLiteral(g.code).c_str(), g.width,
                      g.height, g.left, g.top, g.advance, offsets[i]);
    }
    out += "};\n";
    out += Format("inline constexpr Face k%sFace{%d, %d, %d, k%sGlyphs, %zu, k%sBits};\n\n",
                  recipe.id, ascent, descent, capHeight, recipe.id, glyphs.size(), recipe.id);
    return out;
}

}  // namespace

std::string RenderFontHeader() {
    std::string out =
        "#pragma once\n"
        "// Drawn by quibb-assetgen --font; do not edit. Rebuild it with the target\n"
        "// regenerate-font. Glyph: code, width, height, left, top, advance, offset.\n\n"
        "#include <cstdint>\n\n"
        "#include \"tools/gateway/Font.h\"\n\n"
        "namespace gateway::fontdata {\n\n"
        "// clang-format off\n";
    for (const FaceRecipe& recipe : kFaces) {
        out += RenderFace(recipe);
    }
    out += "inline constexpr const Face* kFaces[] = {";
    for (std::size_t i = 0; i < std::size(kFaces); ++i) {
        out += std::string(i == 0 ? "" : ", ") + "&k" + kFaces[i].id + "Face";
    }
    out += "};\n// clang-format on\n\n}  // namespace gateway::fontdata\n";
    return out;
}

}  // namespace assetgen
