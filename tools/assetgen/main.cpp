// quibb-assetgen: draws the handset's pictures and writes them into a directory.
//
//   quibb-assetgen [--review DIR] OUTDIR
//   quibb-assetgen --font FILE
//   quibb-assetgen --icons DIR
//
// OUTDIR receives the six files the program embeds; --font writes the demo gateway's bitmap
// fonts as a C++ header instead. --review also writes PNG versions for a
// person to look at (the lit skin, the hit map in its legend colours, the idle screen enlarged).
// --icons writes the desktop icon at 64 and 256 pixels (quibb-mini-64.png, quibb-mini-256.png).
// The output is the same, byte for byte, on every run.

#include <cairo.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "Bmp.h"
#include "Canvas.h"
#include "Font.h"
#include "Geometry.h"
#include "Icon.h"
#include "Idle.h"
#include "Skin.h"

using namespace assetgen;

namespace {

// Replaces the file's contents. The stream is tested only after close, because buffered bytes may
// not be written until then; a failed open or write is remembered by the stream and shows up in
// the same test. On failure a partly written file can remain.
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "quibb-assetgen: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

// Every region must be exactly as large as the key table says, or hit testing and painting
// disagree with the drawn keys.
bool CheckHitMap(const std::vector<uint8_t>& map) {
    // Wrong sizes and stray pixels are printed and the scan goes on, so one run can show several;
    // an overlap ends it at once.
    bool ok = true;
    for (int k = 1; k < kKeyCount; ++k) {
        // Starts inside out, so the first matching pixel sets all four bounds. A key with no
        // pixels keeps these values and fails the comparison below.
        PixelBox got{kSkinWidth, -1, kSkinHeight, -1};
        // Row 0 takes no part in this scan or the two after it.
        for (int y = 1; y < kSkinHeight; ++y) {
            for (int x = 0; x < kSkinWidth; ++x) {
                if (map[static_cast<size_t>(y) * kSkinWidth + x] == k) {
                    got = {std::min(got.x0, x), std::max(got.x1, x), std::min(got.y0, y),
                           std::max(got.y1, y)};
                }
            }
        }
        const PixelBox& want = kKeys[k].box;
        if (got.x0 != want.x0 || got.x1 != want.x1 || got.y0 != want.y0 || got.y1 != want.y1) {
            std::fprintf(stderr,
                         "quibb-assetgen: key %d covers %d..%d x %d..%d, expected %d..%d x "
                         "%d..%d\n",
                         k, got.x0, got.x1, got.y0, got.y1, want.x0, want.x1, want.y0, want.y1);
            ok = false;
        }
    }
    // A drawn key reaching outside its region would light up only in part.
    constexpr double kStray = 0.02;
    for (int y = 1; y < kSkinHeight; ++y) {
        for (int x = 0; x < kSkinWidth; ++x) {
            const int k = map[static_cast<size_t>(y) * kSkinWidth + x];
            for (int drawn = 1; drawn < kKeyClose; ++drawn) {
                // Compared with whatever owns the pixel, including 0 for none. A coverage of 0.02
                // means the centre is 0.48 pixels outside the drawn outline, so the tolerance
                // excuses only a trace of antialiasing.
                if (drawn != k && KeyCoverage(drawn, x + 0.5, y + 0.5) > kStray) {
                    std::fprintf(stderr,
                                 "quibb-assetgen: key %d is drawn outside its region at %d, %d\n",
                                 drawn, x, y);
                    ok = false;
                }
            }
        }
    }
    for (int y = 1; y < kSkinHeight; ++y) {
        for (int x = 0; x < kSkinWidth; ++x) {
            int claims = 0;
            for (int k = 1; k < kKeyCount; ++k) {
                // Works from the shapes themselves, since the map holds one number per pixel and
                // could not show that two keys claim it. Unlike the drawn keys, regions are tested
                // with no rounding and no inset; a point exactly on the edge counts as inside.
                claims += KeyDistance(k, x + 0.5, y + 0.5, 0.0) <= 0.0 ? 1 : 0;
            }
            if (claims > 1) {
                std::fprintf(stderr, "quibb-assetgen: regions overlap at %d, %d\n", x, y);
                return false;
            }
        }
    }
    return ok;
}

// Enlarges by repeating pixels: at zoom 3 the output columns 0, 1 and 2 read column 0, and column
// 3 reads column 1. rgb must hold width x height values, row by row.
bool WritePng(const std::string& path, int width, int height, const std::vector<uint32_t>& rgb,
              int zoom) {
    Canvas canvas(width * zoom, height * zoom);
    for (int y = 0; y < height * zoom; ++y) {
        for (int x = 0; x < width * zoom; ++x) {
            canvas.Set(x, y, rgb[static_cast<size_t>(y / zoom) * width + x / zoom]);
        }
    }
    canvas.MarkDirty();
    if (!canvas.WritePng(path)) {
        std::fprintf(stderr, "quibb-assetgen: cannot write %s\n", path.c_str());
        return false;
    }
    return true;
}

bool WriteReview(const std::string& dir, const SkinPictures& skins, const std::vector<uint8_t>& map,
                 const IndexedPicture& icon, const IdlePictures& idle) {
    // The two parts join into one square: 4096 bytes are 16 lines and 28672 bytes are 112 lines of
    // 128 two-byte pixels, 128 lines in all. The status part must come first, as it is the top.
    std::vector<uint32_t> screen;
    for (const std::vector<uint8_t>* part : {&idle.status, &idle.main}) {
        for (size_t i = 0; i + 1 < part->size(); i += 2) {
            screen.push_back(WirePixelToRgb((*part)[i], (*part)[i + 1]));
        }
    }
    // The skin as the window shows it while idle: the display drawn over its window.
    std::vector<uint32_t> shown = skins.skin;
    // The width doubles as the height because the display is square. The offsets 48 and 156 repeat
    // kDisplayX and kDisplayY in Skin.cpp and have to change with them.
    for (int y = 0; y < kScreenWidth; ++y) {
        for (int x = 0; x < kScreenWidth; ++x) {
            shown[static_cast<size_t>(156 + y) * kSkinWidth + 48 + x] =
                screen[static_cast<size_t>(y) * kScreenWidth + x];
        }
    }
    std::vector<uint32_t> regions;
    for (uint8_t k : map) {
        // Map values index kKeys directly; 0 marks pixels without a key and gets a fixed dark grey
        // in place of its table colour.
        const Rgb c = kKeys[k].legend;
        regions.push_back(k == 0 ? 0x202020u : (uint32_t{c.r} << 16 | uint32_t{c.g} << 8 | c.b));
    }
    std::vector<uint32_t> iconRgb;
    for (uint8_t i : icon.pixels) {
        const Rgb c = icon.palette[i];
        iconRgb.push_back(uint32_t{c.r} << 16 | uint32_t{c.g} << 8 | c.b);
    }
    // Stops at the first failure; pictures already written stay.
    return WritePng(dir + "/skin.png", kSkinWidth, kSkinHeight, skins.skin, 1) &&
           WritePng(dir + "/skin_lit.png", kSkinWidth, kSkinHeight, skins.lit, 1) &&
           WritePng(dir + "/skin_idle.png", kSkinWidth, kSkinHeight, shown, 1) &&
           WritePng(dir + "/skin_x2.png", kSkinWidth, kSkinHeight, skins.skin, 2) &&
           WritePng(dir + "/skin_lit_x2.png", kSkinWidth, kSkinHeight, skins.lit, 2) &&
           WritePng(dir + "/hitmap.png", kSkinWidth, kSkinHeight, regions, 1) &&
           WritePng(dir + "/icon_x4.png", kIconSide, kIconSide, iconRgb, 4) &&
           WritePng(dir + "/idle_x3.png", kScreenWidth, kScreenWidth, screen, 3);
}

// Exit code 2 marks a bad command line, while 1 is used for a failed check or write.
int Usage() {
    std::fprintf(stderr,
                 "usage: quibb-assetgen [--review DIR] OUTDIR | --font FILE | --icons DIR\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string outDir;
    std::string reviewDir;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // This mode and --icons must be the whole command line. With other arguments alongside,
        // the option matches no branch below and, since it begins with a dash, ends in Usage.
        if (arg == "--font" && i + 1 < argc && argc == 3) {
            const std::string header = RenderFontHeader();
            return WriteFile(argv[i + 1], std::vector<uint8_t>(header.begin(), header.end())) ? 0
                                                                                              : 1;
        }
        if (arg == "--icons" && i + 1 < argc && argc == 3) {
            const std::string dir = argv[i + 1];
            for (int side : {64, 256}) {
                const std::string path = dir + "/quibb-mini-" + std::to_string(side) + ".png";
                if (!WriteIconPng(side, path)) {
                    std::fprintf(stderr, "quibb-assetgen: cannot write %s\n", path.c_str());
                    return 1;
                }
            }
            return 0;
        }
        if (arg == "--review" && i + 1 < argc) {
            // Takes the next argument whatever it looks like. A --review at the very end has no
            // directory and ends in Usage, as does a second output directory.
            reviewDir = argv[++i];
        } else if (!arg.empty() && arg[0] != '-' && outDir.empty()) {
            outDir = arg;
        } else {
            return Usage();
        }
    }
    if (outDir.empty()) {
        return Usage();
    }

    const std::vector<uint8_t> map = BuildHitMap();
    // Checked before anything is rendered or written, so a mismatch in the key table leaves the
    // output directory untouched.
    if (!CheckHitMap(map)) {
        return 1;
    }
    // One colour per key in table order, so that the map's key numbers serve directly as palette
    // indexes.
    std::vector<Rgb> legend;
    for (const KeyInfo& k : kKeys) {
        legend.push_back(k.legend);
    }
    const SkinPictures skins = RenderSkins();
    const IndexedPicture icon = RenderIcon();
    const IdlePictures idle = RenderIdle();

    // Written in order and abandoned at the first failure, which WriteFile has already reported;
    // files before it keep their new contents.
    const bool written =
        WriteFile(outDir + "/hitmap_184.bmp",
                  EncodeBmpIndexed(kSkinWidth, kSkinHeight, 4, legend, map)) &&
        WriteFile(outDir + "/skin_202.bmp", EncodeBmp24(kSkinWidth, kSkinHeight, skins.skin)) &&
        WriteFile(outDir + "/skin_lit_206.bmp", EncodeBmp24(kSkinWidth, kSkinHeight, skins.lit)) &&
        WriteFile(outDir + "/icon_128.bmp",
                  EncodeBmpIndexed(kIconSide, kIconSide, 8, icon.palette, icon.pixels)) &&
        WriteFile(outDir + "/idle_205.raw", idle.status) &&
        WriteFile(outDir + "/idle_207.raw", idle.main);
    if (!written) {
        return 1;
    }
    // Made from the same data once the required files are in place; a failure here still makes the
    // run fail.
    if (!reviewDir.empty() && !WriteReview(reviewDir, skins, map, icon, idle)) {
        return 1;
    }
    return 0;
}
