#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "display/CBitmapDisplay.h"
#include "display/CDibPal.h"
#include "res/Resources.h"

namespace {

// Makes DrawItem and OnWndMsg callable from the tests and replaces the redraw request with a
// counter. The counter is atomic because one test writes from a second thread while the main
// thread draws.
class TestDisplay : public CBitmapDisplay {
  public:
    using CBitmapDisplay::DrawItem;
    using CBitmapDisplay::OnWndMsg;
    std::atomic<int> redraws{0};

  protected:
    void RequestRedraw() override { ++redraws; }
};

using Pixels = std::vector<uint32_t>;  // display order: line 0 first, column 0 first

Pixels Snapshot(const CBitmapDisplay& display) {
    Pixels out(kDisplayWidth * kDisplayHeight);
    display.WithFramebuffer([&](const uint8_t* fb) {
        for (int y = 0; y < kDisplayHeight; ++y) {
            for (int x = 0; x < kDisplayWidth; ++x) {
                uint32_t v;
                std::memcpy(&v, fb + (127 - y) * 512 + 4 * x, 4);
                out[y * kDisplayWidth + x] = v;
            }
        }
    });
    return out;
}

// Wire bytes of exactly count bytes on the heap, so that reading one more is an ASan error.
std::unique_ptr<uint8_t[]> WireBytes(int32_t count) {
    // A negative count gives an empty buffer, so that even a single byte read from it is caught.
    const int32_t n = count < 0 ? 0 : count;
    auto bytes = std::make_unique<uint8_t[]>(static_cast<std::size_t>(n));
    for (int32_t k = 0; k < n; ++k) {
        // As 37 is odd, the pattern runs through all 256 byte values before it repeats, and
        // neighbouring pixels differ.
        bytes[k] = static_cast<uint8_t>(k * 37 + 11);
    }
    return bytes;
}

// Pixels as the converter makes them, of the idle pictures laid out line after line.
Pixels ExpectedIdleScreen() {
    Pixels out;
    for (int id : {kIdrIdleStatus, kIdrIdleMain}) {
        const ResourceData res = FindResourceData(ResourceKind::DISPLAY, id);
        for (std::size_t k = 0; k + 1 < res.size; k += 2) {
            out.push_back(Rgb565ToPixel(res.data[k], res.data[k + 1]));
        }
    }
    return out;
}

// Red and blue keep 5 bits and green 6, each moved to the top of its byte with zeros below. 0x12
// 0x34 holds red 2, green 17 and blue 20, which become 0x10, 0x44 and 0xA0, so the pixel is
// 0x001044A0.
TEST(Rgb565ToPixel, ConversionTable) {
    struct Case {
        uint8_t high;
        uint8_t low;
        uint32_t pixel;
    };
    const Case cases[] = {
        {0xFF, 0xFF, 0x00F8FCF8}, {0xF8, 0x00, 0x00F80000}, {0x07, 0xE0, 0x0000FC00},
        {0x00, 0x1F, 0x000000F8}, {0x84, 0x10, 0x00808080}, {0x12, 0x34, 0x001044A0},
        {0xC7, 0x3E, 0x00C0E4F0}, {0x00, 0x00, 0x00000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int{c.high} << " " << int{c.low});
        EXPECT_EQ(Rgb565ToPixel(c.high, c.low), c.pixel);
        // The same through the framebuffer, as bytes blue, green, red, 0 at column 5 of line 16.
        TestDisplay display;
        // Six pixels starting at column 0, so the last two bytes land in column 5.
        const uint8_t wire[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, c.high, c.low};
        display.WriteLines(16, wire, sizeof wire);
        const uint8_t* p = display.GetFramebuffer() + 111 * 512 + 4 * 5;
        EXPECT_EQ(p[0], static_cast<uint8_t>(c.pixel));
        EXPECT_EQ(p[1], static_cast<uint8_t>(c.pixel >> 8));
        EXPECT_EQ(p[2], static_cast<uint8_t>(c.pixel >> 16));
        EXPECT_EQ(p[3], 0);
    }
}

// Every wire value, and runs of every length up to a few vectors from even and odd wire
// addresses, so the vector loop's body, its tail and unaligned ends all meet Rgb565ToPixel.
TEST(Rgb565ToPixel, RowConversionMatchesThePixelConversion) {
    std::vector<uint8_t> wire(2 * 65536 + 1);
    for (uint32_t v = 0; v < 65536; ++v) {
        wire[1 + 2 * v] = static_cast<uint8_t>(v >> 8);
        wire[2 + 2 * v] = static_cast<uint8_t>(v);
    }
    std::vector<uint32_t> out(65536 + 1);
    ConvertRgb565Row(&wire[1], &out[1], 65536);
    for (uint32_t v = 0; v < 65536; ++v) {
        ASSERT_EQ(out[1 + v], Rgb565ToPixel(static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)))
            << std::hex << "value " << v;
    }
    for (int count = 0; count <= 70; ++count) {
        for (int from : {0, 1}) {
            const uint32_t canary = 0xDEADBEEF;
            std::vector<uint32_t> row(static_cast<std::size_t>(count) + 2, canary);
            const std::size_t first = 2 * (static_cast<std::size_t>(count) * 997 % 60000) + from;
            ConvertRgb565Row(&wire[first], &row[1], count);
            for (int i = 0; i < count; ++i) {
                ASSERT_EQ(row[1 + i], Rgb565ToPixel(wire[first + 2 * i], wire[first + 2 * i + 1]))
                    << "count " << count << " from " << from << " pixel " << i;
            }
            EXPECT_EQ(row.front(), canary);
            EXPECT_EQ(row.back(), canary) << "count " << count;
        }
    }
}

