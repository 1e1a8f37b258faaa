// Every screen fits its texts on the display and leaves the status bar's sides to the handset;
// the clock's minute costs only band frames.

#include <gtest/gtest.h>

#include <string>

#include "res/Resources.h"
#include "tools/gateway/Display.h"
#include "tools/gateway/Screens.h"

namespace {

using gateway::Canvas;
using gateway::Phone;
using gateway::ScreenContext;

// Presses one key and lets it go. The code becomes a one-bit mask (5 gives 0x0020), so it must lie
// in 0 to 15 to survive the cast. The release follows 50 ms later, and nowMs moves on by 100 ms
// before the tick, so successive calls hand the phone steadily rising times.
void Press(Phone& phone, int code, uint64_t& nowMs) {
    phone.OnKey(static_cast<uint16_t>(1u << code), nowMs);
    phone.OnKey(0, nowMs + 50);
    nowMs += 100;
    phone.Tick(nowMs);
}

ScreenContext Context(const char* clock, uint64_t nowMs) {
    ScreenContext context;
    context.clock = clock;
    context.date = "Wed 30 September";
    context.nowMs = nowMs;
    context.linkSeconds = 3725;
    context.framesIn = 123456;
    context.framesOut = 9876543;
    context.roundTrip = "> 600000 ms";
    context.listenAddress = "127.255.255.254:65535";
    return context;
}

// One test case: the key codes are pressed in order on a fresh Phone, and an empty list leaves it
// as constructed.
struct Walk {
    const char* name;
    std::vector<int> keys;
};

// Failures name the case.
void PrintTo(const Walk& c, std::ostream* os) {
    *os << c.name;
}

// Paths to every screen, with the longest texts they can show.
const Walk kWalks[] = {
    {"home", {}},
    {"menu", {5}},
    {"phone book, last entry", {5, 5, 2}},
    {"call list", {5, 8, 5}},
    {"settings", {5, 8, 8, 5}},
    {"volume off", {5, 8, 8, 5, 5, 8, 8, 8, 8, 8}},
    {"ring tone", {5, 8, 8, 5, 8, 5}},
    {"diagnostics", {5, 2, 2, 5}},
    {"about", {5, 2, 5}},
    {"dial, empty", {13}},
    {"dial, full", {1, 2, 3, 4, 6, 7, 8, 9, 0, 1, 2, 3, 4, 6, 7, 8, 9, 0, 1, 2, 3}},
    {"dial, a contact", {0, 3, 0, 1, 2, 3, 4, 5, 6, 7}},
    {"calling a long number", {1, 2, 3, 4, 6, 7, 8, 9, 0, 1, 2, 3, 4, 6, 7, 8, 9, 0, 10}},
    {"calling a contact with a long name", {5, 5, 8, 8, 8, 8, 10}},
    {"call ended", {1, 10, 13}},
};

class ScreenWalk : public testing::TestWithParam<Walk> {};

TEST_P(ScreenWalk, FitsTheDisplayAndKeepsToTheBand) {
    Phone phone;
    uint64_t nowMs = 1000;
    for (int code : GetParam().keys) {
        Press(phone, code, nowMs);
    }
    // Sets every bit of the record, so an unsigned number read from it is as large as its width
    // allows.
    std::array<uint8_t, wire::kStatusRecordSize> record{};
    record.fill(0xFF);
    phone.OnStatusReport(record, nowMs);
    Canvas canvas;
    // The context's time is one hour past the last key, but no Tick runs in between, so the phone
    // is still in the state the keys led to.
    gateway::DrawScreen(phone, Context("23:59", nowMs + 3600000), canvas);
    EXPECT_EQ(canvas.ClippedTextPixels(), 0);

    // Outside the band the status bar is the handset's idle bar, pixel for pixel.
    const ResourceData bar = FindResourceData(ResourceKind::DISPLAY, kIdrIdleStatus);
    ASSERT_NE(bar.data, nullptr);
    int foreign = 0;
    for (int y = 0; y < gateway::kStatusBarLines; ++y) {
        for (int x = 0; x < gateway::kScreenSide; ++x) {
            const bool band = y >= gateway::kBandFirstLine && y <= gateway::kBandLastLine &&
                              x >= gateway::kBandLeft &&
                              x < gateway::kBandLeft + gateway::kBandWidth;
            // Two bytes per pixel, high byte first, in rows of 128 pixels: x = 3, y = 2 starts at
            // byte 518. Mismatches are summed so that a wrong bar gives one failure, not one per
            // pixel.
            const std::size_t i = static_cast<std::size_t>(y * 128 + x) * 2;
            foreign += !band && canvas.At(x, y) != (bar.data[i] << 8 | bar.data[i + 1]) ? 1 : 0;
        }
    }
    EXPECT_EQ(foreign, 0);

    // Soft-key labels stay within their quarter of the bar.
    for (std::string_view label : phone.SoftKeys()) {
        EXPECT_LE(gateway::TextWidth(gateway::Font::Small, label), 38) << label;
    }
}

INSTANTIATE_TEST_SUITE_P(Walks, ScreenWalk, testing::ValuesIn(kWalks),
                         [](const testing::TestParamInfo<Walk>& testInfo) {
                             // GoogleTest accepts only letters, digits and underscores here, so
                             // "dial, empty" becomes "dial__empty". The names must stay distinct
                             // after this replacement.
                             std::string name = testInfo.param.name;
                             for (char& ch : name) {
                                 ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

TEST(Screens, ANewMinuteCostsBandFramesOnlyOutsideHome) {
    Phone phone;
    uint64_t nowMs = 1000;
    Press(phone, 5, nowMs);
    Canvas before;
    Canvas after;
    // The two canvases differ only in the clock, and 09:59 to 10:00 changes all four digits.
    gateway::DrawScreen(phone, Context("09:59", nowMs), before);
    gateway::DrawScreen(phone, Context("10:00", nowMs), after);
    gateway::DisplaySync sync;
    gateway::FrameWriter out;
    // The first update brings the sync up to the old picture. Its frames are dropped, so what is
    // counted and walked below comes from the minute alone.
    sync.Update(before, out);
    out.Clear();
    const int frames = sync.Update(after, out);
    EXPECT_GE(frames, 1);
    EXPECT_LE(frames, 3);
    std::size_t at = 0;
    // Hops from frame to frame by the length at each start, which counts its own two bytes. The
    // bound makes sure that byte 12, the line compared here, exists.
    while (at + 12 < out.Bytes().size()) {
        EXPECT_LE(out.Bytes()[at + 12], gateway::kBandLastLine) << "a band write";
        at += wire::GetU16(&out.Bytes()[at]);
    }
}

}  // namespace
