#include "tools/ctl/Picture.h"

#include <png.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/ctl/Files.h"

namespace ctl {
namespace {

constexpr int kChannels = 3;
constexpr std::size_t kFramebufferRowBytes = kDisplaySide * 4;
// No other pixel of a diff can look like this: unmarked channels are at least 170 inside the
// region and at most 63 outside it.
constexpr uint8_t kMark[kChannels] = {0xFF, 0x00, 0xFF};

bool Inside(const Region& region, int x, int y) {
    return x >= region.x && x < region.x + region.width && y >= region.y &&
           y < region.y + region.height;
}

// Judges each channel by itself, not their sum: with tolerance 8, a gap of 8 in all three still
// matches, while 9 in one differs.
bool Differs(const uint8_t* a, const uint8_t* b, int tolerance) {
    for (int c = 0; c < kChannels; ++c) {
        if (std::abs(int{a[c]} - int{b[c]}) > tolerance) {
            return true;
        }
    }
    return false;
}

// The picture as a PNG file's bytes.
bool EncodePng(const Picture& picture, std::vector<uint8_t>& bytes, std::string& error) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(picture.width);
    image.height = static_cast<png_uint_32>(picture.height);
    image.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    // The first call only measures.
    bool encoded =
        png_image_write_to_memory(&image, nullptr, &size, 0, picture.rgb.data(), 0, nullptr) != 0;
    if (encoded) {
        bytes.resize(size);
        encoded = png_image_write_to_memory(&image, bytes.data(), &size, 0, picture.rgb.data(), 0,
                                            nullptr) != 0;
        bytes.resize(size);
    }
    if (!encoded) {
        error = std::string("cannot make the PNG picture: ") + image.message;
    }
    png_image_free(&image);
    return encoded;
}

}  // namespace

// The framebuffer holds its bottom row first, so y 0 reads row kDisplaySide - 1. Of each pixel's
// four bytes, 2, 1 and 0 become red, green and blue, and byte 3 is dropped.
Picture PictureFromFramebuffer(const uint8_t* bytes) {
    Picture picture{kDisplaySide, kDisplaySide, {}};
    picture.rgb.resize(std::size_t{kDisplaySide} * kDisplaySide * kChannels);
    uint8_t* out = picture.rgb.data();
    for (int y = 0; y < kDisplaySide; ++y) {
        const uint8_t* row =
            bytes + static_cast<std::size_t>(kDisplaySide - 1 - y) * kFramebufferRowBytes;
        for (int x = 0; x < kDisplaySide; ++x) {
            const uint8_t* pixel = row + x * 4;
            *out++ = pixel[2];
            *out++ = pixel[1];
            *out++ = pixel[0];
        }
    }
    return picture;
}

// Repeats pixels without blending: with factor 3, columns 0 to 2 come from source column 0 and 3
// to 5 from column 1. The factor must be at least 1.
Picture Scaled(const Picture& picture, int factor) {
    Picture scaled{picture.width * factor, picture.height * factor, {}};
    scaled.rgb.resize(static_cast<std::size_t>(scaled.width) * scaled.height * kChannels);
    uint8_t* out = scaled.rgb.data();
    for (int y = 0; y < scaled.height; ++y) {
        const uint8_t* row =
            picture.rgb.data() + static_cast<std::size_t>(y / factor) * picture.width * kChannels;
        for (int x = 0; x < scaled.width; ++x) {
            std::memcpy(out, row + (x / factor) * kChannels, kChannels);
            out += kChannels;
        }
    }
    return scaled;
}

// Counts pixels, not channels. The region must lie inside both pictures, and their widths must be
// equal because one offset serves both. An empty region gives 0.
int CountDifferences(const Picture& screen, const Picture& reference, const Region& region,
                     int tolerance) {
    int count = 0;
    for (int y = region.y; y < region.y + region.height; ++y) {
        for (int x = region.x; x < region.x + region.width; ++x) {
            const std::size_t at = (static_cast<std::size_t>(y) * screen.width + x) * kChannels;
            count += Differs(&screen.rgb[at], &reference.rgb[at], tolerance) ? 1 : 0;
        }
    }
    return count;
}

Picture DiffPicture(const Picture& screen, const Picture& reference, const Region& region,
                    int tolerance) {
    Picture diff = screen;
    for (int y = 0; y < screen.height; ++y) {
        for (int x = 0; x < screen.width; ++x) {
            const std::size_t at = (static_cast<std::size_t>(y) * screen.width + x) * kChannels;
            uint8_t* pixel = &diff.rgb[at];
            const bool inside = Inside(region, x, y);
            if (inside && Differs(&screen.rgb[at], &reference.rgb[at], tolerance)) {
                std::memcpy(pixel, kMark, kChannels);
                continue;
            }
            for (int c = 0; c < kChannels; ++c) {
                // Both results fit in a byte: inside, 0 to 255 becomes a pale 170 to 255; outside,
                // it becomes a dark 0 to 63.
                pixel[c] = static_cast<uint8_t>(inside ? 170 + pixel[c] / 3 : pixel[c] / 4);
            }
        }
    }
    return diff;
}

bool WritePng(const std::string& path, const Picture& picture, std::string& error) {
    std::vector<uint8_t> bytes;
    if (!EncodePng(picture, bytes, error)) {
        return false;
    }
    return path == "-" ? WriteStdout(bytes, error) : WriteWholeFile(path, bytes, error);
}

bool ReadPng(const std::string& path, int width, int height, Picture& picture, std::string& error) {
    if (!CheckInputFile(path, error)) {
        return false;
    }
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    bool read = png_image_begin_read_from_stdio(&image, file) != 0;
    if (read && (image.width != static_cast<png_uint_32>(width) ||
                 image.height != static_cast<png_uint_32>(height))) {
        error = path + " is " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                " pixels, not " + std::to_string(width) + " x " + std::to_string(height) +
                " (take references with screenshot, without --scale)";
        png_image_free(&image);
        std::fclose(file);
        return false;
    }
    if (read) {
        image.format = PNG_FORMAT_RGB;
        picture.width = static_cast<int>(image.width);
        picture.height = static_cast<int>(image.height);
        // Zeros first: transparent pixels are composed onto what the buffer holds.
        picture.rgb.assign(PNG_IMAGE_SIZE(image), 0);
        read = png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr) != 0;
    }
    if (!read) {
        error = "cannot read " + path + " as a PNG picture: " + image.message;
    }
    png_image_free(&image);
    std::fclose(file);
    return read;
}

bool WritePpm(const std::string& path, const Picture& picture, std::string& error) {
    char header[32];
    const int length =
        std::snprintf(header, sizeof header, "P6\n%d %d\n255\n", picture.width, picture.height);
    std::vector<uint8_t> bytes(header, header + length);
    bytes.insert(bytes.end(), picture.rgb.begin(), picture.rgb.end());
    return WriteWholeFile(path, bytes, error);
}

}  // namespace ctl
