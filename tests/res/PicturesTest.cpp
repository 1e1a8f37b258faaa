// The committed pictures in res/: formats, the hit map's legend and regions, the lit skin and
// the idle screen. They are read from the source tree, as tools/assetgen wrote them.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> ReadFile(const std::string& name) {
    std::ifstream in(std::string(QUIBB_SOURCE_DIR) + "/res/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t Le(const std::vector<uint8_t>& b, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        v = v << 8 | b[at + i];
    }
    return v;
}

// Just enough of a bitmap reader for uncompressed bottom-up files with a 40-byte info header.
struct Bmp {
    int width = 0;
    int height = 0;
    int bpp = 0;
    uint32_t colourCount = 0;
    std::vector<uint32_t> palette;  // 0x00RRGGBB
    std::vector<uint8_t> bytes;
    size_t bits = 0;
    size_t stride = 0;

    // (x, y) with y = 0 the top row.
    size_t RowStart(int y) const { return bits + static_cast<size_t>(height - 1 - y) * stride; }
    int Index(int x, int y) const {
        const uint8_t b = bpp == 8 ? bytes[RowStart(y) + x] : bytes[RowStart(y) + x / 2];
        return bpp == 8 ? b : (x % 2 == 0 ? b >> 4 : b & 0x0F);
    }
    uint32_t Pixel(int x, int y) const {
        if (bpp != 24) {
            return palette[Index(x, y)];
        }
        const size_t at = RowStart(y) + static_cast<size_t>(x) * 3;
        return uint32_t{bytes[at + 2]} << 16 | uint32_t{bytes[at + 1]} << 8 | bytes[at];
    }
};

std::optional<Bmp> LoadBmp(const std::string& name) {
    Bmp bmp;
    bmp.bytes = ReadFile(name);
    const std::vector<uint8_t>& b = bmp.bytes;
    if (b.size() < 54 || b[0] != 'B' || b[1] != 'M' || Le(b, 14, 4) != 40 || Le(b, 26, 2) != 1 ||
        Le(b, 30, 4) != 0) {
        return std::nullopt;
    }
    bmp.width = static_cast<int>(Le(b, 18, 4));
    bmp.height = static_cast<int>(Le(b, 22, 4));
    bmp.bpp = static_cast<int>(Le(b, 28, 2));
    bmp.colourCount = Le(b, 46, 4);
    bmp.bits = Le(b, 10, 4);
    bmp.stride = (static_cast<size_t>(bmp.width) * bmp.bpp + 31) / 32 * 4;
    if (bmp.width <= 0 || bmp.height <= 0 || Le(b, 2, 4) != b.size() ||
        bmp.bits + bmp.stride * bmp.height != b.size()) {
        return std::nullopt;
    }
    const size_t entries = bmp.bpp <= 8 ? (bmp.colourCount ? bmp.colourCount : 1u << bmp.bpp) : 0;
    if (54 + entries * 4 > bmp.bits) {
        return std::nullopt;
    }
    for (size_t i = 0; i < entries; ++i) {
        bmp.palette.push_back(Le(b, 54 + i * 4, 3));
    }
    return bmp;
}

constexpr int kWidth = 225;
constexpr int kHeight = 573;

struct FormatCase {
    const char* file;
    int width;
    int height;
    int bpp;
    uint32_t colours;
};

constexpr FormatCase kFormats[] = {
    {"hitmap_184.bmp", kWidth, kHeight, 4, 16},
    {"skin_202.bmp", kWidth, kHeight, 24, 0},
    {"skin_lit_206.bmp", kWidth, kHeight, 24, 0},
    {"icon_128.bmp", 64, 64, 8, 256},
};

TEST(Pictures, BitmapFormats) {
    for (const FormatCase& c : kFormats) {
        SCOPED_TRACE(c.file);
        const std::optional<Bmp> bmp = LoadBmp(c.file);
        ASSERT_TRUE(bmp.has_value()) << "not a plain bottom-up bitmap";
        EXPECT_EQ(bmp->width, c.width);
        EXPECT_EQ(bmp->height, c.height);
        EXPECT_EQ(bmp->bpp, c.bpp);
        EXPECT_EQ(bmp->palette.size(), c.colours);
    }
}

TEST(Pictures, IdleScreenSizes) {
    EXPECT_EQ(ReadFile("idle_205.raw").size(), 4096u);
    EXPECT_EQ(ReadFile("idle_207.raw").size(), 28672u);
}