TEST(CBitmapDisplay, ByteOffsetsOfDisplayCoordinates) {
    TestDisplay display;
    const uint8_t red[2] = {0xF8, 0x00};
    display.WriteLines(0, red, 2);  // column 0, line 0
    const uint8_t* fb = display.GetFramebuffer();
    EXPECT_EQ(fb[65024 + 2], 0xF8);
    EXPECT_EQ(fb[65024 + 0], 0x00);

    auto line = std::make_unique<uint8_t[]>(256);
    for (int x = 0; x < 128; ++x) {
        line[2 * x] = static_cast<uint8_t>(x);  // red 8 * (x >> 3), green from the low bits
        line[2 * x + 1] = 0x1F;
    }
    display.WriteLines(127, line.get(), 256);
    for (int x = 0; x < 128; ++x) {
        uint32_t v;
        std::memcpy(&v, fb + 4 * x, 4);
        ASSERT_EQ(v, Rgb565ToPixel(static_cast<uint8_t>(x), 0x1F)) << "column " << x;
    }
    uint32_t last;
    std::memcpy(&last, fb + 508, 4);
    EXPECT_EQ(last, Rgb565ToPixel(127, 0x1F));
}

struct Span {
    int line;
    int firstColumn;
    int lastColumn;
};

enum class Call { kOnDisplayData, kWriteLines, kWriteBand };

struct WriteCase {
    const char* name;
    Call call;
    uint8_t line;
    int32_t count;
    std::vector<Span> spans;  // the pixels written, in wire order
    // Stays 1 even when an accepted message writes no pixel, as with a count of 0; the rows that
    // expect 0 are the ignored lines.
    int redraws;
};

class FramebufferWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(FramebufferWrite, ChangesExactlyTheAddressedPixels) {
    const WriteCase& c = GetParam();
    TestDisplay display;
    display.redraws = 0;
    // Starting from what the display already holds means that a write outside the spans is caught
    // as well.
    Pixels expected = Snapshot(display);
    const auto wire = WireBytes(c.count);
    // Runs on across the spans, as the wire data does: 548 bytes are 274 pixels, which fill two
    // rows of 128 and then columns 0 to 17 of a third.
    int i = 0;
    for (const Span& s : c.spans) {
        for (int x = s.firstColumn; x <= s.lastColumn; ++x, ++i) {
            expected[s.line * kDisplayWidth + x] = Rgb565ToPixel(wire[2 * i], wire[2 * i + 1]);
        }
    }
    switch (c.call) {
        case Call::kOnDisplayData:
            display.OnDisplayData(c.line, wire.get(), c.count);
            break;
        case Call::kWriteLines:
            display.WriteLines(c.line, wire.get(), c.count);
            break;
        case Call::kWriteBand:
            display.WriteBand(c.line, wire.get(), c.count);
            break;
    }
    const Pixels got = Snapshot(display);
    for (int p = 0; p < kDisplayWidth * kDisplayHeight; ++p) {
        ASSERT_EQ(got[p], expected[p])
            << "column " << p % kDisplayWidth << " line " << p / kDisplayWidth;
    }
    EXPECT_EQ(display.redraws, c.redraws);
}

// A band row covers columns 30 to 97, which is 68 pixels or 136 bytes, so 548 bytes make four rows
// and 2 pixels more.
constexpr int kBandL = 30;
constexpr int kBandR = 97;

// Whole rows first to last, columns left to right.
std::vector<Span> Rows(int first, int last, int left, int right) {
    std::vector<Span> spans;
    for (int line = first; line <= last; ++line) {
        spans.push_back({line, left, right});
    }
    return spans;
}

const WriteCase kWriteCases[] = {
    {"line16_256", Call::kOnDisplayData, 16, 256, {{16, 0, 127}}, 1},
    {"line127_256", Call::kOnDisplayData, 127, 256, {{127, 0, 127}}, 1},
    {"line100_548",
     Call::kOnDisplayData,
     100,
     548,
     {{100, 0, 127}, {101, 0, 127}, {102, 0, 17}},
     1},
    {"band1_272", Call::kOnDisplayData, 1, 272, {{1, kBandL, kBandR}, {2, kBandL, kBandR}}, 1},
    {"band13_548",
     Call::kOnDisplayData,
     13,
     548,
     {{13, kBandL, kBandR},
      {14, kBandL, kBandR},
      {15, kBandL, kBandR},
      {16, kBandL, kBandR},
      {17, 30, 31}},
     1},
    {"line0", Call::kOnDisplayData, 0, 256, {}, 0},
    {"line14", Call::kOnDisplayData, 14, 256, {}, 0},
    {"line15", Call::kOnDisplayData, 15, 256, {}, 0},
    {"line128", Call::kOnDisplayData, 128, 256, {}, 0},
    {"line255", Call::kOnDisplayData, 255, 256, {}, 0},
    {"count0", Call::kOnDisplayData, 20, 0, {}, 1},
    {"count1", Call::kOnDisplayData, 20, 1, {}, 1},
    {"count5", Call::kOnDisplayData, 20, 5, {{20, 0, 1}}, 1},
    {"bandCount5", Call::kOnDisplayData, 5, 5, {{5, 30, 31}}, 1},
    {"negativeCount", Call::kOnDisplayData, 20, -2, {}, 1},
    // Only the low 16 bits of the count are the byte count.
    {"count65540", Call::kOnDisplayData, 20, 65540, {{20, 0, 1}}, 1},
    // Past line 127: what fits is written, the rest dropped.
    {"clipLine127_548", Call::kOnDisplayData, 127, 548, {{127, 0, 127}}, 1},
    {"clipLine126_548", Call::kOnDisplayData, 126, 548, {{126, 0, 127}, {127, 0, 127}}, 1},
    {"clipBand126_548",
     Call::kWriteBand,
     126,
     548,
     {{126, kBandL, kBandR}, {127, kBandL, kBandR}},
     1},
    {"clipLines200", Call::kWriteLines, 200, 548, {}, 1},
    {"writeLinesLine0", Call::kWriteLines, 0, 256, {{0, 0, 127}}, 1},
    // Rows cut anywhere: one pixel, an odd count, one past a row, one short of two rows.
    {"onePixel", Call::kWriteLines, 40, 2, {{40, 0, 0}}, 1},
    {"count255", Call::kWriteLines, 40, 255, {{40, 0, 126}}, 1},
    {"count258", Call::kWriteLines, 40, 258, {{40, 0, 127}, {41, 0, 0}}, 1},
    {"count510", Call::kWriteLines, 40, 510, {{40, 0, 127}, {41, 0, 126}}, 1},
    {"lastPixel", Call::kWriteLines, 127, 2, {{127, 0, 0}}, 1},
    {"writeLinesLine255", Call::kWriteLines, 255, 256, {}, 1},
    // The largest count runs from line 16 to the bottom and stops there.
    {"count65535", Call::kWriteLines, 16, 65535, Rows(16, 127, 0, 127), 1},
    {"band65535", Call::kWriteBand, 1, 65535, Rows(1, 127, kBandL, kBandR), 1},
    // Band rows cut at their edges.
    {"bandOneRow", Call::kWriteBand, 5, 136, {{5, kBandL, kBandR}}, 1},
    {"bandOddRow", Call::kWriteBand, 5, 137, {{5, kBandL, kBandR}}, 1},
    {"bandRowAndOne", Call::kWriteBand, 5, 138, {{5, kBandL, kBandR}, {6, kBandL, kBandL}}, 1},
    {"bandShortOfTwo", Call::kWriteBand, 5, 270, {{5, kBandL, kBandR}, {6, kBandL, 96}}, 1},
    {"bandLine0", Call::kWriteBand, 0, 138, {{0, kBandL, kBandR}, {1, kBandL, kBandL}}, 1},
    {"bandLine127", Call::kWriteBand, 127, 548, {{127, kBandL, kBandR}}, 1},
    {"bandLine200", Call::kWriteBand, 200, 548, {}, 1},
};

