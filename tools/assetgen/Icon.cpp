/*
 * Draws a small phone with cairo and delivers it either as a palette picture or as a full-colour
 * PNG. Both routes run DrawIcon, which works in a fixed 64-unit space. RenderIcon reads the drawn
 * pixels back and passes them to Quantise, which splits the set of colours into boxes, averages
 * each box into a palette entry and then maps each pixel to the nearest entry. WriteIconPng skips
 * the palette and scales the drawing instead.
 */
#include "Icon.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "Canvas.h"

namespace assetgen {

namespace {

struct Entry {
    uint32_t rgb;
    int count;
};

// c is 0 for red, 1 for green and 2 for blue, giving shifts of 16, 8 and 0. Bits above the low 24
// are ignored.
int Channel(uint32_t rgb, int c) {
    return static_cast<int>((rgb >> (16 - 8 * c)) & 0xFF);
}

struct Box {
    std::vector<Entry> entries;

    // Meaningful only for a box with entries, since an empty one would give -255. Quantise asks
    // only about boxes with at least two.
    int Range(int c) const {
        int lo = 255;
        int hi = 0;
        for (const Entry& e : entries) {
            lo = std::min(lo, Channel(e.rgb, c));
            hi = std::max(hi, Channel(e.rgb, c));
        }
        return hi - lo;
    }
    long Weight() const {
        long w = 0;
        for (const Entry& e : entries) {
            w += e.count;
        }
        return w;
    }
    // Mean colour weighted by pixel count, so the box must not be empty. A box with a single
    // colour returns that colour unchanged, which is what keeps small colour sets exact.
    Rgb Average() const {
        double sum[3] = {0.0, 0.0, 0.0};
        const double w = static_cast<double>(Weight());
        for (const Entry& e : entries) {
            for (int c = 0; c < 3; ++c) {
                sum[c] += Channel(e.rgb, c) * static_cast<double>(e.count);
            }
        }
        auto avg = [&](int c) { return static_cast<uint8_t>(std::lround(sum[c] / w)); };
        return {avg(0), avg(1), avg(2)};
    }
};

// ---------------------------------------------------------------------------------------------

void DrawIcon(Canvas& canvas) {
    cairo_t* cr = canvas.Cr();
    // Coordinates stay in 64-unit space whatever the canvas size. WriteIconPng relies on this, as
    // its scale also applies to the gradients and line widths.
    const double s = kIconSide;

    cairo_pattern_t* bg = cairo_pattern_create_radial(s * 0.35, s * 0.3, 2.0, s * 0.5, s * 0.5, s);
    cairo_pattern_add_color_stop_rgb(bg, 0.0, 0.82, 0.91, 0.98);
    cairo_pattern_add_color_stop_rgb(bg, 1.0, 0.36, 0.58, 0.80);
    cairo_set_source(cr, bg);
    cairo_paint(cr);
    // The context holds its own reference to the source pattern, so the local one can be released
    // here.
    cairo_pattern_destroy(bg);

    // Shadow, frame, cover.
    RoundedRect(cr, 19.5, 5.5, 28.0, 56.0, 6.0);
    // The shadow has the frame's size but sits 1.5 units right and down, so only its right and
    // lower rim show once the frame is painted over it.
    SetSource(cr, Hex(0x0A1E33), 0.35);
    cairo_fill(cr);
    RoundedRect(cr, 18.0, 4.0, 28.0, 56.0, 6.0);
    cairo_pattern_t* frame = cairo_pattern_create_linear(18.0, 0.0, 46.0, 0.0);
    cairo_pattern_add_color_stop_rgb(frame, 0.0, 0.86, 0.88, 0.90);
    cairo_pattern_add_color_stop_rgb(frame, 1.0, 0.45, 0.48, 0.52);
    cairo_set_source(cr, frame);
    cairo_fill(cr);
    cairo_pattern_destroy(frame);
    RoundedRect(cr, 19.5, 5.5, 25.0, 53.0, 5.0);
    SetSource(cr, Hex(0x25282D));
    cairo_fill(cr);

    // Screen, lit like the idle screen.
    RoundedRect(cr, 21.5, 9.5, 21.0, 19.0, 1.5);
    SetSource(cr, Hex(0x07080A));
    cairo_fill(cr);
    cairo_rectangle(cr, 23.0, 11.0, 18.0, 16.0);
    cairo_pattern_t* screen = cairo_pattern_create_linear(0.0, 11.0, 0.0, 27.0);
    cairo_pattern_add_color_stop_rgb(screen, 0.0, 0.62, 0.80, 0.95);
    cairo_pattern_add_color_stop_rgb(screen, 1.0, 0.95, 0.97, 0.99);
    cairo_set_source(cr, screen);
    cairo_fill(cr);
    cairo_pattern_destroy(screen);
    cairo_set_line_width(cr, 1.2);
    SetSource(cr, Hex(0x2B7FC8));
    for (int i = 0; i < 2; ++i) {
        const double r = 3.0 + i * 3.0;
        cairo_new_path(cr);
        cairo_arc(cr, 32.0, 18.0, r, -0.7, 0.7);
        cairo_stroke(cr);
        cairo_new_path(cr);
        cairo_arc(cr, 32.0, 18.0, r, M_PI - 0.7, M_PI + 0.7);
        cairo_stroke(cr);
    }
    cairo_arc(cr, 32.0, 18.0, 1.4, 0.0, 2.0 * M_PI);
    SetSource(cr, Hex(0x24507C));
    cairo_fill(cr);

    // Navigation ring and keys.
    cairo_arc(cr, 32.0, 36.0, 5.5, 0.0, 2.0 * M_PI);
    SetSource(cr, Hex(0xC9CED4));
    cairo_fill(cr);
    cairo_arc(cr, 32.0, 36.0, 2.6, 0.0, 2.0 * M_PI);
    SetSource(cr, Hex(0x3C424A));
    cairo_fill(cr);
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
            RoundedRect(cr, 22.5 + col * 6.7, 44.0 + row * 4.6, 5.6, 3.4, 1.2);
            SetSource(cr, Hex(0x5A616B));
            cairo_fill(cr);
        }
    }
    // Filling clears the path but not the source, so these two keys beside the ring take the grey
    // last set in the loop.
    RoundedRect(cr, 22.0, 38.5 - 6.0, 5.0, 3.0, 1.2);
    cairo_fill(cr);
    RoundedRect(cr, 37.0, 38.5 - 6.0, 5.0, 3.0, 1.2);
    cairo_fill(cr);
}

}  // namespace