// The key table: legend colour and the region's bounding box (inclusive).
struct KeyCase {
    int index;
    const char* name;
    uint32_t legend;
    int x0;
    int x1;
    int y0;
    int y1;
};

constexpr KeyCase kKeyTable[] = {
    {0, "background", 0x040204, 0, 0, 0, 0},
    {1, "soft key 1", 0xFCFEFC, 30, 71, 301, 334},
    {2, "soft key 2", 0xC4C2C4, 74, 111, 301, 334},
    {3, "soft key 3", 0xFC0204, 114, 151, 301, 334},
    {4, "soft key 4", 0xFCFE04, 153, 194, 301, 334},
    {5, "key 1", 0x04FE04, 31, 111, 336, 389},
    {6, "key 3", 0x0402FC, 112, 193, 336, 389},
    {7, "left", 0xFC02FC, 31, 96, 391, 438},
    {8, "up", 0x04FEFC, 64, 161, 349, 389},
    {9, "OK", 0x840284, 84, 140, 387, 443},
    {10, "down", 0x048284, 64, 162, 441, 479},
    {11, "right", 0x040284, 129, 193, 391, 438},
    {12, "key 7", 0x048204, 32, 86, 441, 501},
    {13, "key 0", 0x848204, 73, 152, 475, 512},
    {14, "key 9", 0x840204, 139, 192, 441, 501},
    {15, "close", 0x848284, 202, 224, 1, 22},
};

class HitMap : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { s_map = LoadBmp("hitmap_184.bmp"); }
    static void TearDownTestSuite() { s_map.reset(); }
    void SetUp() override {
        ASSERT_TRUE(s_map.has_value());
        ASSERT_EQ(s_map->bpp, 4);
        ASSERT_EQ(s_map->palette.size(), 16u);
    }
    static std::optional<Bmp> s_map;
};

std::optional<Bmp> HitMap::s_map;

TEST_F(HitMap, PaletteIsTheLegendTable) {
    for (const KeyCase& k : kKeyTable) {
        EXPECT_EQ(s_map->palette[k.index], k.legend) << k.name;
    }
}

TEST_F(HitMap, TopRowCarriesTheLegend) {
    for (int x = 0; x < kWidth; ++x) {
        const int want = x < 16 ? x : 0;
        EXPECT_EQ(s_map->Pixel(x, 0), kKeyTable[want].legend) << "row 0, pixel " << x;
    }
}

TEST_F(HitMap, EveryRegionHasTheTablesBoundingBox) {
    std::array<std::array<int, 4>, 16> box;
    box.fill({kWidth, -1, kHeight, -1});
    for (int y = 1; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            std::array<int, 4>& b = box[s_map->Index(x, y)];
            b = {std::min(b[0], x), std::max(b[1], x), std::min(b[2], y), std::max(b[3], y)};
        }
    }
    for (const KeyCase& k : kKeyTable) {
        if (k.index == 0) {
            continue;
        }
        const std::array<int, 4>& b = box[k.index];
        EXPECT_EQ(b, (std::array<int, 4>{k.x0, k.x1, k.y0, k.y1}))
            << k.name << " (index " << k.index << ") covers x " << b[0] << ".." << b[1] << ", y "
            << b[2] << ".." << b[3];
    }
}

// A stray pixel of a key's colour elsewhere would make that point act as the key.
TEST_F(HitMap, EveryRegionIsOnePiece) {
    std::vector<int> seen(static_cast<size_t>(kWidth) * kHeight, 0);
    for (const KeyCase& k : kKeyTable) {
        if (k.index == 0) {
            continue;
        }
        int pieces = 0;
        for (int y = 1; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                if (s_map->Index(x, y) != k.index || seen[static_cast<size_t>(y) * kWidth + x]) {
                    continue;
                }
                ++pieces;
                std::vector<std::array<int, 2>> stack{{x, y}};
                seen[static_cast<size_t>(y) * kWidth + x] = 1;
                while (!stack.empty()) {
                    const auto [px, py] = stack.back();
                    stack.pop_back();
                    const int next[4][2] = {{px + 1, py}, {px - 1, py}, {px, py + 1}, {px, py - 1}};
                    for (const auto& n : next) {
                        const size_t i = static_cast<size_t>(n[1]) * kWidth + n[0];
                        if (n[0] >= 0 && n[0] < kWidth && n[1] >= 1 && n[1] < kHeight && !seen[i] &&
                            s_map->Index(n[0], n[1]) == k.index) {
                            seen[i] = 1;
                            stack.push_back({n[0], n[1]});
                        }
                    }
                }
            }
        }
        EXPECT_EQ(pieces, 1) << k.name;
    }
}

