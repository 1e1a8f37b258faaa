/*
 * Wraps a cairo image surface and its context, and adds colour arithmetic, a blur for masks, and
 * text set with pango. Drawing goes through the context while Get and Set touch the surface's
 * memory directly, so callers switching between the two must call Flush and MarkDirty themselves.
 * Both text functions take their layout from MakeLayout, so measured and drawn text share the same
 * font settings, and both release it when done.
 */
#include "Canvas.h"

#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

namespace assetgen {

Colour Hex(uint32_t rgb) {
    return {((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0};
}

Colour Mix(Colour a, Colour b, double t) {
    // Gives a at t = 0 and b at t = 1. Nothing is clamped, so a t outside that range overshoots.
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

Colour Scale(Colour c, double f) {
    return {c.r * f, c.g * f, c.b * f};
}

Canvas::Canvas(int width, int height)
    : m_width(width),
      m_height(height),
      m_surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height)),
      m_cr(cairo_create(m_surface)) {}

Canvas::~Canvas() {
    cairo_destroy(m_cr);
    cairo_surface_destroy(m_surface);
}

void Canvas::Flush() {
    cairo_surface_flush(m_surface);
}

void Canvas::MarkDirty() {
    cairo_surface_mark_dirty(m_surface);
}

uint32_t Canvas::Get(int x, int y) const {
    const unsigned char* data = cairo_image_surface_get_data(m_surface);
    const int stride = cairo_image_surface_get_stride(m_surface);
    // The stride is in bytes and may exceed four times the width, so the row is found before the
    // cast to pixels. The top byte is unused in this format and is masked off. Coordinates are not
    // checked.
    return reinterpret_cast<const uint32_t*>(data + y * stride)[x] & 0xFFFFFF;
}

void Canvas::Set(int x, int y, uint32_t rgb) {
    unsigned char* data = cairo_image_surface_get_data(m_surface);
    const int stride = cairo_image_surface_get_stride(m_surface);
    reinterpret_cast<uint32_t*>(data + y * stride)[x] = 0xFF000000u | (rgb & 0xFFFFFF);
}

Colour Canvas::GetColour(int x, int y) const {
    return Hex(Get(x, y));
}

void Canvas::SetColour(int x, int y, Colour c) {
    auto channel = [](double v) {
        // Clamping comes first because Scale and Mix can leave the range, and a channel above 255
        // would spill into its neighbour when shifted. So 1.2 becomes 255, and 0.5 rounds to 128.
        return static_cast<uint32_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255.0));
    };
    Set(x, y, channel(c.r) << 16 | channel(c.g) << 8 | channel(c.b));
}

bool Canvas::WritePng(const std::string& path) {
    Flush();
    return cairo_surface_write_to_png(m_surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
}

// Blurs along rows into tmp, then along columns back into the mask, which equals averaging a
// square at far less cost. With radius 1, a lone 1.0 away from the edges becomes 1/9 in each of 3
// by 3 cells.
void Mask::BoxBlur(int radius) {
    if (radius <= 0) {
        return;
    }
    // A separate buffer is needed: writing in place would feed cells already blurred into the sums
    // of their neighbours.
    std::vector<double> tmp(a.size());
    const double n = 2.0 * radius + 1.0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            double sum = 0.0;
            for (int i = -radius; i <= radius; ++i) {
                // Beyond the border the edge cell is repeated, so every sum has the same n terms
                // and an even mask stays even up to its edge.
                const int xi = std::clamp(x + i, 0, width - 1);
                sum += At(xi, y);
            }
            tmp[static_cast<size_t>(y) * width + x] = sum / n;
        }
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            double sum = 0.0;
            for (int i = -radius; i <= radius; ++i) {
                const int yi = std::clamp(y + i, 0, height - 1);
                sum += tmp[static_cast<size_t>(yi) * width + x];
            }
            At(x, y) = sum / n;
        }
    }
}

void SetSource(cairo_t* cr, Colour c, double alpha) {
    cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha);
}

void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
    constexpr double kQuarter = M_PI / 2.0;
    // Without a new sub-path, cairo would draw a line from the current point to the first arc.
    cairo_new_sub_path(cr);
    // Clockwise from the top right corner; cairo joins each arc to the next with a straight line,
    // which makes the sides. The radius should be at most half the shorter side, or the corners
    // overlap.
    cairo_arc(cr, x + w - r, y + r, r, -kQuarter, 0.0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0.0, kQuarter);
    cairo_arc(cr, x + r, y + h - r, r, kQuarter, 2.0 * kQuarter);
    cairo_arc(cr, x + r, y + r, r, 2.0 * kQuarter, 3.0 * kQuarter);
    cairo_close_path(cr);
}

PangoLayout* MakeLayout(cairo_t* cr, const std::string& text, const TextStyle& style) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options,
                                      style.hinted ? CAIRO_HINT_STYLE_FULL : CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(
        options, style.hinted ? CAIRO_HINT_METRICS_ON : CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_subpixel_order(options, CAIRO_SUBPIXEL_ORDER_DEFAULT);
    PangoContext* context = pango_layout_get_context(layout);
    pango_cairo_context_set_font_options(context, options);
    pango_cairo_context_set_resolution(context, 96.0);
    // The layout must be told that its context changed, or it could go on using what it worked out
    // under the earlier options.
    pango_layout_context_changed(layout);
    cairo_font_options_destroy(options);

    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family(desc, style.family);
    pango_font_description_set_weight(
        desc, style.weight == Weight::Bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    if (style.condensed) {
        pango_font_description_set_stretch(desc, PANGO_STRETCH_CONDENSED);
    }
    // An absolute size is in device units, so sizePx means pixels whatever the resolution: 9.0 is
    // passed as 9216.
    pango_font_description_set_absolute_size(desc, style.sizePx * PANGO_SCALE);
    pango_layout_set_font_description(layout, desc);
    pango_font_description_free(desc);
    pango_layout_set_text(layout, text.c_str(), -1);
    return layout;
}

void TextInkSize(cairo_t* cr, const std::string& text, const TextStyle& style, double* width,
                 double* height) {
    PangoLayout* layout = MakeLayout(cr, text, style);
    PangoRectangle ink;
    pango_layout_get_extents(layout, &ink, nullptr);
    *width = static_cast<double>(ink.width) / PANGO_SCALE;
    *height = static_cast<double>(ink.height) / PANGO_SCALE;
    g_object_unref(layout);
}

void TextCentred(cairo_t* cr, const std::string& text, const TextStyle& style, double cx,
                 double cy) {
    PangoLayout* layout = MakeLayout(cr, text, style);
    PangoRectangle ink;
    pango_layout_get_extents(layout, &ink, nullptr);
    const double inkX = static_cast<double>(ink.x) / PANGO_SCALE;
    const double inkY = static_cast<double>(ink.y) / PANGO_SCALE;
    const double inkW = static_cast<double>(ink.width) / PANGO_SCALE;
    const double inkH = static_cast<double>(ink.height) / PANGO_SCALE;
    // The ink rarely starts at the layout's origin, so its offset is taken off too. With cx 50,
    // ink width 20 and offset 2, x is 38 and the ink runs from 40 to 60.
    double x = cx - inkW / 2.0 - inkX;
    double y = cy - inkH / 2.0 - inkY;
    // Hinted glyphs are fitted to the pixel grid, and a fractional origin would blur them. The
    // cost is a centre up to half a pixel off on each axis.
    if (style.hinted) {
        x = std::round(x);
        y = std::round(y);
    }
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
}

}  // namespace assetgen
