/*
 * Paints the handset twice, once with the keys dark and once with them lit, and returns both as
 * 0x00RRGGBB pixels. RenderSkin stacks the layers on one Canvas: Cairo vector shapes for the body
 * and its fittings, then keys computed pixel by pixel from distance fields, then the labels. The
 * order matters, because DrawKeys and the label halo read back what is already on the canvas and
 * blend onto it. VisualDistance is the shared definition of a drawn key's outline: shading,
 * shadows and KeyCoverage use it. RenderSkins finally copies the unlit pixels over the lit picture
 * outside the kLit rectangle.
 */
#include "Skin.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "Canvas.h"
#include "Geometry.h"

namespace assetgen {

namespace {

constexpr double kW = kSkinWidth;
constexpr double kH = kSkinHeight;

// Body.
constexpr double kFrameRadius = 5.0;
constexpr double kCoverInset = 5.0;
constexpr double kCoverRadius = 40.0;

// Display window; the program draws the display over 48..175 x 156..283.
constexpr double kDisplayX = 48.0;
constexpr double kDisplayY = 156.0;
constexpr double kDisplaySide = 128.0;
constexpr double kBezel = 4.0;

// Keys are drawn inside their hit regions, this far from the region's outline.
constexpr double kKeyInset = 1.8;
// The OK key is pulled in 0.7 pixels further than the others, which widens the dark gap around its
// chrome ring.
constexpr double kOkInset = 2.5;
// Passed to KeyDistance for the drawn keys. The overlap test in main.cpp passes 0.0 instead, so
// changing this alters the painted outline and not that test.
constexpr double kKeyRounding = 7.0;
// Width, in pixels inwards from the drawn edge, over which a key's face tilts before it becomes
// flat.
constexpr double kBevelPx = 3.2;

// Ok is a material of its own because ShadeKey builds that key from two zones, a ring and a
// centre, where the others have one face.
enum class Material { Graphite, Silver, Ok };

// Keys not named here end up as Graphite, so a new key gets the dark look without an entry of its
// own.
Material MaterialOf(int key) {
    switch (key) {
        case kKeyLeft:
        case kKeyUp:
        case kKeyDown:
        case kKeyRight:
            return Material::Silver;
        case kKeyOk:
            return Material::Ok;
        default:
            return Material::Graphite;
    }
}

double InsetOf(int key) {
    return key == kKeyOk ? kOkInset : kKeyInset;
}

// Signed distance from the drawn outline, negative inside. Adding the inset moves the outline
// inwards: where KeyDistance gives -1.8, an ordinary key gives 0 here and the point lies exactly
// on the drawn edge, while for the OK key the same value gives +0.7 and is still outside.
double VisualDistance(int key, double x, double y) {
    return KeyDistance(key, x, y, kKeyRounding) + InsetOf(key);
}

// Colours at the top and bottom of a key; ShadeKey blends between them by height.
struct Face {
    Colour top;
    Colour bottom;
};

// For the OK key this pair colours only the centre, since ShadeKey replaces it with chrome within
// 3.2 pixels of the edge.
Face FaceOf(Material m, bool lit) {
    switch (m) {
        case Material::Silver:
            return lit ? Face{Hex(0xE8F3FF), Hex(0xB5CBE2)} : Face{Hex(0xDCE0E5), Hex(0xA7AEB7)};
        case Material::Ok:
            return lit ? Face{Hex(0x4F6C90), Hex(0x2E4866)} : Face{Hex(0x3E444D), Hex(0x23272D)};
        case Material::Graphite:
        default:
            return lit ? Face{Hex(0x58708F), Hex(0x36506E)} : Face{Hex(0x4A5058), Hex(0x2E3238)};
    }
}

double Clamp01(double v) {
    return std::clamp(v, 0.0, 1.0);
}

// Eases from 0 at e0 to 1 at e1 with a level start and end, so no visible line appears where the
// blend begins or stops; halfway gives 0.5. The two edges must differ, because their difference is
// the divisor.
double SmoothStep(double e0, double e1, double v) {
    const double t = Clamp01((v - e0) / (e1 - e0));
    return t * t * (3.0 - 2.0 * t);
}

// ---------------------------------------------------------------------------------------------
// Body, display window, speaker, close button.

void DrawBody(Canvas& canvas) {
    cairo_t* cr = canvas.Cr();
    // Covers the whole canvas first, so the corners left outside the rounded frame have a defined
    // colour.
    SetSource(cr, Hex(0x101215));
    cairo_paint(cr);

    // Satin metal frame: the rim seen around the front cover.
    RoundedRect(cr, 0.0, 0.0, kW, kH, kFrameRadius);
    cairo_pattern_t* frame = cairo_pattern_create_linear(0.0, 0.0, kW, 0.0);
    cairo_pattern_add_color_stop_rgb(frame, 0.00, 0.55, 0.58, 0.62);
    cairo_pattern_add_color_stop_rgb(frame, 0.04, 0.80, 0.82, 0.85);
    cairo_pattern_add_color_stop_rgb(frame, 0.30, 0.72, 0.75, 0.78);
    cairo_pattern_add_color_stop_rgb(frame, 0.70, 0.63, 0.66, 0.70);
    cairo_pattern_add_color_stop_rgb(frame, 0.96, 0.50, 0.53, 0.57);
    cairo_pattern_add_color_stop_rgb(frame, 1.00, 0.33, 0.35, 0.38);
    cairo_set_source(cr, frame);
    cairo_fill(cr);
    // The context keeps its own reference to its source, so this only gives up ours. Without it
    // the gradient would leak each time a picture is rendered; the other gradients are released
    // the same way.
    cairo_pattern_destroy(frame);

    // Light from above: the top of the frame is brighter, the bottom darker.
    RoundedRect(cr, 0.0, 0.0, kW, kH, kFrameRadius);
    cairo_pattern_t* shade = cairo_pattern_create_linear(0.0, 0.0, 0.0, kH);
    cairo_pattern_add_color_stop_rgba(shade, 0.00, 1.0, 1.0, 1.0, 0.25);
    cairo_pattern_add_color_stop_rgba(shade, 0.03, 1.0, 1.0, 1.0, 0.0);
    cairo_pattern_add_color_stop_rgba(shade, 0.96, 0.0, 0.0, 0.0, 0.0);
    cairo_pattern_add_color_stop_rgba(shade, 1.00, 0.0, 0.0, 0.0, 0.35);
    cairo_set_source(cr, shade);
    cairo_fill(cr);
    cairo_pattern_destroy(shade);

    // Silhouette edge.
    cairo_set_line_width(cr, 1.0);
    // A one-pixel line is centred on its path, so the half-pixel offset puts it squarely on one
    // row of pixels instead of smearing it over two. The radius shrinks with the inset to stay
    // concentric with the frame.
    RoundedRect(cr, 0.5, 0.5, kW - 1.0, kH - 1.0, kFrameRadius - 0.5);
    SetSource(cr, Hex(0x2A2D31), 0.9);
    cairo_stroke(cr);
    RoundedRect(cr, 1.5, 1.5, kW - 3.0, kH - 3.0, kFrameRadius - 1.0);
    SetSource(cr, Hex(0xFFFFFF), 0.35);
    cairo_stroke(cr);

    // Front cover, a dark shell with a soft bevel.
    const double cx = kCoverInset;
    const double cw = kW - 2.0 * kCoverInset;
    const double ch = kH - 2.0 * kCoverInset;
    // A slightly larger shape beneath the cover leaves a dark one-pixel seam between it and the
    // metal.
    RoundedRect(cr, cx - 1.0, cx - 1.0, cw + 2.0, ch + 2.0, kCoverRadius + 1.0);
    SetSource(cr, Hex(0x1A1C20), 0.8);
    cairo_fill(cr);
    RoundedRect(cr, cx, cx, cw, ch, kCoverRadius);
    cairo_pattern_t* cover = cairo_pattern_create_linear(0.0, cx, 0.0, cx + ch);
    cairo_pattern_add_color_stop_rgb(cover, 0.0, 0.21, 0.23, 0.26);
    cairo_pattern_add_color_stop_rgb(cover, 0.5, 0.17, 0.18, 0.21);
    cairo_pattern_add_color_stop_rgb(cover, 1.0, 0.12, 0.13, 0.15);
    cairo_set_source(cr, cover);
    cairo_fill(cr);
    cairo_pattern_destroy(cover);

    // Side sheen: the cover curves away at its left and right edges.
    RoundedRect(cr, cx, cx, cw, ch, kCoverRadius);
    cairo_pattern_t* sheen = cairo_pattern_create_linear(cx, 0.0, cx + cw, 0.0);
    cairo_pattern_add_color_stop_rgba(sheen, 0.00, 1.0, 1.0, 1.0, 0.10);
    cairo_pattern_add_color_stop_rgba(sheen, 0.06, 1.0, 1.0, 1.0, 0.02);
    cairo_pattern_add_color_stop_rgba(sheen, 0.90, 0.0, 0.0, 0.0, 0.0);
    cairo_pattern_add_color_stop_rgba(sheen, 1.00, 0.0, 0.0, 0.0, 0.25);
    cairo_set_source(cr, sheen);
    cairo_fill(cr);
    cairo_pattern_destroy(sheen);

    cairo_set_line_width(cr, 1.0);
    RoundedRect(cr, cx + 0.5, cx + 0.5, cw - 1.0, ch - 1.0, kCoverRadius - 0.5);
    cairo_pattern_t* rim = cairo_pattern_create_linear(0.0, cx, 0.0, cx + ch);
    cairo_pattern_add_color_stop_rgba(rim, 0.0, 1.0, 1.0, 1.0, 0.30);
    cairo_pattern_add_color_stop_rgba(rim, 0.5, 1.0, 1.0, 1.0, 0.10);
    cairo_pattern_add_color_stop_rgba(rim, 1.0, 1.0, 1.0, 1.0, 0.04);
    cairo_set_source(cr, rim);
    cairo_stroke(cr);
    cairo_pattern_destroy(rim);
}

// Lays the dark glass that the speaker, wordmark and display window are later drawn on, so it must
// come before them. It spans y 30 to 296 and ends just above the keymat, which starts at 297.5.
void DrawGlassPanel(Canvas& canvas) {
    cairo_t* cr = canvas.Cr();
    const double x = 19.0;
    const double y = 30.0;
    const double w = kW - 38.0;
    const double h = 266.0;
    const double r = 26.0;

    RoundedRect(cr, x - 1.0, y - 1.0, w + 2.0, h + 2.0, r + 1.0);
    SetSource(cr, Hex(0x050607));
    cairo_fill(cr);
    RoundedRect(cr, x, y, w, h, r);
    cairo_pattern_t* glass = cairo_pattern_create_linear(0.0, y, 0.0, y + h);
    cairo_pattern_add_color_stop_rgb(glass, 0.0, 0.075, 0.082, 0.095);
    cairo_pattern_add_color_stop_rgb(glass, 1.0, 0.040, 0.044, 0.052);
    cairo_set_source(cr, glass);
    cairo_fill(cr);
    cairo_pattern_destroy(glass);

    // A broad diagonal reflection across the upper glass.
    cairo_save(cr);
    RoundedRect(cr, x, y, w, h, r);
    cairo_clip(cr);
    // The triangle runs 72% along the top edge and 42% down the left: 0.42 x 266 is about 112, so
    // it ends near y 142, above the display window.
    cairo_move_to(cr, x, y);
    cairo_line_to(cr, x + w * 0.72, y);
    cairo_line_to(cr, x, y + h * 0.42);
    cairo_close_path(cr);
    cairo_pattern_t* gloss = cairo_pattern_create_linear(x, y, x + w * 0.35, y + h * 0.2);
    cairo_pattern_add_color_stop_rgba(gloss, 0.0, 1.0, 1.0, 1.0, 0.10);
    cairo_pattern_add_color_stop_rgba(gloss, 1.0, 1.0, 1.0, 1.0, 0.015);
    cairo_set_source(cr, gloss);
    cairo_fill(cr);
    cairo_pattern_destroy(gloss);
    cairo_restore(cr);

    cairo_set_line_width(cr, 1.0);
    RoundedRect(cr, x + 0.5, y + 0.5, w - 1.0, h - 1.0, r - 0.5);
    cairo_pattern_t* edge = cairo_pattern_create_linear(0.0, y, 0.0, y + h);
    cairo_pattern_add_color_stop_rgba(edge, 0.0, 1.0, 1.0, 1.0, 0.22);
    cairo_pattern_add_color_stop_rgba(edge, 1.0, 1.0, 1.0, 1.0, 0.06);
    cairo_set_source(cr, edge);
    cairo_stroke(cr);
    cairo_pattern_destroy(edge);
}

void DrawSpeaker(Canvas& canvas) {
    cairo_t* cr = canvas.Cr();
    const double cx = kW / 2.0;
    const double cy = 64.0;
    const double w = 54.0;
    const double h = 8.0;

    // Chrome surround.
    RoundedRect(cr, cx - w / 2.0 - 2.0, cy - h / 2.0 - 2.0, w + 4.0, h + 4.0, h / 2.0 + 2.0);
    cairo_pattern_t* chrome = cairo_pattern_create_linear(0.0, cy - h, 0.0, cy + h);
    cairo_pattern_add_color_stop_rgb(chrome, 0.0, 0.85, 0.87, 0.90);
    cairo_pattern_add_color_stop_rgb(chrome, 0.5, 0.45, 0.48, 0.52);
    cairo_pattern_add_color_stop_rgb(chrome, 1.0, 0.75, 0.78, 0.81);
    cairo_set_source(cr, chrome);
    cairo_fill(cr);
    cairo_pattern_destroy(chrome);

    RoundedRect(cr, cx - w / 2.0, cy - h / 2.0, w, h, h / 2.0);
    SetSource(cr, Hex(0x07080A));
    cairo_fill(cr);

    // Grille holes.
    for (int row = 0; row < 2; ++row) {
        const double hy = cy - 1.5 + row * 3.0;
        // The second row is shifted by half the 3-pixel spacing, so its holes sit between those of
        // the first.
        const double offset = row * 1.5;
        // Holes start 5 pixels inside the slot's left end and stop 4 before its right. With the
        // 54-pixel slot, offsets from the centre run from -22 to +20 in the first row and from
        // -20.5 to +21.5 in the second, 15 holes each.
        for (double hx = cx - w / 2.0 + 5.0 + offset; hx < cx + w / 2.0 - 4.0; hx += 3.0) {
            cairo_arc(cr, hx, hy, 0.8, 0.0, 2.0 * M_PI);
            SetSource(cr, Hex(0x3A4048));
            cairo_fill(cr);
        }
    }

    // Status lamp beside the earpiece.
    const double lx = cx + w / 2.0 + 16.0;
    cairo_arc(cr, lx, cy, 2.6, 0.0, 2.0 * M_PI);
    SetSource(cr, Hex(0x1B2A22));
    cairo_fill(cr);
    // A smaller, offset dot serves as the reflection, towards the upper left like the light on the
    // keys.
    cairo_arc(cr, lx - 0.7, cy - 0.7, 1.0, 0.0, 2.0 * M_PI);
    SetSource(cr, Hex(0x6FA58A), 0.6);
    cairo_fill(cr);
}

void DrawWordmark(Canvas& canvas) {
    cairo_t* cr = canvas.Cr();
    TextStyle style;
    style.weight = Weight::Bold;
    style.sizePx = 12.0;
    const double cy = 118.0;
    SetSource(cr, Hex(0xA8B0BA));
    TextCentred(cr, "mini", style, kW / 2.0, cy);
    // A small wave over the last i, our own mark.
    double w = 0.0;
    double h = 0.0;
    // Measures the glyphs as drawn, so that the wave follows the text if the font or size changes:
    // x is 1.5 pixels in from the right end of the ink, y one pixel above half its height.
    TextInkSize(cr, "mini", style, &w, &h);
    const double x = kW / 2.0 + w / 2.0 - 1.5;
    const double y = cy - h / 2.0 - 1.0;
    cairo_set_line_width(cr, 1.3);
    // The cap style stays set on the context, so strokes drawn later with open ends, such as the
    // highlight under the microphone, are rounded too.
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_move_to(cr, x - 4.0, y);
    // Both control points are 3.5 above the ends, so the arc peaks at three quarters of that,
    // about 2.6 pixels above y.
    cairo_curve_to(cr, x - 2.0, y - 3.5, x + 2.0, y - 3.5, x + 4.0, y);
    SetSource(cr, Hex(0x6FB6E8));
    cairo_stroke(cr);
}

void DrawDisplayWindow(Canvas& canvas) {
    cairo_t* cr = canvas.Cr();
    // With the 4-pixel bezel this gives a square from (44, 152) with sides of 136, and the lip
    // adds another 1.5 on each side.
    const double x0 = kDisplayX - kBezel;
    const double y0 = kDisplayY - kBezel;
    const double side = kDisplaySide + 2.0 * kBezel;

    // Raised lip around the inset, then the dark frame itself.
    RoundedRect(cr, x0 - 1.5, y0 - 1.5, side + 3.0, side + 3.0, 4.5);
    // Dark above and light below, the opposite of an edge standing up under light from above, so
    // the window looks sunk into the glass.
    cairo_pattern_t* lip = cairo_pattern_create_linear(0.0, y0, 0.0, y0 + side);
    cairo_pattern_add_color_stop_rgb(lip, 0.0, 0.01, 0.01, 0.015);
    cairo_pattern_add_color_stop_rgb(lip, 1.0, 0.24, 0.26, 0.29);
    cairo_set_source(cr, lip);
    cairo_fill(cr);
    cairo_pattern_destroy(lip);
    RoundedRect(cr, x0, y0, side, side, 3.0);
    SetSource(cr, Hex(0x030405));
    cairo_fill(cr);
    RoundedRect(cr, x0 + 1.0, y0 + 1.0, side - 2.0, side - 2.0, 2.0);
    SetSource(cr, Hex(0x0B0D10));
    cairo_fill(cr);

    // The display's own area: switched-off glass; the program draws over it.
    cairo_rectangle(cr, kDisplayX, kDisplayY, kDisplaySide, kDisplaySide);
    SetSource(cr, Hex(0x10161B));
    cairo_fill(cr);
}

void DrawMicrophone(Canvas& canvas) {
    cairo_t* cr = canvas.Cr();
    const double cx = kW / 2.0;
    const double cy = 543.0;
    RoundedRect(cr, cx - 7.0, cy - 1.5, 14.0, 3.0, 1.5);
    SetSource(cr, Hex(0x050607));
    cairo_fill(cr);
    cairo_set_line_width(cr, 1.0);
    // A faint light line just under the slot acts as its lit lower edge, which makes the slot look
    // cut in.
    cairo_move_to(cr, cx - 6.0, cy + 2.5);
    cairo_line_to(cr, cx + 6.0, cy + 2.5);
    SetSource(cr, Hex(0xFFFFFF), 0.12);
    cairo_stroke(cr);
}

void DrawCloseButton(Canvas& canvas) {
    cairo_t* cr = canvas.Cr();
    const double cx = 213.0;
    const double cy = 12.0;
    const double r = 7.0;

    // Each fill empties the current path, so the next arc starts afresh with no line joining it to
    // the previous circle.
    cairo_arc(cr, cx + 0.4, cy + 0.8, r + 1.2, 0.0, 2.0 * M_PI);
    SetSource(cr, Hex(0x000000), 0.35);
    cairo_fill(cr);
    cairo_arc(cr, cx, cy, r + 1.0, 0.0, 2.0 * M_PI);
    cairo_pattern_t* ring = cairo_pattern_create_linear(0.0, cy - r, 0.0, cy + r);
    cairo_pattern_add_color_stop_rgb(ring, 0.0, 0.93, 0.94, 0.96);
    cairo_pattern_add_color_stop_rgb(ring, 1.0, 0.45, 0.48, 0.52);
    cairo_set_source(cr, ring);
    cairo_fill(cr);
    cairo_arc(cr, cx, cy, r, 0.0, 2.0 * M_PI);
    // The inner circle is off centre, up and to the left, which places the bright spot there and
    // makes the button look domed.
    cairo_pattern_t* face = cairo_pattern_create_radial(cx - 2.0, cy - 3.0, 1.0, cx, cy, r);
    cairo_pattern_add_color_stop_rgb(face, 0.0, 0.40, 0.43, 0.48);
    cairo_pattern_add_color_stop_rgb(face, 1.0, 0.15, 0.16, 0.19);
    cairo_set_source(cr, face);
    cairo_fill(cr);
    cairo_pattern_destroy(face);
    cairo_pattern_destroy(ring);

    cairo_set_line_width(cr, 1.6);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    const double a = 2.8;
    cairo_move_to(cr, cx - a, cy - a);
    cairo_line_to(cr, cx + a, cy + a);
    cairo_move_to(cr, cx + a, cy - a);
    cairo_line_to(cr, cx - a, cy + a);
    SetSource(cr, Hex(0xF0F2F5));
    cairo_stroke(cr);
}

// Lays the dark bed under the keys. It has to be on the canvas before DrawKeys, which darkens and
// tints these pixels instead of painting a background of its own.
void DrawKeymat(Canvas& canvas) {
    cairo_t* cr = canvas.Cr();
    const double x = 26.5;
    const double y = 297.5;
    const double w = kW - 2.0 * x;
    const double h = 219.0;
    RoundedRect(cr, x, y, w, h, 16.0);
    SetSource(cr, Hex(0x0E0F12));
    cairo_fill(cr);
    cairo_set_line_width(cr, 1.0);
    RoundedRect(cr, x - 0.5, y - 0.5, w + 1.0, h + 1.0, 16.5);
    cairo_pattern_t* lip = cairo_pattern_create_linear(0.0, y, 0.0, y + h);
    cairo_pattern_add_color_stop_rgba(lip, 0.0, 0.0, 0.0, 0.0, 0.6);
    cairo_pattern_add_color_stop_rgba(lip, 1.0, 1.0, 1.0, 1.0, 0.12);
    cairo_set_source(cr, lip);
    cairo_stroke(cr);
    cairo_pattern_destroy(lip);
}

// ---------------------------------------------------------------------------------------------
// Keys, shaded per pixel from their distance fields.

struct Vec3 {
    double x;
    double y;
    double z;
};

// Scales to length 1. A zero vector would divide by zero; the vectors passed in this code have a
// positive z, so the length is never 0.
Vec3 Normalise(Vec3 v) {
    const double len = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    return {v.x / len, v.y / len, v.z / len};
}

double Dot(Vec3 a, Vec3 b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

bool NearKey(int key, double x, double y, double margin) {
    const PixelBox& b = kKeys[key].box;
    return x >= b.x0 - margin && x <= b.x1 + 1 + margin && y >= b.y0 - margin &&
           y <= b.y1 + 1 + margin;
}

// Colour of one point of a key. d is the VisualDistance there and (gx, gy) the unit direction in
// which it grows, that is, outwards. The caller handles partial coverage at the edge, so points up
// to half a pixel outside, where t is slightly negative, are shaded as well.
Colour ShadeKey(int key, double y, double d, double gx, double gy, bool lit) {
    const Material m = MaterialOf(key);
    const PixelBox& b = kKeys[key].box;
    const double t = -d;
    // 0 at the top of the key's box and 1 at its bottom, using the far edge y1 + 1 for the same
    // reason as NearKey.
    const double rel = Clamp01((y - b.y0) / (b.y1 + 1 - b.y0));
    const Face face = FaceOf(m, lit);
    Colour base = Mix(face.top, face.bottom, rel);

    // The OK key: a chrome ring around a dark dome.
    double bevel = kBevelPx;
    if (m == Material::Ok) {
        if (t < 3.2) {
            base = lit ? Mix(Hex(0xF0F6FF), Hex(0x9DB4CC), rel)
                       : Mix(Hex(0xE6E9ED), Hex(0x8D949C), rel);
            bevel = 3.2;
        } else {
            bevel = 6.0;
            // Depth past the ring. The tilt is strongest at the ring's inner edge, 0.9, and falls
            // evenly to 0 six pixels further in: at td = 3 it is 0.45.
            const double td = t - 3.2;
            const double slope = td < bevel ? (1.0 - td / bevel) * 0.9 : 0.0;
            // The signs are the reverse of the bevel further down: the surface leans towards the
            // middle, so the upper left side comes out darker and the lower right side lighter.
            const Vec3 n = Normalise({-gx * slope, -gy * slope, 1.0});
            const Vec3 light = Normalise({-0.45, -0.75, 0.9});
            // Dividing by light.z makes a flat surface score exactly 1, so its base colour passes
            // through the scaling unchanged; tilting towards the light gives more, away from it
            // less.
            const double shade = Dot(n, light) / light.z;
            Colour c = Scale(base, 0.55 + 0.45 * shade);
            const double specular = std::pow(
                std::max(Dot(Normalise({n.x, n.y, n.z}), Normalise({-0.25, -0.4, 1.0})), 0.0),
                60.0);
            c = Mix(c, Hex(0xFFFFFF), specular * 0.25);
            return c;
        }
    }

    double slope = 0.0;
    if (t < bevel) {
        const double u = 1.0 - t / bevel;
        // Steepest at the edge and levelling off with the square: 1.8 at t = 0, 0.45 at t = 1.6, 0
        // from t = 3.2. Squaring lets the bevel run into the flat face without a crease.
        slope = u * u * 1.8;
    }
    // The gradient points outward; a bevel facing outward tilts the surface that way.
    const Vec3 n = Normalise({gx * slope, gy * slope, 1.0});
    const Vec3 light = Normalise({-0.45, -0.75, 0.9});
    const double shade = Dot(n, light) / light.z;
    // At t = 0 a straight top edge gets a factor of about 1.12 and a bottom edge about 0.32. The
    // lower limit keeps surfaces turned far from the light from going negative.
    Colour c = Scale(base, std::clamp(0.45 + 0.55 * shade, 0.0, 1.6));
    // Halfway between the light and a viewer straight ahead, as in Blinn-Phong shading. Even a
    // flat face scores about 0.16 here, which adds roughly 9% white on silver keys and 6% on the
    // rest.
    const Vec3 half = Normalise({light.x, light.y, light.z + 1.0});
    const double specular = std::pow(std::max(Dot(n, half), 0.0), 24.0);
    const double specStrength = m == Material::Silver ? 0.55 : 0.35;
    c = Mix(c, Hex(0xFFFFFF),
            Clamp01(specular * specStrength * (1.0 - std::min(slope, 1.0) * 0.2)));
    // Gloss on the upper part of the face.
    c = Mix(c, Hex(0xFFFFFF), 0.05 * (1.0 - rel) * SmoothStep(0.0, bevel, t));
    return c;
}

void DrawKeys(Canvas& canvas, bool lit) {
    // Cairo may hold back drawing, so it must be flushed before pixels are read or written
    // directly. MarkDirty must follow the changes, or later Cairo drawing may work from stale
    // contents.
    canvas.Flush();
    // Reaches a few pixels past the kLit rectangle on each side (x 26..200 against 29..197, y
    // 296..518 against 300..515), which gives shadow and glow room to fade. RenderSkins puts the
    // unlit pixels back there.
    const int x0 = 26;
    const int x1 = 200;
    const int y0 = 296;
    const int y1 = 518;
    const double h = 0.35;
    for (int py = y0; py <= y1; ++py) {
        for (int px = x0; px <= x1; ++px) {
            const double x = px + 0.5;
            const double y = py + 0.5;
            Colour out = canvas.GetColour(px, py);

            // Shadow cast down onto the keymat, and the groove darkening between keys.
            double nearest = 1e9;
            // Stays this large when no key is near, and the exponentials below then come to 0,
            // leaving the pixel as it was.
            double shadowDist = 1e9;
            // Numbering starts at 1 because 0 stands for no key, and stops before kKeyClose, which
            // DrawCloseButton has already drawn.
            for (int k = 1; k < kKeyClose; ++k) {
                // Six pixels are enough: at that distance the shadow is down to 0.75 x exp(-6 /
                // 1.6), about 0.018, and the glow to about 0.020.
                if (!NearKey(k, x, y, 6.0)) {
                    continue;
                }
                nearest = std::min(nearest, VisualDistance(k, x, y));
                // Measuring from a point up and to the left is the same as moving the key's shape
                // 0.3 right and 1.3 down, away from the light.
                shadowDist = std::min(shadowDist, VisualDistance(k, x - 0.3, y - 1.3));
            }
            // At -0.5 or deeper the key covers the pixel completely, so nothing underneath would
            // show.
            if (nearest > -0.5) {
                const double shadow = 0.75 * std::exp(-std::max(shadowDist, 0.0) / 1.6);
                out = Scale(out, 1.0 - shadow);
                if (lit) {
                    // Backlight leaking out from under the keys.
                    const double glow = 0.30 * std::exp(-std::max(nearest, 0.0) / 2.2);
                    out = Mix(out, Hex(0x3FA8FF), glow);
                }
            }

            for (int k = 1; k < kKeyClose; ++k) {
                if (!NearKey(k, x, y, 2.0)) {
                    continue;
                }
                const double d = VisualDistance(k, x, y);
                // Treats the edge as straight within a pixel: a centre on the outline gives 0.5,
                // half a pixel inside gives 1, half a pixel outside 0. This is the antialiasing,
                // and KeyCoverage reports the same number.
                const double coverage = Clamp01(0.5 - d);
                if (coverage <= 0.0) {
                    continue;
                }
                // Central differences give the outward direction. The step size cancels out in the
                // division by len. Where the field is level, len is near 0 and the vector is left
                // tiny instead of being blown up.
                double gx = VisualDistance(k, x + h, y) - VisualDistance(k, x - h, y);
                double gy = VisualDistance(k, x, y + h) - VisualDistance(k, x, y - h);
                const double len = std::hypot(gx, gy);
                if (len > 1e-9) {
                    gx /= len;
                    gy /= len;
                }
                const Colour key = ShadeKey(k, y, d, gx, gy, lit);
                out = Mix(out, key, coverage);
            }
            canvas.SetColour(px, py, out);
        }
    }
    canvas.MarkDirty();
}

// ---------------------------------------------------------------------------------------------
// Labels.

enum class LabelGroup { OnGraphite, OnSilver };

// x and y are the digit's centre; DrawLabels finds the place of the letters from them by a fixed
// drop.
struct DigitLabel {
    int key;
    const char* digit;
    const char* letters;
    double x;
    double y;
};

// Digit above its letters, or beside them where the key is wider than tall.
constexpr DigitLabel kDigitLabels[] = {
    {kKey1, "1", "", 47.0, 357.0},     {kKey3, "3", "DEF", 178.0, 357.0},
    {kKey7, "7", "PQRS", 49.0, 474.0}, {kKey9, "9", "WXYZ", 176.0, 474.0},
    {kKey0, "0", "+", 112.5, 494.0},   {kKeyOk, "5", "JKL", 112.5, 412.0},
};

// Carries separate positions for digit, letters and arrow, since the up and down keys put digit
// and letters side by side while the left and right keys stack them.
struct NavLabel {
    int key;
    const char* digit;
    const char* letters;
    double digitX;
    double digitY;
    double lettersX;
    double lettersY;
    double arrowX;
    double arrowY;
    double arrowAngle;  // radians; 0 points right
};

// Angles follow screen coordinates, where y grows downwards, so -pi/2 points up.
constexpr NavLabel kNavLabels[] = {
    {kKeyUp, "2", "ABC", 104.0, 371.5, 121.0, 372.0, 112.5, 357.0, -M_PI / 2.0},
    {kKeyDown, "8", "TUV", 104.0, 458.0, 121.0, 458.5, 112.5, 472.0, M_PI / 2.0},
    {kKeyLeft, "4", "GHI", 61.0, 409.0, 61.0, 421.5, 41.0, 414.5, M_PI},
    {kKeyRight, "6", "MNO", 164.0, 409.0, 164.0, 421.5, 184.0, 414.5, 0.0},
};

TextStyle DigitStyle() {
    TextStyle s;
    s.weight = Weight::Bold;
    s.sizePx = 13.0;
    return s;
}

TextStyle LetterStyle() {
    TextStyle s;
    s.weight = Weight::Bold;
    s.sizePx = 7.0;
    s.condensed = true;
    return s;
}

void Arrow(cairo_t* cr, double x, double y, double angle) {
    const double len = 4.0;
    const double half = 4.2;
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    // Turns a point of the arrow (u along its direction, v across it) by the angle and adds it to
    // the path. For the up key, the tip (4, 0) at -pi/2 lands at (x, y - 4). On an empty path the
    // first line_to acts as a move_to, so no start point is needed.
    auto at = [&](double u, double v) { cairo_line_to(cr, x + u * c - v * s, y + u * s + v * c); };
    cairo_new_path(cr);
    at(len, 0.0);
    at(-len * 0.6, half);
    at(-len * 0.6, -half);
    cairo_close_path(cr);
    cairo_fill(cr);
}

void Voicemail(cairo_t* cr, double x, double y) {
    const double r = 2.4;
    const double dx = 4.2;
    cairo_set_line_width(cr, 1.3);
    cairo_new_path(cr);
    cairo_arc(cr, x - dx, y, r, 0.0, 2.0 * M_PI);
    // Without a new sub-path, cairo_arc would draw a line from the end of the first circle to the
    // start of the second.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + dx, y, r, 0.0, 2.0 * M_PI);
    cairo_move_to(cr, x - dx, y + r);
    cairo_line_to(cr, x + dx, y + r);
    cairo_stroke(cr);
}

void SoftKeyBar(cairo_t* cr, int key) {
    const PixelBox& b = kKeys[key].box;
    // The + 1 turns inclusive bounds into the true middle: pixels 10..19 give 15.0.
    const double cx = (b.x0 + b.x1 + 1) / 2.0;
    const double cy = (b.y0 + b.y1 + 1) / 2.0;
    RoundedRect(cr, cx - 8.0, cy - 1.5, 16.0, 3.0, 1.5);
    cairo_fill(cr);
}

// Draws one group's labels with the current source; the colours are set by the caller.
void DrawLabels(cairo_t* cr, LabelGroup group, bool primary) {
    // One call draws either the main marks (digits, arrows, nub, soft-key bars) or the secondary
    // ones (letters, voicemail sign, plus), so that the caller can set a colour for each. It also
    // draws into the halo's mask, where the legend colours play no part.
    const TextStyle digit = DigitStyle();
    const TextStyle letters = LetterStyle();
    if (group == LabelGroup::OnGraphite) {
        for (const DigitLabel& l : kDigitLabels) {
            if (primary) {
                TextCentred(cr, l.digit, digit, l.x, l.y);
                if (l.key == kKeyOk) {
                    // Tactile nub above the 5.
                    cairo_arc(cr, l.x, l.y - 11.0, 1.3, 0.0, 2.0 * M_PI);
                    cairo_fill(cr);
                }
            } else if (l.key == kKey1) {
                // The 1 shows this sign where other keys have letters.
                Voicemail(cr, l.x, l.y + 14.0);
            } else if (l.key == kKey0) {
                TextStyle plus = letters;
                plus.sizePx = 10.0;
                plus.condensed = false;
                TextCentred(cr, l.letters, plus, l.x, l.y + 12.5);
            } else {
                TextCentred(cr, l.letters, letters, l.x, l.y + 13.0);
            }
        }
        if (primary) {
            // Relies on the soft keys having consecutive numbers.
            for (int k = kSoftKey1; k <= kSoftKey4; ++k) {
                SoftKeyBar(cr, k);
            }
        }
        return;
    }
    for (const NavLabel& l : kNavLabels) {
        if (primary) {
            TextCentred(cr, l.digit, digit, l.digitX, l.digitY);
            Arrow(cr, l.arrowX, l.arrowY, l.arrowAngle);
        } else {
            TextCentred(cr, l.letters, letters, l.lettersX, l.lettersY);
        }
    }
}

struct LabelColours {
    Colour primary;
    Colour secondary;
    // Halo colour, read only for the lit picture.
    Colour glow;
};

LabelColours ColoursOf(LabelGroup group, bool lit) {
    if (group == LabelGroup::OnGraphite) {
        return lit ? LabelColours{Hex(0xFFFFFF), Hex(0xD8F1FF), Hex(0x8AD4FF)}
                   : LabelColours{Hex(0xF1F4F7), Hex(0xA9B3BF), Hex(0x000000)};
    }
    return lit ? LabelColours{Hex(0x0A63C8), Hex(0x1873D0), Hex(0x5CC0FF)}
               : LabelColours{Hex(0x262B31), Hex(0x505A66), Hex(0x000000)};
}

void DrawAllLabels(Canvas& canvas, bool lit) {
    cairo_t* cr = canvas.Cr();
    for (LabelGroup group : {LabelGroup::OnGraphite, LabelGroup::OnSilver}) {
        const LabelColours colours = ColoursOf(group, lit);
        if (lit) {
            // Backlit legends: a soft halo under the glyphs.
            Mask glow = RenderMask(canvas.Width(), canvas.Height(), [&](cairo_t* m) {
                // Both passes go into one mask, so digits and letters share a single halo.
                DrawLabels(m, group, true);
                DrawLabels(m, group, false);
            });
            // Two passes, of 2 and then 1, fall off more gently than a single box would.
            glow.BoxBlur(2);
            glow.BoxBlur(1);
            // Needed on each turn of the loop, because the previous group's labels were drawn
            // through Cairo after the last MarkDirty.
            canvas.Flush();
            for (int y = kLitTop; y <= kLitBottom; ++y) {
                for (int x = kLitLeft; x <= kLitRight; ++x) {
                    // Blurring thins the mask, so it is strengthened and then capped: 0.5 gives
                    // 0.7, and from about 0.61 upwards the halo stays at 0.85, letting some of the
                    // key show through.
                    const double a = std::min(glow.At(x, y) * 1.4, 0.85);
                    if (a > 0.0) {
                        canvas.SetColour(x, y, Mix(canvas.GetColour(x, y), colours.glow, a));
                    }
                }
            }
            canvas.MarkDirty();
        }
        // The glyphs go on after the halo, so their edges stay sharp.
        SetSource(cr, colours.primary);
        DrawLabels(cr, group, true);
        SetSource(cr, colours.secondary);
        DrawLabels(cr, group, false);
    }
}

std::vector<uint32_t> Pixels(Canvas& canvas) {
    // The labels were the last thing drawn through Cairo and have to reach the surface before its
    // pixels are read.
    canvas.Flush();
    std::vector<uint32_t> out(static_cast<size_t>(canvas.Width()) * canvas.Height());
    for (int y = 0; y < canvas.Height(); ++y) {
        for (int x = 0; x < canvas.Width(); ++x) {
            out[static_cast<size_t>(y) * canvas.Width() + x] = canvas.Get(x, y);
        }
    }
    return out;
}

// The lit flag affects only the keys and labels; the other steps are the same for both pictures.
// The keymat goes before DrawKeys, which blends onto it, and the labels come last so that they lie
// on top of the key faces.
std::vector<uint32_t> RenderSkin(bool lit) {
    Canvas canvas(kSkinWidth, kSkinHeight);
    DrawBody(canvas);
    DrawGlassPanel(canvas);
    DrawSpeaker(canvas);
    DrawWordmark(canvas);
    DrawDisplayWindow(canvas);
    DrawKeymat(canvas);
    DrawMicrophone(canvas);
    DrawCloseButton(canvas);
    DrawKeys(canvas, lit);
    DrawAllLabels(canvas, lit);
    return Pixels(canvas);
}

}  // namespace

// CheckHitMap in main.cpp samples this at pixel centres to find keys painted outside their
// regions. Coverage begins once the point is less than half a pixel from the outline.
double KeyCoverage(int key, double x, double y) {
    return Clamp01(0.5 - VisualDistance(key, x, y));
}

SkinPictures RenderSkins() {
    SkinPictures out{RenderSkin(false), RenderSkin(true)};
    // Only the keypad may light up; everything else is taken from the unlit picture.
    for (int y = 0; y < kSkinHeight; ++y) {
        for (int x = 0; x < kSkinWidth; ++x) {
            // The right and bottom bounds belong to the rectangle. Backlight that spilled past it
            // is discarded, so swapping this rectangle alone is enough to turn one picture into
            // the other.
            const bool inside = x >= kLitLeft && x <= kLitRight && y >= kLitTop && y <= kLitBottom;
            if (!inside) {
                const size_t i = static_cast<size_t>(y) * kSkinWidth + x;
                out.lit[i] = out.skin[i];
            }
        }
    }
    return out;
}

}  // namespace assetgen