INSTANTIATE_TEST_SUITE_P(Cases, FramebufferWrite, testing::ValuesIn(kWriteCases),
                         [](const testing::TestParamInfo<WriteCase>& row) {
                             // gtest accepts only letters, digits and underscores in this name and
                             // needs it to be unique, which binds the name of a new row too.
                             return std::string(row.param.name);
                         });

// Together the two pictures have 32768 bytes, or 16384 pixels, which is exactly one screen.
TEST(CBitmapDisplay, IdleResourcesHaveTheirSizes) {
    EXPECT_EQ(FindResourceData(ResourceKind::DISPLAY, kIdrIdleStatus).size, 4096u);
    EXPECT_EQ(FindResourceData(ResourceKind::DISPLAY, kIdrIdleMain).size, 28672u);
}

TEST(CBitmapDisplay, IdleScreenIsTheConvertedPictures) {
    const Pixels expected = ExpectedIdleScreen();
    ASSERT_EQ(expected.size(), 16384u);
    TestDisplay display;
    EXPECT_EQ(Snapshot(display), expected) << "after construction";

    const auto wire = WireBytes(548);
    for (int line = 1; line <= 127; ++line) {
        display.OnDisplayData(static_cast<uint8_t>(line), wire.get(), 548);
    }
    // Makes sure the idle picture is really gone, or the comparison after the link closes would
    // prove nothing.
    ASSERT_NE(Snapshot(display), expected);
    display.redraws = 0;
    display.OnLinkClosed();
    EXPECT_EQ(Snapshot(display), expected) << "after the link closed";
    // The idle screen makes two requests although nothing is drawn between them; the test of held
    // redraws expects the same 2 from ShowIdleScreen.
    EXPECT_EQ(display.redraws, 2);
}

