#pragma once
// The picture a gateway keeps of the handset's display: 128 x 128 pixels in the wire's own
// RGB565, with the few drawing operations the screens need. Drawing is clipped to the picture.

#include <array>
#include <cstdint>
#include <string_view>

#include "tools/gateway/Font.h"

namespace gateway {

inline constexpr int kScreenSide = 128;

// 0xRRGGBB to RGB565; each channel rounds to the nearest code.
constexpr uint16_t Rgb565(uint32_t rgb) {
    const uint32_t r = ((rgb >> 16 & 0xFF) * 31 + 127) / 255;
    const uint32_t g = ((rgb >> 8 & 0xFF) * 63 + 127) / 255;
    const uint32_t b = ((rgb & 0xFF) * 31 + 127) / 255;
    return static_cast<uint16_t>(r << 11 | g << 5 | b);
}

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    int Right() const { return x + width; }
    int Bottom() const { return y + height; }
};

enum class Align { Left, Centre, Right };

class Canvas {
  public:
    uint16_t At(int x, int y) const { return m_pixels[Index(x, y)]; }
    void Set(int x, int y, uint16_t colour);

    void Fill(const Rect& rect, uint32_t rgb);
    // A top-to-bottom blend from one colour to another.
    void FillGradient(const Rect& rect, uint32_t topRgb, uint32_t bottomRgb);
    // A filled rectangle with corners cut round by radius (0 to 3 pixels).
    void FillRounded(const Rect& rect, int radius, uint32_t rgb);
    // A disc around (cx, cy) in pixel units (a pixel's centre is at +0.5), with soft edges.
    void FillDisc(double cx, double cy, double radius, uint32_t rgb);
    // Mixes rgb into the pixel by level / 15.
    void Blend(int x, int y, uint32_t rgb, int level);

    // Text with its baseline on row baseline, starting at x; returns the pen position after it.
    int Text(int x, int baseline, std::string_view text, Font font, uint32_t rgb);
    // Text aligned in box horizontally, its capitals centred vertically.
    void TextIn(const Rect& box, std::string_view text, Font font, uint32_t rgb, Align align);

    // Text pixels that fell outside the picture; a screen that fits its texts leaves it at 0.
    int ClippedTextPixels() const { return m_clippedText; }

    // Line y's pixels from column x0 to x1 - 1 as the wire carries them, high byte first.
    void WirePixels(int y, int x0, int x1, uint8_t* out) const;

  private:
    static std::size_t Index(int x, int y) {
        return static_cast<std::size_t>(y) * kScreenSide + static_cast<std::size_t>(x);
    }
    static bool Inside(int x, int y) {
        return x >= 0 && y >= 0 && x < kScreenSide && y < kScreenSide;
    }

    std::array<uint16_t, kScreenSide * kScreenSide> m_pixels{};
    int m_clippedText = 0;
};

}  // namespace gateway
