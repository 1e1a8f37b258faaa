#pragma once
// The demo gateway's picture of the handset display: 128 x 128 RGB565 pixels with a status bar
// (clock) and a main area that tells which key was pressed last.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace demo {

inline constexpr int kSide = 128;
// The status bar's lines; of them, the handset takes only the band lines 1 to 13, columns 30 to
// 97 (68 pixels a row), and full-width lines from 16 on.
inline constexpr int kStatusLines = 16;
inline constexpr int kBandFirstLine = 1;
inline constexpr int kBandLastLine = 13;
inline constexpr int kBandLeft = 30;
inline constexpr int kBandWidth = 68;

class DemoScreen {
  public:
    // hhmmss: the clock text, e.g. "12:34:56"; lastKey: -1 before the first key.
    void Render(const std::string& clock, int lastKey, uint16_t lastMask, uint32_t keyCount);

    // One display line as the wire carries it: RGB565, high byte first.
    std::array<uint8_t, kSide * 2> Line(int y) const;
    // Columns 30 to 97 of a status-bar line, as a band write carries them.
    std::vector<uint8_t> BandRow(int y) const;

  private:
    void Fill(int x0, int y0, int x1, int y1, uint16_t colour);
    // Text in the built-in 5 x 7 font, scale times enlarged; unknown characters are blank.
    void Text(int x, int y, const std::string& text, uint16_t colour, int scale = 1);
    void TextCentred(int y, const std::string& text, uint16_t colour, int scale = 1);

    std::array<uint16_t, kSide * kSide> m_pixels{};
};

constexpr uint16_t Rgb565(uint8_t r, uint8_t g, uint8_t b) {
    return static_cast<uint16_t>(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
}

}  // namespace demo