TEST(CBitmapDisplay, ConstructedSurfaceDescribesTheFramebuffer) {
    TestDisplay display;
    const CDib& dib = display.Surface();
    ASSERT_NE(dib.Header(), nullptr);
    EXPECT_EQ(dib.PixelWidth(), 128);
    EXPECT_EQ(dib.PixelHeight(), 128);
    EXPECT_EQ(dib.Header()->biSize, 40u);
    EXPECT_EQ(dib.Header()->biPlanes, 1);
    EXPECT_EQ(dib.Header()->biBitCount, 32);
    EXPECT_EQ(dib.Header()->biCompression, 0u);
    EXPECT_EQ(dib.Header()->biClrUsed, 0u);
    // The CDib only refers to its pixels, so releasing them is not its job. A palette object
    // exists but has no handle, as 32-bit pixels carry their colours themselves.
    EXPECT_FALSE(dib.OwnsBits());
    ASSERT_NE(dib.Palette(), nullptr);
    EXPECT_EQ(dib.Palette()->GetSafeHandle(), nullptr);

    // The surface draws a copy of its own, taken by each drawing: stretching it needs no lock.
    ASSERT_NE(dib.Bits(), nullptr);
    EXPECT_NE(dib.Bits(), display.GetFramebuffer());
    // Both lambdas copy afresh on each call, because the comparisons before and after the write
    // and the drawing need the bytes of that moment.
    const auto surfacePixels = [&] {
        const auto* bits = static_cast<const uint8_t*>(dib.Bits());
        return std::vector<uint8_t>(bits, bits + kFramebufferBytes);
    };
    const auto framebuffer = [&] {
        return std::vector<uint8_t>(display.GetFramebuffer(),
                                    display.GetFramebuffer() + kFramebufferBytes);
    };
    EXPECT_EQ(surfacePixels(), framebuffer()) << "the idle screen from the start";
    const auto wire = WireBytes(548);
    display.WriteLines(50, wire.get(), 548);
    EXPECT_NE(surfacePixels(), framebuffer()) << "a write reaches only the framebuffer";
    CBitmap target;
    ASSERT_TRUE(target.CreateCompatibleBitmap(128, 128));
    CDC dc(&target);
    DRAWITEMSTRUCT item;
    item.hDC = &dc;
    item.rcItem = {0, 0, 128, 128};
    display.DrawItem(&item);
    EXPECT_EQ(surfacePixels(), framebuffer()) << "after a drawing";
}

TEST(CBitmapDisplay, EraseBackgroundIsAnsweredWithoutErasing) {
    TestDisplay display;
    // Starts at 1, so that the 0 checked below must have been stored by the handler.
    LRESULT result = 1;
    EXPECT_TRUE(display.OnWndMsg(WM_ERASEBKGND, 0, 0, result));
    EXPECT_EQ(result, 0);
}

// A reader must never see a message half written: each write fills line 16 with one colour.
TEST(CBitmapDisplay, ReadersNeverSeeHalfAMessage) {
    TestDisplay display;
    constexpr int kWrites = 2000;
    // Zeroed first, so that setting one byte per pixel makes the first line pure red (0xF8 0x00)
    // and the second pure blue (0x00 0x1F).
    std::array<std::array<uint8_t, 256>, 2> lines{};
    for (int x = 0; x < 128; ++x) {
        lines[0][2 * x] = 0xF8;
        lines[1][2 * x + 1] = 0x1F;
    }
    // Line 16 starts uniform, whatever the idle picture holds there.
    display.OnDisplayData(16, lines[0].data(), 256);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int k = 0; k < kWrites; ++k) {
            // The colours alternate, so each write changes the whole line and a reader that
            // slipped in halfway would find both.
            display.OnDisplayData(16, lines[k % 2].data(), 256);
        }
        done = true;
    });
    CBitmap target;
    ASSERT_TRUE(target.CreateCompatibleBitmap(128, 128));
    CDC dc(&target);
    DRAWITEMSTRUCT item;
    item.hDC = &dc;
    item.rcItem = {0, 0, 128, 128};
    int torn = 0;
    // Reads for as long as the writer runs, in two ways: directly from the framebuffer and through
    // a drawing. Column 0 serves as the reference; as each message gives the line a single colour,
    // a pixel that differs from it must come from another message.
    while (!done) {
        display.WithFramebuffer([&](const uint8_t* fb) {
            const uint8_t* row = fb + 111 * 512;
            for (int x = 1; x < 128; ++x) {
                torn += std::memcmp(row, row + 4 * x, 4) != 0 ? 1 : 0;
            }
        });
        display.DrawItem(&item);
        // The drawing's copy is as whole as the export's; at scale 1 line 16 is target row 16.
        for (int x = 1; x < 128; ++x) {
            torn += target.Pixel(x, 16) != target.Pixel(0, 16) ? 1 : 0;
        }
    }
    writer.join();
    EXPECT_EQ(torn, 0);
}

