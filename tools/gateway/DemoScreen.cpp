/*
 * Paints a demo gateway's screen, showing a clock, the last key, its mask and a key count, into an
 * RGB565 buffer and returns rows of it as bytes. Render repaints everything from back to front, so
 * its steps must keep their order. Text and TextCentred look up 5 x 7 bitmaps and draw each lit
 * dot as a small square through Fill, which does the clipping. BandRow and Line only read the
 * buffer, so they return what the last Render left there.
 */
#include "tools/gateway/DemoScreen.h"

#include "res/Resources.h"

#include <cstdio>

namespace demo {
namespace {

// One character as seven rows from top to bottom. A row value of 0x10 would light the leftmost
// column alone, 0x01 the rightmost.
struct Glyph {
    char c;
    uint8_t rows[7];  // five columns each, bit 4 leftmost
};

// clang-format off
constexpr Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}},
    {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}},
    {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}},
    {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {'#', {0x0A, 0x0A, 0x1F, 0x0A, 0x1F, 0x0A, 0x0A}},
};
// clang-format on

const Glyph* Find(char c) {
    // The table holds capitals only, so small letters are drawn as capitals.
    if (c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 'a' + 'A');
    }
    for (const Glyph& glyph : kFont) {
        if (glyph.c == c) {
            return &glyph;
        }
    }
    // Characters outside the table, the space among them, have no glyph; Text leaves their cell
    // blank.
    return nullptr;
}

// Five columns of glyph and one blank column, before scaling.
constexpr int kAdvance = 6;

constexpr uint16_t kBarColour = Rgb565(206, 226, 246);
constexpr uint16_t kBarText = Rgb565(20, 40, 90);
constexpr uint16_t kBackground = Rgb565(235, 240, 232);
constexpr uint16_t kPanel = Rgb565(255, 255, 255);
constexpr uint16_t kPanelEdge = Rgb565(150, 170, 150);
constexpr uint16_t kInk = Rgb565(30, 40, 30);
constexpr uint16_t kAccent = Rgb565(200, 70, 40);
constexpr uint16_t kSoftBar = Rgb565(200, 210, 200);

}  // namespace

// x1 and y1 are exclusive, so an area with x1 <= x0 or y1 <= y0 draws nothing. The test on each
// pixel keeps the index inside the buffer for shapes that cross the edge.
void DemoScreen::Fill(int x0, int y0, int x1, int y1, uint16_t colour) {
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            if (x >= 0 && x < kSide && y >= 0 && y < kSide) {
                m_pixels[static_cast<std::size_t>(y * kSide + x)] = colour;
            }
        }
    }
}

// `y` is the top row of the letters, not a baseline, and `scale` is the side of the square drawn
// for each dot.
void DemoScreen::Text(int x, int y, const std::string& text, uint16_t colour, int scale) {
    for (char c : text) {
        if (const Glyph* glyph = Find(c)) {
            for (int row = 0; row < 7; ++row) {
                for (int col = 0; col < 5; ++col) {
                    // Column 0 tests bit 4 and column 4 tests bit 0.
                    if ((glyph->rows[row] >> (4 - col)) & 1) {
                        Fill(x + col * scale, y + row * scale, x + (col + 1) * scale,
                             y + (row + 1) * scale, colour);
                    }
                }
            }
        }
        // Advances for characters without a glyph too. TextCentred depends on this, as it computes
        // the width from the number of characters alone.
        x += kAdvance * scale;
    }
}

void DemoScreen::TextCentred(int y, const std::string& text, uint16_t colour, int scale) {
    // Takes off the blank column after the last character: "LAST KEY" at scale 1 is 8 * 6 - 1 = 47
    // pixels wide, a single digit at scale 3 is 18 - 3 = 15.
    const int width = static_cast<int>(text.size()) * kAdvance * scale - scale;
    Text((kSide - width) / 2, y, text, colour, scale);
}

