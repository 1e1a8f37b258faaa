#pragma once
// Pictures as quibb-ctl handles them: 8-bit RGB, rows top-down, and the work on them that the
// screen commands need.

#include <cstdint>
#include <string>
#include <vector>

namespace ctl {

inline constexpr int kDisplaySide = 128;

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;  // width * height * 3 bytes
};

struct Region {
    int x = 0;
    int y = 0;
    int width = kDisplaySide;
    int height = kDisplaySide;
};

// The simulator's framebuffer copy (rows bottom-up, blue, green, red, unused) as a 128 x 128
// picture. `bytes` holds 65536 bytes.
Picture PictureFromFramebuffer(const uint8_t* bytes);

// Every pixel repeated `factor` times in both directions (factor 1 or more).
Picture Scaled(const Picture& picture, int factor);

// Pixels inside `region` where some channel of `screen` and `reference` (both the display's
// size) differs by more than `tolerance`.
int CountDifferences(const Picture& screen, const Picture& reference, const Region& region,
                     int tolerance);

// The screen with the differing pixels in magenta, the rest inside the region faded towards
// white and outside it darkened, so that the marks stand out and the picture stays readable.
// Neither faded nor darkened pixels can be magenta.
Picture DiffPicture(const Picture& screen, const Picture& reference, const Region& region,
                    int tolerance);

// PNG through libpng; "-" is stdout. A file is written whole or not at all (Files.h). False
// with a one-line reason.
bool WritePng(const std::string& path, const Picture& picture, std::string& error);
// Any PNG of width x height that libpng reads from a regular file, converted to 8-bit RGB
// (transparency over black). Another size is refused before any pixel is decoded.
bool ReadPng(const std::string& path, int width, int height, Picture& picture, std::string& error);
// A binary PPM, the format of the old `display` command, written as WritePng writes a file.
bool WritePpm(const std::string& path, const Picture& picture, std::string& error);

}  // namespace ctl
