#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "platform/framework/Gdi.h"

namespace {

std::string Describe(const std::vector<Rect>& rects) {
    std::string s;
    for (const Rect& r : rects) {
        s += "{" + std::to_string(r.left) + "," + std::to_string(r.top) + "," +
             std::to_string(r.right) + "," + std::to_string(r.bottom) + "}";
    }
    return s.empty() ? "{}" : s;
}

CRgn FromRects(const std::vector<Rect>& rects) {
    CRgn rgn;
    for (const Rect& r : rects) {
        rgn.UnionRect(r);
    }
    return rgn;
}

// The banded form: sorted by top then left, one top and bottom per band, spans in a band apart,
// touching bands with different spans.
::testing::AssertionResult IsCanonical(const CRgn& rgn) {
    const std::vector<Rect>& rects = rgn.Rects();
    for (std::size_t i = 0; i < rects.size(); ++i) {
        if (rects[i].IsEmpty()) {
            return ::testing::AssertionFailure() << "empty rectangle in " << Describe(rects);
        }
        if (i == 0) {
            continue;
        }
        const Rect& p = rects[i - 1];
        const Rect& r = rects[i];
        if (p.top == r.top) {
            if (p.bottom != r.bottom || p.right >= r.left) {
                return ::testing::AssertionFailure() << "bad band " << Describe(rects);
            }
        } else if (r.top < p.bottom) {
            return ::testing::AssertionFailure() << "bands overlap " << Describe(rects);
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(GdiRegion, RoundRectAtScaleOneHasFiveBands) {
    CRgn rgn;
    ASSERT_TRUE(rgn.CreateRoundRectRgn(0, 0, 224, 572, 10, 10));
    const std::vector<Rect> expected = {
        {3, 0, 221, 1}, {1, 1, 223, 3}, {0, 3, 224, 569}, {1, 569, 223, 571}, {3, 571, 221, 572}};
    EXPECT_EQ(rgn.Rects(), expected) << Describe(rgn.Rects());
    EXPECT_EQ(rgn.Bounds(), (Rect{0, 0, 224, 572}));
}

TEST(GdiRegion, RoundRectWithoutEllipseIsThePlainRectangle) {
    struct Case {
        int ew;
        int eh;
    };
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{0, 20}, Case{20, 0}, Case{-4, -4}}) {
        CRgn rgn;
        rgn.CreateRoundRectRgn(5, 6, 50, 70, c.ew, c.eh);
        EXPECT_EQ(rgn.Rects(), (std::vector<Rect>{{5, 6, 50, 70}}))
            << "e " << c.ew << "x" << c.eh << ": " << Describe(rgn.Rects());
    }
}

TEST(GdiRegion, RoundRectIsSymmetricAndRounded) {
    struct Case {
        int w;
        int h;
        int ew;
        int eh;
    };
    const Case cases[] = {{224, 572, 10, 10}, {448, 1144, 20, 20}, {21, 13, 7, 5},
                          {9, 9, 9, 9},       {30, 10, 60, 60},    {168, 429, 7, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " e " << c.ew << "x" << c.eh);
        CRgn rgn;
        rgn.CreateRoundRectRgn(0, 0, c.w, c.h, c.ew, c.eh);
        ASSERT_TRUE(IsCanonical(rgn));
        for (int y = 0; y < c.h; ++y) {
            for (int x = 0; x < c.w; ++x) {
                const bool in = rgn.Contains(x, y);
                ASSERT_EQ(in, rgn.Contains(c.w - 1 - x, y)) << x << "," << y;
                ASSERT_EQ(in, rgn.Contains(x, c.h - 1 - y)) << x << "," << y;
            }
        }
        EXPECT_FALSE(rgn.Contains(0, 0));
        EXPECT_TRUE(rgn.Contains(c.w / 2, 0));
        EXPECT_TRUE(rgn.Contains(0, c.h / 2));
        EXPECT_FALSE(rgn.Contains(c.w, c.h / 2));
        EXPECT_FALSE(rgn.Contains(c.w / 2, c.h));
    }
}

TEST(GdiRegion, RoundRectOffsetFollowsTheBox) {
    CRgn atOrigin;
    atOrigin.CreateRoundRectRgn(0, 0, 40, 30, 12, 8);
    CRgn moved;
    moved.CreateRoundRectRgn(7, -3, 47, 27, 12, 8);
    atOrigin.Offset(7, -3);
    EXPECT_EQ(atOrigin.Rects(), moved.Rects());
}

TEST(GdiRegion, CombineCases) {
    struct Case {
        const char* name;
        std::vector<Rect> a;
        std::vector<Rect> b;
        int mode;
        std::vector<Rect> expected;
        int type;
    };
    const Case cases[] = {
        {"and overlap",
         {{0, 0, 10, 10}},
         {{5, 5, 15, 15}},
         RGN_AND,
         {{5, 5, 10, 10}},
         SIMPLEREGION},
        {"and disjoint", {{0, 0, 5, 5}}, {{5, 5, 9, 9}}, RGN_AND, {}, NULLREGION},
        {"or overlap",
         {{0, 0, 10, 10}},
         {{5, 5, 15, 15}},
         RGN_OR,
         {{0, 0, 10, 5}, {0, 5, 15, 10}, {5, 10, 15, 15}},
         COMPLEXREGION},
        {"or side by side",
         {{0, 0, 5, 10}},
         {{5, 0, 10, 10}},
         RGN_OR,
         {{0, 0, 10, 10}},
         SIMPLEREGION},
        {"or stacked", {{0, 0, 10, 5}}, {{0, 5, 10, 10}}, RGN_OR, {{0, 0, 10, 10}}, SIMPLEREGION},
        {"or apart",
         {{0, 0, 2, 2}},
         {{4, 0, 6, 2}},
         RGN_OR,
         {{0, 0, 2, 2}, {4, 0, 6, 2}},
         COMPLEXREGION},
        {"diff overlap",
         {{0, 0, 10, 10}},
         {{5, 5, 15, 15}},
         RGN_DIFF,
         {{0, 0, 10, 5}, {0, 5, 5, 10}},
         COMPLEXREGION},
        {"diff hole",
         {{0, 0, 10, 10}},
         {{3, 3, 6, 6}},
         RGN_DIFF,
         {{0, 0, 10, 3}, {0, 3, 3, 6}, {6, 3, 10, 6}, {0, 6, 10, 10}},
         COMPLEXREGION},
        {"diff all", {{2, 2, 4, 4}}, {{0, 0, 10, 10}}, RGN_DIFF, {}, NULLREGION},
        {"diff empty b", {{2, 2, 4, 4}}, {}, RGN_DIFF, {{2, 2, 4, 4}}, SIMPLEREGION},
        {"diff hole refilled",
         {{0, 0, 10, 10}, {20, 0, 30, 10}},
         {{10, 0, 20, 10}},
         RGN_OR,
         {{0, 0, 30, 10}},
         SIMPLEREGION},
        {"copy",
         {{1, 1, 3, 3}, {5, 5, 6, 6}},
         {{0, 0, 9, 9}},
         RGN_COPY,
         {{1, 1, 3, 3}, {5, 5, 6, 6}},
         COMPLEXREGION},
    };
    for (const Case& c : cases) {
        const CRgn a = FromRects(c.a);
        const CRgn b = FromRects(c.b);
        CRgn out;
        EXPECT_EQ(out.CombineRgn(a, b, c.mode), c.type) << c.name;
        EXPECT_EQ(out.Rects(), c.expected) << c.name << ": " << Describe(out.Rects());
        // The result may be one of the operands.
        CRgn aliased = FromRects(c.a);
        aliased.CombineRgn(aliased, b, c.mode);
        EXPECT_EQ(aliased.Rects(), c.expected) << c.name << " aliased";
    }
}

TEST(GdiRegion, UnknownModeLeavesRegionAlone) {
    CRgn out;
    out.CreateRectRgn(1, 2, 3, 4);
    const CRgn a = FromRects({{0, 0, 10, 10}});
    EXPECT_EQ(out.CombineRgn(a, a, 7), RGN_ERROR);
    EXPECT_EQ(out.Rects(), (std::vector<Rect>{{1, 2, 3, 4}}));
}

TEST(GdiRegion, RectOperationsAndQueries) {
    CRgn rgn;
    rgn.CreateRectRgn(10, 10, 0, 0);  // corners given the wrong way round
    EXPECT_EQ(rgn.Rects(), (std::vector<Rect>{{0, 0, 10, 10}}));
    rgn.SubtractRect({2, 2, 4, 4});
    rgn.IntersectRect({0, 0, 10, 6});
    EXPECT_TRUE(rgn.Contains(0, 0));
    EXPECT_FALSE(rgn.Contains(2, 2));
    EXPECT_TRUE(rgn.Contains(4, 2));
    EXPECT_FALSE(rgn.Contains(0, 6));
    EXPECT_FALSE(rgn.Contains(10, 0));
    EXPECT_EQ(rgn.Bounds(), (Rect{0, 0, 10, 6}));
    rgn.Offset(-1, 5);
    EXPECT_EQ(rgn.Bounds(), (Rect{-1, 5, 9, 11}));
    EXPECT_FALSE(rgn.Contains(1, 7));
    rgn.UnionRect({1, 7, 3, 9});
    EXPECT_EQ(rgn.Rects(), (std::vector<Rect>{{-1, 5, 9, 11}}));
    rgn.UnionRect({});
    rgn.SubtractRect({});
    EXPECT_EQ(rgn.Rects().size(), 1u);
    rgn.IntersectRect({});
    EXPECT_TRUE(rgn.IsEmpty());
    EXPECT_EQ(rgn.Bounds(), Rect{});
}

// Every operation against a pixel grid, over random rectangle sets.
TEST(GdiRegion, MatchesPixelGridOnRandomSets) {
    constexpr int kSize = 24;
    std::mt19937 rng(1234);
    auto randomRects = [&](int n) {
        std::vector<Rect> rects;
        std::uniform_int_distribution<int> coord(-2, kSize + 2);
        for (int i = 0; i < n; ++i) {
            const int x0 = coord(rng);
            const int y0 = coord(rng);
            rects.push_back({x0, y0, x0 + coord(rng) / 2, y0 + coord(rng) / 2});
        }
        return rects;
    };
    auto grid = [](const std::vector<Rect>& rects, int x, int y) {
        for (const Rect& r : rects) {
            if (r.Contains(x, y)) {
                return true;
            }
        }
        return false;
    };
    for (int round = 0; round < 300; ++round) {
        const std::vector<Rect> ra = randomRects(1 + round % 6);
        const std::vector<Rect> rb = randomRects(1 + round % 4);
        const CRgn a = FromRects(ra);
        const CRgn b = FromRects(rb);
        ASSERT_TRUE(IsCanonical(a));
        // The rectangle operations, which take short cuts for regions of one rectangle.
        for (int op = 0; op < 3; ++op) {
            CRgn out = a;
            const Rect r = rb.front();
            void (CRgn::*const apply)(const Rect&) = op == 0   ? &CRgn::UnionRect
                                                     : op == 1 ? &CRgn::IntersectRect
                                                               : &CRgn::SubtractRect;
            (out.*apply)(r);
            ASSERT_TRUE(IsCanonical(out)) << "round " << round << " rectangle operation " << op;
            for (int y = -3; y < kSize + 6; ++y) {
                for (int x = -3; x < kSize + 6; ++x) {
                    const bool inA = grid(ra, x, y);
                    const bool inR = r.Contains(x, y);
                    const bool want = op == 0 ? inA || inR : op == 1 ? inA && inR : inA && !inR;
                    ASSERT_EQ(out.Contains(x, y), want)
                        << "round " << round << " rectangle operation " << op << " at " << x << ","
                        << y << " a " << Describe(ra) << " r " << Describe({r});
                }
            }
        }
        for (int mode : {RGN_AND, RGN_OR, RGN_DIFF}) {
            CRgn out;
            out.CombineRgn(a, b, mode);
            ASSERT_TRUE(IsCanonical(out)) << "round " << round << " mode " << mode;
            for (int y = -3; y < kSize + 6; ++y) {
                for (int x = -3; x < kSize + 6; ++x) {
                    const bool inA = grid(ra, x, y);
                    const bool inB = grid(rb, x, y);
                    const bool want = mode == RGN_AND  ? inA && inB
                                      : mode == RGN_OR ? inA || inB
                                                       : inA && !inB;
                    ASSERT_EQ(out.Contains(x, y), want)
                        << "round " << round << " mode " << mode << " at " << x << "," << y << " a "
                        << Describe(ra) << " b " << Describe(rb);
                }
            }
        }
    }
}

// Shifting stops at the ends of the 32-bit range: what is pushed beyond is lost, what remains
// is canonical.
TEST(GdiRegion, OffsetNearTheLimitsSaturates) {
    constexpr int32_t kMax = INT32_MAX;
    constexpr int32_t kMin = INT32_MIN;
    struct Case {
        const char* name;
        std::vector<Rect> rects;
        int dx;
        int dy;
        std::vector<Rect> expected;
    };
    const Case cases[] = {
        {"right edge stops", {{0, 0, kMax, 10}}, 1, 0, {{1, 0, kMax, 10}}},
        {"pushed out entirely", {{kMax - 5, 0, kMax, 5}}, 10, 0, {}},
        {"top left stops", {{kMin, kMin, 0, 0}}, -1, -1, {{kMin, kMin, -1, -1}}},
        {"bands become equal and merge",
         {{0, 0, 10, 5}, {0, 5, 20, 10}},
         kMax - 10,
         0,
         {{kMax - 10, 0, kMax, 10}}},
        {"plain shift", {{1, 2, 3, 4}}, -5, 7, {{-4, 9, -2, 11}}},
    };
    for (const Case& c : cases) {
        CRgn rgn = FromRects(c.rects);
        rgn.Offset(c.dx, c.dy);
        EXPECT_EQ(rgn.Rects(), c.expected) << c.name << ": " << Describe(rgn.Rects());
        EXPECT_TRUE(IsCanonical(rgn)) << c.name;
    }
}

TEST(GdiRegion, WindowWithHolesStaysSmall) {
    CRgn rgn;
    rgn.CreateRectRgn(0, 0, 224, 572);
    rgn.SubtractRect({48, 156, 176, 284});
    for (int y = 300; y < 560; y += 2) {
        rgn.UnionRect({0, y, 224, y + 1});  // already inside: no change
    }
    EXPECT_EQ(rgn.Rects().size(), 4u) << Describe(rgn.Rects());
}

}  // namespace