void DemoScreen::Render(const std::string& clock, int lastKey, uint16_t lastMask,
                        uint32_t keyCount) {
    // Covers the whole buffer, so nothing of an earlier Render shows through.
    Fill(0, 0, kSide, kSide, kBackground);
    // The handset keeps its own signal and battery signs in the status bar; the gateway writes
    // only the band between them, here on the bar's own background.
    ResourceData bar = FindResourceData(ResourceKind::DISPLAY, kIdrIdleStatus);
    // When the resource is not found, the status lines keep the plain background.
    for (int y = 0; y < kStatusLines && bar.data != nullptr; ++y) {
        for (int x = 0; x < kSide; ++x) {
            const std::size_t i = static_cast<std::size_t>(y * kSide + x) * 2;
            // Both bytes of a pixel must exist; a resource that is too short fills only the pixels
            // it covers.
            if (i + 1 < bar.size) {
                m_pixels[static_cast<std::size_t>(y * kSide + x)] =
                    static_cast<uint16_t>((bar.data[i] << 8) | bar.data[i + 1]);
            }
        }
    }
    // Follows the copy because it overwrites part of the copied bar. Fill excludes its end line,
    // hence the + 1.
    Fill(kBandLeft, kBandFirstLine, kBandLeft + kBandWidth, kBandLastLine + 1, kBarColour);
    // "12:34" is 5 * 6 - 1 = 29 pixels wide.
    const int clockWidth = static_cast<int>(clock.size()) * kAdvance - 1;
    Text(kBandLeft + (kBandWidth - clockWidth) / 2, 4, clock, kBarText);

    TextCentred(22, "DEMO GATEWAY", kInk);
    // The edge colour fills the full panel and the next call covers all but its outermost pixels,
    // which leaves a frame one pixel wide.
    Fill(8, 36, kSide - 8, 96, kPanelEdge);
    Fill(9, 37, kSide - 9, 95, kPanel);
    TextCentred(42, "LAST KEY", kInk);
    char line[32];
    // A negative key means that there is none to show, and a dash takes its place.
    if (lastKey < 0) {
        TextCentred(58, "-", kAccent, 3);
    } else {
        std::snprintf(line, sizeof line, "%d", lastKey);
        // At scale 3 the digits are 21 rows high and fill rows 56 to 76, which leaves the mask
        // line at 84 free.
        TextCentred(56, line, kAccent, 3);
    }
    // Padded to four hex digits, so the line keeps its width and does not shift between masks.
    std::snprintf(line, sizeof line, "MASK %04X", lastMask);
    TextCentred(84, line, kInk);

    std::snprintf(line, sizeof line, "KEYS %u", keyCount);
    TextCentred(102, line, kInk);
    Fill(0, kSide - 12, kSide, kSide, kSoftBar);
    Text(4, kSide - 10, "MENU", kInk);
    // Four characters of six columns and a margin of 4; the blank column after the K adds one more
    // pixel on the right.
    Text(kSide - 4 - 4 * kAdvance, kSide - 10, "BACK", kInk);
}

// `y` counts lines of the whole display, not of the band, and is not checked. The result holds 2 *
// kBandWidth bytes, high byte first.
std::vector<uint8_t> DemoScreen::BandRow(int y) const {
    std::vector<uint8_t> out;
    for (int x = kBandLeft; x < kBandLeft + kBandWidth; ++x) {
        const uint16_t v = m_pixels[static_cast<std::size_t>(y * kSide + x)];
        out.push_back(static_cast<uint8_t>(v >> 8));
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

// The full row in the same byte order as BandRow: pixel x takes bytes 2x and 2x + 1. `y` must be a
// line of the display.
std::array<uint8_t, kSide * 2> DemoScreen::Line(int y) const {
    std::array<uint8_t, kSide * 2> out{};
    for (int x = 0; x < kSide; ++x) {
        const uint16_t v = m_pixels[static_cast<std::size_t>(y * kSide + x)];
        out[static_cast<std::size_t>(2 * x)] = static_cast<uint8_t>(v >> 8);
        out[static_cast<std::size_t>(2 * x + 1)] = static_cast<uint8_t>(v);
    }
    return out;
}

}  // namespace demo