// paletteSize must be within 1..256, because pixels store their index in one byte, and rgb must
// not be empty. Ordered maps, a stable sort and fixed tie-breaking make equal input give equal
// output.
IndexedPicture Quantise(const std::vector<uint32_t>& rgb, int paletteSize) {
    std::map<uint32_t, int> counts;
    for (uint32_t p : rgb) {
        ++counts[p & 0xFFFFFF];
    }
    std::vector<Box> boxes(1);
    for (const auto& [colour, count] : counts) {
        boxes[0].entries.push_back({colour, count});
    }
    while (static_cast<int>(boxes.size()) < paletteSize) {
        // Split the box with the widest channel, weighted by how many pixels it holds.
        int best = -1;
        double bestScore = 0.0;
        int bestChannel = 0;
        for (size_t i = 0; i < boxes.size(); ++i) {
            // A single colour cannot be split. Colours in a box are distinct, so a box with two or
            // more has a positive range in some channel, and the search fails only when each box
            // is down to one colour.
            if (boxes[i].entries.size() < 2) {
                continue;
            }
            for (int c = 0; c < 3; ++c) {
                // A channel range of 100 over 400 pixels scores 2000 and beats a range of 200 over
                // 64 pixels, which scores 1600, so large areas get finer shades before rare
                // colours do.
                const double score =
                    boxes[i].Range(c) * std::sqrt(static_cast<double>(boxes[i].Weight()));
                if (score > bestScore) {
                    bestScore = score;
                    best = static_cast<int>(i);
                    bestChannel = c;
                }
            }
        }
        if (best < 0) {
            break;
        }
        std::vector<Entry> entries = std::move(boxes[best].entries);
        std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
            return Channel(a.rgb, bestChannel) < Channel(b.rgb, bestChannel);
        });
        const long half = Box{entries}.Weight() / 2;
        long acc = 0;
        size_t cut = 1;
        // Stopping before the last entry keeps both parts non-empty. Counts 5, 1, 1, 1 give half =
        // 4 and cut after the first colour; counts 1, 1, 1, 5 never reach 4 in the loop and cut
        // after the third.
        for (size_t i = 0; i + 1 < entries.size(); ++i) {
            acc += entries[i].count;
            cut = i + 1;
            if (acc >= half) {
                break;
            }
        }
        boxes[best].entries.assign(entries.begin(), entries.begin() + static_cast<long>(cut));
        boxes.push_back(
            Box{std::vector<Entry>(entries.begin() + static_cast<long>(cut), entries.end())});
    }

    IndexedPicture out;
    for (const Box& b : boxes) {
        out.palette.push_back(b.Average());
    }
    out.palette.resize(paletteSize, Rgb{0, 0, 0});
    // The search below covers only the real entries, so no pixel is mapped to the black padding
    // that fills up the palette.
    const size_t used = boxes.size();
    out.pixels.reserve(rgb.size());
    // Remembers the answer for each distinct colour, so the palette is searched once per colour
    // and not once per pixel.
    std::map<uint32_t, uint8_t> nearest;
    for (uint32_t p : rgb) {
        auto it = nearest.find(p & 0xFFFFFF);
        if (it == nearest.end()) {
            long bestDist = -1;
            uint8_t bestIndex = 0;
            for (size_t i = 0; i < used; ++i) {
                const Rgb& c = out.palette[i];
                const long dr = Channel(p, 0) - c.r;
                const long dg = Channel(p, 1) - c.g;
                const long db = Channel(p, 2) - c.b;
                const long dist = dr * dr + dg * dg + db * db;
                // The strict comparison gives ties to the lowest index. The entry found may come
                // from a different box than the one the colour was sorted into.
                if (bestDist < 0 || dist < bestDist) {
                    bestDist = dist;
                    bestIndex = static_cast<uint8_t>(i);
                }
            }
            it = nearest.emplace(p & 0xFFFFFF, bestIndex).first;
        }
        out.pixels.push_back(it->second);
    }
    return out;
}

IndexedPicture RenderIcon() {
    Canvas canvas(kIconSide, kIconSide);
    DrawIcon(canvas);
    // Cairo may hold drawing back until the surface is flushed, so this has to come between
    // drawing and reading pixels.
    canvas.Flush();
    std::vector<uint32_t> rgb;
    rgb.reserve(kIconSide * kIconSide);
    for (int y = 0; y < kIconSide; ++y) {
        for (int x = 0; x < kIconSide; ++x) {
            rgb.push_back(canvas.Get(x, y));
        }
    }
    return Quantise(rgb, 256);
}

bool WriteIconPng(int side, const std::string& path) {
    Canvas canvas(side, side);
    // The drawing is made for 64 pixels; cairo scales the paths, so larger sizes stay sharp.
    cairo_scale(canvas.Cr(), static_cast<double>(side) / kIconSide,
                static_cast<double>(side) / kIconSide);
    DrawIcon(canvas);
    return canvas.WritePng(path);
}

}  // namespace assetgen