TEST_F(HitMap, LegendColoursAreDistinct) {
    for (int i = 0; i < 16; ++i) {
        for (int j = i + 1; j < 16; ++j) {
            EXPECT_NE(s_map->palette[i], s_map->palette[j]) << i << " and " << j;
        }
    }
}

TEST(Skins, LitSkinDiffersOnlyInTheKeypadAndInEveryKey) {
    const std::optional<Bmp> skin = LoadBmp("skin_202.bmp");
    const std::optional<Bmp> lit = LoadBmp("skin_lit_206.bmp");
    const std::optional<Bmp> map = LoadBmp("hitmap_184.bmp");
    ASSERT_TRUE(skin && lit && map);
    std::array<int, 16> area{};
    std::array<int, 16> changed{};
    int changedOutside = 0;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const bool differs = skin->Pixel(x, y) != lit->Pixel(x, y);
            const bool keypad = x >= 29 && x <= 197 && y >= 300 && y <= 515;
            if (!keypad) {
                changedOutside += differs ? 1 : 0;
            }
            if (y > 0) {
                const int k = map->Index(x, y);
                ++area[k];
                changed[k] += differs ? 1 : 0;
            }
        }
    }
    EXPECT_EQ(changedOutside, 0);
    // Most of each region is the drawn key; all of it lights up.
    for (int k = 1; k <= 14; ++k) {
        EXPECT_GT(changed[k] * 10, area[k] * 7)
            << kKeyTable[k].name << ": " << changed[k] << " of " << area[k] << " pixels lit";
    }
    EXPECT_EQ(changed[15], 0) << "the close button is not lit";
}

// Wire pixels are big-endian RGB565; the display shows each channel shifted up.
uint32_t WirePixel(const std::vector<uint8_t>& raw, int x, int y) {
    const size_t at = (static_cast<size_t>(y) * 128 + x) * 2;
    const uint32_t v = uint32_t{raw[at]} << 8 | raw[at + 1];
    return ((v >> 11) << 3) << 16 | (((v >> 5) & 0x3F) << 2) << 8 | ((v & 0x1F) << 3);
}

int Brightness(uint32_t rgb) {
    return ((rgb >> 16) & 0xFF) + ((rgb >> 8) & 0xFF) + (rgb & 0xFF);
}

TEST(IdleScreen, StatusBarIsLightWithADarkSeparator) {
    const std::vector<uint8_t> raw = ReadFile("idle_205.raw");
    ASSERT_EQ(raw.size(), 4096u);
    const uint32_t separator = WirePixel(raw, 0, 15);
    for (int x = 0; x < 128; ++x) {
        EXPECT_EQ(WirePixel(raw, x, 15), separator) << "separator column " << x;
    }
    // Between the signal bars and the battery lies the band the gateway writes; its corners
    // show the bar's own light blue.
    for (const auto [x, y] : {std::array<int, 2>{32, 1}, {95, 13}, {0, 0}, {127, 14}}) {
        const uint32_t p = WirePixel(raw, x, y);
        EXPECT_GT(p & 0xFF, (p >> 16) & 0xFF) << "blue at " << x << ", " << y;
        EXPECT_GT(Brightness(p), 2 * Brightness(separator)) << "light at " << x << ", " << y;
    }
}

TEST(IdleScreen, MainAreaFadesFromLightBlueToAlmostWhite) {
    const std::vector<uint8_t> raw = ReadFile("idle_207.raw");
    ASSERT_EQ(raw.size(), 28672u);
    auto lineBrightness = [&](int y) {
        int sum = 0;
        for (int x = 0; x < 128; ++x) {
            sum += Brightness(WirePixel(raw, x, y));
        }
        return sum / 128;
    };
    const uint32_t top = WirePixel(raw, 0, 0);
    EXPECT_GT(top & 0xFF, (top >> 16) & 0xFF) << "blue at the top";
    EXPECT_LT(lineBrightness(0), lineBrightness(111));
    EXPECT_GT(lineBrightness(111), 3 * 230);
}

}  // namespace
