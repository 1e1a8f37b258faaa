/*
 * Renders the two parts of a phone's idle screen, a status bar and a main area, into byte streams
 * of 16-bit pixels with 5 red, 6 green and 5 blue bits, high byte first. Each part is drawn with
 * cairo, flushed, then read back row by row and packed. The status bar is rounded to the nearest
 * code throughout, whereas the main area is compared with a second canvas holding only the sky,
 * and pixels that match it are dithered. WirePixelToRgb goes the other way, from two stream bytes
 * to a 24-bit colour.
 */
#include "Idle.h"

#include <algorithm>
#include <cmath>

#include "Canvas.h"

namespace assetgen {

namespace {

constexpr double kSide = kScreenWidth;

// 4 x 4 ordered-dither thresholds.
constexpr int kBayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};

uint16_t Pack(int r5, int g6, int b5) {
    // The fields are not masked, so a value out of range would spill into its neighbour. Nearest
    // and Dithered clamp for this reason.
    return static_cast<uint16_t>(r5 << 11 | g6 << 5 | b5);
}

// Nearest code for a channel that the display shows as code << shift.
int Nearest(double v255, int shift, int max) {
    // Rounding can pass the top code: 255 / 8 = 31.875 rounds to 32, which the clamp brings back
    // to 31.
    return std::clamp(static_cast<int>(std::lround(v255 / (1 << shift))), 0, max);
}

int Dithered(double v255, int shift, int max, double threshold) {
    // The threshold decides how many pixels of a 4 x 4 tile round up. A value of 100 with shift 3
    // is 12.5, so the eight cells with a threshold above one half give 13 and the rest 12,
    // averaging 12.5.
    return std::clamp(static_cast<int>(std::floor(v255 / (1 << shift) + threshold)), 0, max);
}

uint16_t PackNearest(uint32_t rgb) {
    return Pack(Nearest((rgb >> 16) & 0xFF, 3, 31), Nearest((rgb >> 8) & 0xFF, 2, 63),
                Nearest(rgb & 0xFF, 3, 31));
}

void Append(std::vector<uint8_t>& out, uint16_t v) {
    // The high byte goes first, matching the argument order of WirePixelToRgb.
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// ---------------------------------------------------------------------------------------------
// Status bar.

constexpr Colour kBarTop{0.86, 0.93, 0.985};
constexpr Colour kBarBottom{0.72, 0.85, 0.95};
constexpr uint32_t kSeparator = 0x3E5468;
constexpr uint32_t kIconBlue = 0x1E4B75;

void DrawSignal(cairo_t* cr) {
    // Four bars on whole pixels, columns 4..29.
    SetSource(cr, Hex(kIconBlue));
    for (int i = 0; i < 4; ++i) {
        // Heights are 3, 6, 9 and 12 with all feet at y = 13. Whole-pixel edges keep the bars free
        // of antialiased borders.
        const double h = 3.0 * (i + 1);
        cairo_rectangle(cr, 4.0 + i * 7.0, 13.0 - h, 5.0, h);
    }
    cairo_fill(cr);
}

void DrawLogo(cairo_t* cr) {
    // Columns 49..78: our wordmark with its small wave.
    TextStyle style;
    style.weight = Weight::Bold;
    style.sizePx = 11.0;
    style.hinted = true;
    SetSource(cr, Hex(kIconBlue));
    TextCentred(cr, "mini", style, 62.0, 9.0);
    cairo_set_line_width(cr, 1.2);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_move_to(cr, 71.0, 5.0);
    // The curve does not reach its control points: its crest is at y = 2.9, midway between the two
    // ends.
    cairo_curve_to(cr, 72.5, 2.2, 75.5, 2.2, 77.0, 5.0);
    SetSource(cr, Hex(0x2F8FD8));
    cairo_stroke(cr);
}

void DrawBattery(cairo_t* cr) {
    // Columns 98..123: the body 98..120, the terminal 121..123.
    cairo_rectangle(cr, 98.0, 3.0, 23.0, 10.0);
    SetSource(cr, Hex(0x2C3E4F));
    cairo_fill(cr);
    cairo_rectangle(cr, 121.0, 6.0, 3.0, 4.0);
    cairo_fill(cr);
    // Inset by one pixel on each side, so the dark body painted before it remains as an outline.
    cairo_rectangle(cr, 99.0, 4.0, 21.0, 8.0);
    SetSource(cr, Hex(0xE8F2EA));
    cairo_fill(cr);
    for (int i = 0; i < 3; ++i) {
        // Cells are 5.5 wide at a step of 6.5, which leaves a one-pixel gap: 100 to 105.5, 106.5
        // to 112 and 113 to 118.5.
        const double x = 100.0 + i * 6.5;
        cairo_rectangle(cr, x, 5.0, 5.5, 6.0);
        cairo_pattern_t* g = cairo_pattern_create_linear(0.0, 5.0, 0.0, 11.0);
        cairo_pattern_add_color_stop_rgb(g, 0.0, 0.45, 0.85, 0.40);
        cairo_pattern_add_color_stop_rgb(g, 1.0, 0.12, 0.58, 0.18);
        cairo_set_source(cr, g);
        cairo_fill(cr);
        cairo_pattern_destroy(g);
    }
}

std::vector<uint8_t> RenderStatus() {
    Canvas canvas(kScreenWidth, kStatusLines);
    cairo_t* cr = canvas.Cr();
    // The gradient ends one line early because the bottom line is the separator.
    cairo_pattern_t* bar = cairo_pattern_create_linear(0.0, 0.0, 0.0, kStatusLines - 1.0);
    cairo_pattern_add_color_stop_rgb(bar, 0.0, kBarTop.r, kBarTop.g, kBarTop.b);
    cairo_pattern_add_color_stop_rgb(bar, 1.0, kBarBottom.r, kBarBottom.g, kBarBottom.b);
    cairo_rectangle(cr, 0.0, 0.0, kSide, kStatusLines - 1.0);
    cairo_set_source(cr, bar);
    cairo_fill(cr);
    cairo_pattern_destroy(bar);
    cairo_rectangle(cr, 0.0, kStatusLines - 1.0, kSide, 1.0);
    SetSource(cr, Hex(kSeparator));
    cairo_fill(cr);

    DrawSignal(cr);
    DrawLogo(cr);
    DrawBattery(cr);
    canvas.Flush();

    std::vector<uint8_t> out;
    out.reserve(kScreenWidth * kStatusLines * 2);
    for (int y = 0; y < kStatusLines; ++y) {
        for (int x = 0; x < kScreenWidth; ++x) {
            Append(out, PackNearest(canvas.Get(x, y)));
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Main area.

constexpr Colour kSkyTop{0.72, 0.85, 0.96};
constexpr Colour kSkyBottom{0.965, 0.978, 0.99};

Colour SkyAt(double line) {
    // Dividing by the line count less one makes the first line exactly the top colour and the last
    // exactly the bottom colour.
    return Mix(kSkyTop, kSkyBottom, line / (kMainLines - 1.0));
}

void DrawSky(cairo_t* cr) {
    for (int y = 0; y < kMainLines; ++y) {
        // Each line is one flat colour on whole pixels. RenderMain depends on that, since two
        // canvases painted this way must match exactly wherever nothing else is drawn.
        cairo_rectangle(cr, 0.0, y, kSide, 1.0);
        SetSource(cr, SkyAt(y));
        cairo_fill(cr);
    }
}

void DrawAntenna(cairo_t* cr) {
    const double cx = 64.0;
    const double head = 30.0;
    const Colour mast = Hex(0x24507C);

    // Waves on both sides of the head, fading outward.
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_width(cr, 2.2);
    const double spread = 0.62;
    for (int i = 0; i < 3; ++i) {
        // Radii are 8, 14.5 and 21, with opacity 1, 0.75 and 0.5.
        const double r = 8.0 + i * 6.5;
        const double alpha = 1.0 - i * 0.25;
        SetSource(cr, Hex(0x2B7FC8), alpha);
        cairo_new_path(cr);
        cairo_arc(cr, cx, head, r, -spread, spread);
        cairo_stroke(cr);
        cairo_new_path(cr);
        cairo_arc(cr, cx, head, r, M_PI - spread, M_PI + spread);
        cairo_stroke(cr);
    }

    // Mast on a tripod, a ball on top.
    SetSource(cr, mast);
    // The round line cap set for the waves is context state and still applies to the mast and
    // tripod.
    cairo_set_line_width(cr, 2.4);
    cairo_move_to(cr, cx, head);
    cairo_line_to(cr, cx, 54.0);
    cairo_stroke(cr);
    cairo_set_line_width(cr, 1.8);
    cairo_move_to(cr, cx, 40.0);
    cairo_line_to(cr, cx - 8.0, 55.0);
    cairo_move_to(cr, cx, 40.0);
    cairo_line_to(cr, cx + 8.0, 55.0);
    // At y = 49 the legs are 9 / 15 of the way down and 4.8 from the centre, so this crossbar just
    // meets them. Moving the legs means recomputing it.
    cairo_move_to(cr, cx - 4.7, 49.0);
    cairo_line_to(cr, cx + 4.7, 49.0);
    cairo_stroke(cr);
    cairo_move_to(cr, cx - 11.0, 55.5);
    cairo_line_to(cr, cx + 11.0, 55.5);
    cairo_stroke(cr);
    // Drawn after the mast so that the ball covers its upper end; the source is still the mast
    // colour.
    cairo_arc(cr, cx, head, 3.6, 0.0, 2.0 * M_PI);
    cairo_fill(cr);
    cairo_arc(cr, cx - 1.1, head - 1.2, 1.2, 0.0, 2.0 * M_PI);
    SetSource(cr, Hex(0x9CC8EE));
    cairo_fill(cr);
}

void DrawCaption(cairo_t* cr) {
    TextStyle first;
    first.weight = Weight::Bold;
    first.sizePx = 11.0;
    first.hinted = true;
    // Copied after size and hinting are set, so the two caption lines differ only in weight.
    TextStyle second = first;
    second.weight = Weight::Regular;
    SetSource(cr, Hex(0x1A3350));
    TextCentred(cr, "WLAN-Verbindung", first, 64.0, 76.0);
    TextCentred(cr, "wird aufgebaut ...", second, 64.0, 91.0);
}

std::vector<uint8_t> RenderMain() {
    Canvas picture(kScreenWidth, kMainLines);
    Canvas sky(kScreenWidth, kMainLines);
    DrawSky(picture.Cr());
    DrawSky(sky.Cr());
    DrawAntenna(picture.Cr());
    DrawCaption(picture.Cr());
    picture.Flush();
    sky.Flush();

    // The plain sky is dithered so its gradient does not band; icon and text are not, to stay
    // crisp.
    std::vector<uint8_t> out;
    out.reserve(kScreenWidth * kMainLines * 2);
    for (int y = 0; y < kMainLines; ++y) {
        const Colour c = SkyAt(y);
        for (int x = 0; x < kScreenWidth; ++x) {
            const uint32_t p = picture.Get(x, y);
            // Any difference from the plain sky, including a faint antialiased edge, counts as
            // icon or text.
            if (p != sky.Get(x, y)) {
                Append(out, PackNearest(p));
                continue;
            }
            // Adding 0.5 centres the thresholds, which run from 1/32 to 31/32, so a value that is
            // already an exact code is never raised.
            const double t = (kBayer[y % 4][x % 4] + 0.5) / 16.0;
            // Dithering starts from the computed sky colour and not from p, which has already been
            // rounded to 8 bits and has lost the fraction.
            Append(out, Pack(Dithered(c.r * 255.0, 3, 31, t), Dithered(c.g * 255.0, 2, 63, t),
                             Dithered(c.b * 255.0, 3, 31, t)));
        }
    }
    return out;
}

}  // namespace

IdlePictures RenderIdle() {
    return {RenderStatus(), RenderMain()};
}

uint32_t WirePixelToRgb(uint8_t high, uint8_t low) {
    const uint32_t v = static_cast<uint32_t>(high) << 8 | low;
    // The low bits are left at zero and not filled by repetition, so white, 0xFFFF, comes back as
    // 0xF8FCF8. PackNearest turns such a colour into the same code again.
    return ((v >> 11) << 3) << 16 | (((v >> 5) & 0x3F) << 2) << 8 | ((v & 0x1F) << 3);
}

}  // namespace assetgen
