#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "skin/SkinTestSupport.h"

namespace {

using skintest::Access;
using skintest::kLegend;
using skintest::kPictureHeight;
using skintest::kPictureWidth;

// Nobody listens here; these windows never connect.
constexpr const char* kNoGateway = "127.27.1.1";

class HitTest : public skintest::SkinWindowTest {
  protected:
    // A hit map of background colour with the legend in row 0 and, where given, rows 1 and
    // below filled with one key's colour.
    static CBitmap LegendOnlyMap(int fillKey = 0) {
        CBitmap map;
        map.CreateCompatibleBitmap(kPictureWidth, kPictureHeight);
        CDC dc;
        dc.SelectObject(&map);
        dc.FillSolidRect(Rect{0, 0, kPictureWidth, kPictureHeight}, kLegend[0]);
        dc.FillSolidRect(Rect{0, 1, kPictureWidth, kPictureHeight}, kLegend[fillKey]);
        for (int i = 0; i < kKeyIndexCount; ++i) {
            map.SetPixel(i, 0, kLegend[i]);
        }
        return map;
    }
};

TEST_F(HitTest, EveryRegionAnswersItsKeyAtEveryScale) {
    for (double scale : {1.0, 1.5, 2.0, 0.75}) {
        SCOPED_TRACE(testing::Message() << "scale " << scale);
        CSIPPHONEDlg& dlg = Open(scale, kNoGateway);
        for (int key = 1; key < kKeyIndexCount; ++key) {
            const Point p = skintest::SyntheticKeyPoint(key, scale);
            EXPECT_EQ(dlg.HitTestKey(p.x, p.y), key)
                << "key " << key << " at " << p.x << ", " << p.y;
        }
        // The background around the keys, and the display control, which is background too.
        const Rect display = skintest::ChildRect(dlg, IDC_DISPLAY);
        for (Point p : {Point{5, 100}, Point{(display.left + display.right) / 2, display.top + 3},
                        Point{static_cast<int>(100 * scale), static_cast<int>(560 * scale)}}) {
            EXPECT_EQ(dlg.HitTestKey(p.x, p.y), 0) << p.x << ", " << p.y;
        }
    }
}

// Every row from 1 down holds key 5, so a 0 answer comes from the rule being tested alone.
TEST_F(HitTest, RowZeroLegendRowAndPointsOutsideTheMap) {
    struct Case {
        double scale;
        int x, y;
        int key;
        const char* what;
    };
    const Case kCases[] = {
        {1.0, 3, 0, 0, "row 0 is never sampled"},
        {2.0, 3, 0, 0, "row 0 at a factor above 1"},
        {0.5, 3, 0, 0, "row 0 at a factor below 1"},
        {1.0, 3, 1, 5, "row 1 is a key row"},
        {2.0, 6, 1, 3, "client row 1 at factor 2 samples the legend: pixel (3, 0) is key 3"},
        {2.0, 31, 1, 15, "legend pixel 15"},
        {2.0, 40, 1, 0, "legend row past the 16 entries is background"},
        {1.0, 0, 1, 5, "top left pixel of the key rows"},
        {1.0, 224, 572, 5, "last pixel of the map"},
        {1.0, -1, 300, 0, "left of the window"},
        {1.0, 100, -1, 0, "above the window"},
        {1.0, -32768, -32768, 0, "far outside"},
        {1.0, 225, 300, 0, "right of the map"},
        {1.0, 100, 573, 0, "below the map"},
        {2.0, -1, 300, 5, "-0.5 truncates toward zero, into the map"},
        {2.0, -2, 300, 0, "-1 lies outside"},
        {2.0, 449, 1145, 5, "(224.5, 572.5) truncates into the map"},
        {2.0, 450, 300, 0, "column 225 lies outside"},
        {0.5, 112, 286, 5, "(224, 572) at factor 0.5"},
        {0.5, 113, 286, 0, "column 226 at factor 0.5"},
        {0.0, 10, 10, 0, "a factor of 0 puts every point outside"},
    };
    double openScale = -1.0;
    for (const Case& c : kCases) {
        if (c.scale != openScale) {
            Open(c.scale, kNoGateway);
            Access::HitMap(*m_dlg) = LegendOnlyMap(5);
            openScale = c.scale;
        }
        EXPECT_EQ(m_dlg->HitTestKey(c.x, c.y), c.key)
            << c.what << ": scale " << c.scale << " at " << c.x << ", " << c.y;
    }
}

TEST_F(HitTest, SamplesTheTruncatedQuotientInDouble) {
    // At factor 2, client (100, 700) samples hit-map pixel (50, 350), and so do (101, 701).
    CSIPPHONEDlg& dlg = Open(2.0, kNoGateway);
    CBitmap map = LegendOnlyMap();
    map.SetPixel(50, 350, kLegend[9]);
    Access::HitMap(dlg) = std::move(map);
    struct Case {
        int x, y;
        int key;
    };
    const Case kCases[] = {{100, 700, 9}, {101, 701, 9}, {99, 700, 0},
                           {102, 700, 0}, {100, 699, 0}, {100, 702, 0}};
    for (const Case& c : kCases) {
        EXPECT_EQ(dlg.HitTestKey(c.x, c.y), c.key) << c.x << ", " << c.y;
    }
    // The quotient is formed in double: at factor 1.1, client column 33 gives
    // 29.999999999999996, so column 29 is sampled, not 30.
    Open(1.1, kNoGateway);
    CBitmap columns = LegendOnlyMap();
    for (int y = 1; y < kPictureHeight; ++y) {
        columns.SetPixel(29, y, kLegend[9]);
        columns.SetPixel(30, y, kLegend[10]);
    }
    Access::HitMap(*m_dlg) = std::move(columns);
    EXPECT_EQ(m_dlg->HitTestKey(33, 300), 9);
    EXPECT_EQ(m_dlg->HitTestKey(34, 300), 10);
}

TEST_F(HitTest, FirstMatchingLegendEntryWins) {
    CSIPPHONEDlg& dlg = Open(1.0, kNoGateway);
    // Legend entries 4 and 7 share a colour: the lower index answers.
    CBitmap duplicate = LegendOnlyMap(7);
    duplicate.SetPixel(4, 0, kLegend[7]);
    Access::HitMap(dlg) = std::move(duplicate);
    EXPECT_EQ(dlg.HitTestKey(100, 300), 4);

    // A colour that only legend pixel 17 carries is no key: the answer stays below 16.
    CBitmap beyond = LegendOnlyMap();
    beyond.SetPixel(17, 0, RGB(1, 2, 3));
    beyond.SetPixel(100, 300, RGB(1, 2, 3));
    Access::HitMap(dlg) = std::move(beyond);
    EXPECT_EQ(dlg.HitTestKey(100, 300), 0);

    // A colour outside the legend is background.
    CBitmap stray = LegendOnlyMap();
    stray.SetPixel(100, 300, RGB(9, 9, 9));
    Access::HitMap(dlg) = std::move(stray);
    EXPECT_EQ(dlg.HitTestKey(100, 300), 0);

    // Without a hit map every point is background.
    Access::HitMap(dlg).DeleteObject();
    EXPECT_EQ(dlg.HitTestKey(100, 300), 0);
}

// The program's own hit map: its regions, and a point well inside each.
struct KeyRegion {
    int key;
    Rect box;     // bounding box of the region, hit-map pixels, right and bottom outside
    Point inner;  // a hit-map pixel inside the region
};
const KeyRegion kProgramRegions[] = {
    {1, {30, 301, 72, 335}, {50, 318}},     {2, {74, 301, 112, 335}, {92, 318}},
    {3, {114, 301, 152, 335}, {132, 318}},  {4, {153, 301, 195, 335}, {173, 318}},
    {5, {31, 336, 112, 390}, {50, 350}},    {6, {112, 336, 194, 390}, {175, 350}},
    {7, {31, 391, 97, 439}, {50, 414}},     {8, {64, 349, 162, 390}, {112, 365}},
    {9, {84, 387, 141, 444}, {112, 415}},   {10, {64, 441, 163, 480}, {112, 462}},
    {11, {129, 391, 194, 439}, {175, 414}}, {12, {32, 441, 87, 502}, {45, 470}},
    {13, {73, 475, 153, 513}, {112, 495}},  {14, {139, 441, 193, 502}, {180, 470}},
    {15, {202, 1, 225, 23}, {213, 12}},
};

TEST_F(HitTest, ProgramHitMapPutsEachKeyWhereTheSkinDrawsIt) {
    CSIPPHONEDlg& dlg = Open(1.0, kNoGateway, /*synthetic=*/false);
    const CBitmap& map = Access::HitMap(dlg);
    ASSERT_EQ(map.Width(), kPictureWidth);
    ASSERT_EQ(map.Height(), kPictureHeight);
    for (int i = 0; i < kKeyIndexCount; ++i) {
        EXPECT_EQ(map.Pixel(i, 0), kLegend[i]) << "legend pixel " << i;
    }
    std::vector<Rect> bounds(kKeyIndexCount);
    for (int y = 1; y < map.Height(); ++y) {
        for (int x = 0; x < map.Width(); ++x) {
            const int key = dlg.HitTestKey(x, y);
            Rect& b = bounds[key];
            if (b.IsEmpty()) {
                b = Rect{x, y, x + 1, y + 1};
            } else {
                b = Rect{std::min(b.left, x), std::min(b.top, y), std::max(b.right, x + 1),
                         std::max(b.bottom, y + 1)};
            }
        }
    }
    for (const KeyRegion& r : kProgramRegions) {
        EXPECT_EQ(bounds[r.key], r.box) << "bounding box of key " << r.key;
    }
}

TEST_F(HitTest, ProgramHitMapAtScalesOneAndTwo) {
    for (int scale : {1, 2}) {
        CSIPPHONEDlg& dlg = Open(scale, kNoGateway, /*synthetic=*/false);
        for (const KeyRegion& r : kProgramRegions) {
            // Both client pixels of a scaled hit-map pixel answer the same key.
            for (int d = 0; d < scale; ++d) {
                const int x = r.inner.x * scale + d;
                const int y = r.inner.y * scale + d;
                EXPECT_EQ(dlg.HitTestKey(x, y), r.key)
                    << "key " << r.key << " at scale " << scale << ", client " << x << ", " << y;
            }
        }
        EXPECT_EQ(dlg.HitTestKey(5 * scale, 100 * scale), 0) << "scale " << scale;
        EXPECT_EQ(dlg.HitTestKey(112 * scale, 220 * scale), 0) << "display, scale " << scale;
    }
}

}  // namespace
