// The gateway sends only the lines that changed, in as few DisplayLines frames as the handset's
// two writers allow, and what it sends leaves the handset showing the gateway's picture.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "gateway/GatewayTestSupport.h"
#include "tools/gateway/Display.h"

namespace {

using gateway::Canvas;
using gateway::DisplaySync;
using gateway::FrameWriter;
using gatewaytest::HandsetDisplay;
using gatewaytest::SplitFrames;

// A picture whose every line differs from its neighbours, so no two lines compare equal.
Canvas Striped(uint16_t seed) {
    Canvas canvas;
    for (int y = 0; y < 128; ++y) {
        for (int x = 0; x < 128; ++x) {
            canvas.Set(x, y, static_cast<uint16_t>(seed + y * 131 + x));
        }
    }
    return canvas;
}

TEST(DisplaySync, FirstPictureGoesWholeAndLandsOnTheHandset) {
    const Canvas picture = Striped(7);
    DisplaySync sync;
    FrameWriter out;
    EXPECT_EQ(sync.Update(picture, out), 4 + 56);
    HandsetDisplay handset;
    for (const auto& frame : SplitFrames(out.Bytes())) {
        ASSERT_TRUE(frame.IsDisplay());
        ASSERT_LE(frame.message.size(), wire::kMaxMessageSize);
        handset.Take(frame);
    }
    EXPECT_TRUE(handset.ShowsWritable(picture));
    // Lines 0, 14 and 15 and the bar's sides are the handset's own.
    EXPECT_EQ(handset.At(5, 0), HandsetDisplay::kUntouched);
    EXPECT_EQ(handset.At(64, 14), HandsetDisplay::kUntouched);
    EXPECT_EQ(handset.At(29, 5), HandsetDisplay::kUntouched);
    EXPECT_EQ(handset.At(98, 5), HandsetDisplay::kUntouched);

    out.Clear();
    EXPECT_EQ(sync.Update(picture, out), 0) << "an unchanged picture costs nothing";
    sync.Forget();
    EXPECT_EQ(sync.Update(picture, out), 60) << "a new connection gets everything again";
}

struct ChangeCase {
    const char* name;
    std::set<int> lines;  // the lines whose pixels change
    // (first line, lines carried) of each frame, in order
    std::vector<std::pair<int, int>> frames;
};

// Failures name the case.
void PrintTo(const ChangeCase& c, std::ostream* os) {
    *os << c.name;
}

// A band frame carries up to four rows, a line frame two lines; an unchanged line rides along
// only where that saves a frame, and a band frame never runs past line 13.
const ChangeCase kChanges[] = {
    {"one line", {40}, {{40, 1}}},
    {"two adjacent lines", {40, 41}, {{40, 2}}},
    {"three lines", {40, 41, 42}, {{40, 2}, {42, 1}}},
    {"a gap of one line", {40, 42}, {{40, 1}, {42, 1}}},
    {"last line", {127}, {{127, 1}}},
    {"first main line", {16}, {{16, 1}}},
    {"clock rows of the band", {4, 5, 6, 7, 8, 9, 10}, {{4, 4}, {8, 3}}},
    {"band rows with a gap", {4, 6}, {{4, 3}}},
    {"band rows far apart", {1, 13}, {{1, 1}, {13, 1}}},
    {"band end", {12, 13}, {{12, 2}}},
    {"band and main", {13, 16, 17}, {{13, 1}, {16, 2}}},
    {"lines the handset ignores", {0, 14, 15}, {}},
};

class DisplayChange : public testing::TestWithParam<ChangeCase> {};

TEST_P(DisplayChange, SendsTheFewestFramesOverTheChangedLines) {
    const ChangeCase& c = GetParam();
    const Canvas before = Striped(1);
    Canvas after = before;
    for (int y : c.lines) {
        for (int x = 0; x < 128; ++x) {
            after.Set(x, y, static_cast<uint16_t>(~before.At(x, y)));
        }
    }
    DisplaySync sync;
    FrameWriter out;
    HandsetDisplay handset;
    sync.Update(before, out);
    for (const auto& frame : SplitFrames(out.Bytes())) {
        handset.Take(frame);
    }
    out.Clear();
    EXPECT_EQ(sync.Update(after, out), static_cast<int>(c.frames.size()));
    std::vector<std::pair<int, int>> got;
    for (const auto& frame : SplitFrames(out.Bytes())) {
        const int line = frame.value;
        const int width = line < 16 ? 68 : 128;
        got.emplace_back(line, static_cast<int>(frame.message.size() - 12) / 2 / width);
        handset.Take(frame);
    }
    EXPECT_EQ(got, c.frames);
    EXPECT_TRUE(handset.ShowsWritable(after));
}

INSTANTIATE_TEST_SUITE_P(Cases, DisplayChange, testing::ValuesIn(kChanges),
                         [](const testing::TestParamInfo<ChangeCase>& testInfo) {
                             std::string name = testInfo.param.name;
                             for (char& ch : name) {
                                 ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

}  // namespace