// Held redraws: what each sequence of writes, holds, releases, flushes and drawings asks for.
// A request waits for the drawing, so without a drawing in between at most one is made.
TEST(CBitmapDisplay, HeldRedrawsAskOnceAtTheReleaseOrFlush) {
    enum Step { kHold, kRelease, kFlush, kLine20, kLine14, kBand5, kIdle, kDraw };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int redraws;
    };
    // In the row that expects 2 after a flush, the flush makes the first request, the drawing uses
    // it up, and the second write is held until the release makes the other. The same steps
    // without the release stop at 1. In the first row, too, it is the drawing between the writes
    // that lets the second one ask again.
    const Case kCases[] = {
        {"writes outside a hold ask at once", {kLine20, kDraw, kLine20}, 2},
        {"held writes ask nothing", {kHold, kLine20, kBand5, kLine20}, 0},
        {"the release asks once for all of them", {kHold, kLine20, kBand5, kRelease}, 1},
        {"a release with nothing written asks nothing", {kHold, kRelease}, 0},
        {"an ignored line is nothing to ask for", {kHold, kLine14, kRelease}, 0},
        {"a flush asks and the hold goes on", {kHold, kLine20, kFlush, kDraw, kLine20}, 1},
        {"the hold after a flush ends with a request",
         {kHold, kLine20, kFlush, kDraw, kLine20, kRelease},
         2},
        {"a flush with nothing held asks nothing", {kHold, kFlush, kRelease}, 0},
        {"the idle screen asks at once, held or not", {kHold, kIdle}, 2},
        {"after the release writes ask at once again", {kHold, kRelease, kBand5}, 1},
    };
    std::array<uint8_t, 256> pixels{};
    CBitmap target;
    ASSERT_TRUE(target.CreateCompatibleBitmap(128, 128));
    CDC dc(&target);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // A fresh display for each case, so that no hold or waiting request is carried over.
        TestDisplay display;
        display.redraws = 0;
        for (Step step : c.steps) {
            switch (step) {
                case kHold:
                    display.HoldRedraws();
                    break;
                case kRelease:
                    display.ReleaseRedraws();
                    break;
                case kFlush:
                    display.FlushHeldRedraw();
                    break;
                case kLine20:
                    display.OnDisplayData(20, pixels.data(), 256);
                    break;
                case kLine14:
                    display.OnDisplayData(14, pixels.data(), 256);
                    break;
                case kBand5:
                    // 136 bytes are exactly one band row of 68 pixels.
                    display.OnDisplayData(5, pixels.data(), 136);
                    break;
                case kIdle:
                    display.ShowIdleScreen();
                    break;
                case kDraw: {
                    DRAWITEMSTRUCT item;
                    item.hDC = &dc;
                    item.rcItem = {0, 0, 128, 128};
                    // What is drawn is not looked at; the drawing is here to use up the waiting
                    // request, so that a later write can make a new one.
                    display.DrawItem(&item);
                    break;
                }
            }
        }
        EXPECT_EQ(display.redraws, c.redraws);
    }
}

}  // namespace
