#include "tools/gateway/Screens.h"

#include <algorithm>
#include <cstdio>

#include "res/Resources.h"
#include "tools/gateway/Tones.h"

namespace gateway {

namespace {

// Palette.
constexpr uint32_t kInk = 0x18222D;
constexpr uint32_t kMuted = 0x5D6B7A;
constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kPaper = 0xF7FAFD;
constexpr uint32_t kRule = 0xD5DEE8;
constexpr uint32_t kBarInk = 0x1E4B75;  // the handset's own status icons
constexpr uint32_t kTitleTop = 0x3274B8;
constexpr uint32_t kTitleBottom = 0x1F4E80;
constexpr uint32_t kSelection = 0x2F7ED3;
constexpr uint32_t kSoftTop = 0xE6EEF7;
constexpr uint32_t kSoftBottom = 0xC9D7E6;
constexpr uint32_t kSoftEdge = 0x8A9FB6;
constexpr uint32_t kHomeTop = 0xD3E6F6;
constexpr uint32_t kHomeBottom = 0xFBFDFF;
constexpr uint32_t kGreen = 0x23924A;
constexpr uint32_t kRed = 0xC8372D;
constexpr uint32_t kOff = 0xC5CFDA;

constexpr Rect kTitle{0, 16, kScreenSide, 14};
constexpr Rect kSoftBar{0, 114, kScreenSide, 14};
constexpr Rect kContent{0, 30, kScreenSide, 84};
constexpr int kRowHeight = 16;
constexpr int kRowsTop = 31;

// Copies the stored idle bar pixel by pixel, then repaints the band over it. Where the resource is
// absent or too short, the pixels keep what the canvas already held.
void DrawStatusBar(const Phone& phone, const ScreenContext& context, Canvas& canvas) {
    const ResourceData bar = FindResourceData(ResourceKind::DISPLAY, kIdrIdleStatus);
    for (int y = 0; y < kStatusBarLines; ++y) {
        for (int x = 0; x < kScreenSide; ++x) {
            const std::size_t i = (static_cast<std::size_t>(y) * kScreenSide + x) * 2;
            // The test is on the pixel's second byte, so a resource ending in the middle of a
            // pixel is not read past its end.
            if (bar.data != nullptr && i + 1 < bar.size) {
                // The high byte is stored first.
                canvas.Set(x, y, static_cast<uint16_t>(bar.data[i] << 8 | bar.data[i + 1]));
            }
        }
    }
    // The band: the bar's own background of each line, then what this gateway shows in it.
    for (int y = kBandFirstLine; y <= kBandLastLine; ++y) {
        // The colour is sampled before the line is filled, and line by line, so a shaded bar keeps
        // its shading. It relies on column 30 of the copied bar showing plain background.
        const uint16_t background = canvas.At(kBandLeft, y);
        for (int x = kBandLeft; x < kBandLeft + kBandWidth; ++x) {
            canvas.Set(x, y, background);
        }
    }
    const Rect band{kBandLeft, kBandFirstLine, kBandWidth, kBandLastLine - kBandFirstLine + 1};
    canvas.TextIn(band, context.clock, Font::Small, kBarInk, Align::Centre);
    if (phone.Phase() == CallPhase::Ringing || phone.Phase() == CallPhase::Talking) {
        // A call sign at the band's left: the call's colour, so it reads at a glance.
        canvas.FillDisc(kBandLeft + 9.0, 7.5, 3.5, kGreen);
    }
}

// DrawCall passes another bottom colour to tint the bar while the call has not ended; the top
// colour stays the same.
void DrawTitle(std::string_view title, Canvas& canvas, uint32_t bottom = kTitleBottom) {
    canvas.FillGradient(kTitle, kTitleTop, bottom);
    canvas.TextIn(kTitle, title, Font::Bold, kWhite, Align::Centre);
}

void DrawSoftKeys(const Phone& phone, Canvas& canvas) {
    canvas.FillGradient(kSoftBar, kSoftTop, kSoftBottom);
    canvas.Fill({kSoftBar.x, kSoftBar.y, kSoftBar.width, 1}, kSoftEdge);
    const Rect labels{4, kSoftBar.y + 1, kScreenSide - 8, kSoftBar.height - 1};
    // Each label stands above its key: the outer keys lie at the display's edges, the inner two
    // under columns 44 and 84.
    const auto keys = phone.SoftKeys();
    // The red depends on the label's exact text, so a new wording of "End" in the Phone has to be
    // repeated here.
    const uint32_t last = keys[3] == "End" ? kRed : kInk;
    canvas.TextIn(labels, keys[0], Font::Small, kInk, Align::Left);
    // Boxes 40 wide from 24 and from 64 have their centres at columns 44 and 84.
    canvas.TextIn({24, labels.y, 40, labels.height}, keys[1], Font::Small, kInk, Align::Centre);
    canvas.TextIn({64, labels.y, 40, labels.height}, keys[2], Font::Small, kInk, Align::Centre);
    canvas.TextIn(labels, keys[3], Font::Small, last, Align::Right);
}

// The text, or as much of it as fits `width` pixels followed by "..".
std::string Fit(const std::string& text, Font font, int width) {
    if (TextWidth(font, text) <= width) {
        return text;
    }
    // Characters go from the end until the rest and the dots fit together. When even the dots are
    // too wide the loop stops at an empty string and ".." is returned all the same, so the result
    // can exceed a very small or negative width.
    std::string cut = text;
    while (!cut.empty() && TextWidth(font, cut + "..") > width) {
        cut.pop_back();
    }
    return cut + "..";
}

// Shows a window of rows around the selection, with a scroll bar when the list is longer than the
// window and a detail line below it when the Phone has one.
void DrawList(const Phone& phone, Canvas& canvas) {
    const std::vector<ListRow> rows = phone.Rows();
    const std::string detail = phone.Detail();
    // The detail line takes the place of the fifth row.
    const int visible = detail.empty() ? 5 : 4;
    const int count = static_cast<int>(rows.size());
    const int selected = phone.Selected();
    // Keeps the selection in the middle of the window except near the ends. With 12 rows and 5
    // visible, selection 7 gives top 5 (rows 5 to 9), and selection 11 gives 9, held to 7. The
    // inner max keeps the upper bound from falling below 0 for a short list, which std::clamp does
    // not allow.
    const int top = std::clamp(selected - visible / 2, 0, std::max(0, count - visible));
    const bool scrolls = count > visible;
    // Rows end three pixels short of the scroll bar, which occupies columns 124 and 125.
    const int right = scrolls ? 121 : 125;
    const bool menu = phone.Current() == Screen::Menu;

    // With no rows top is 0 and the loop below does not run, so this text stands alone.
    if (count == 0) {
        canvas.TextIn(kContent, "No calls yet", Font::Regular, kMuted, Align::Centre);
    }
    for (int i = 0; i < std::min(visible, count - top); ++i) {
        const ListRow& row = rows[static_cast<std::size_t>(top + i)];
        const Rect box{3, kRowsTop + i * kRowHeight, right - 3, kRowHeight};
        const bool chosen = top + i == selected;
        if (chosen) {
            canvas.FillRounded(box, 3, kSelection);
        } else if (i + 1 < std::min(visible, count - top) && top + i + 1 != selected) {
            // The rule separates two unselected neighbours. It is left out under the last visible
            // row and on either side of the selection, whose rounded box already sets it apart.
            canvas.Fill({box.x + 4, box.Bottom() - 1, box.width - 8, 1}, kRule);
        }
        int textLeft = box.x + 5;
        if (menu) {
            // A numbered badge in the entry's own colour.
            constexpr uint32_t kBadges[] = {0x2E9E6B, 0xE08A2E, 0x6C6FD8, 0x8E5BBF, 0x3A9BC4};
            const Rect badge{box.x + 3, box.y + 2, 12, 12};
            // The colour follows the entry's place in the whole list, not in the window, so it
            // stays with the entry while scrolling. The sixth entry takes the first colour again.
            canvas.FillRounded(badge, 2, chosen ? kWhite : kBadges[(top + i) % 5]);
            canvas.TextIn(badge, std::to_string(top + i + 1), Font::Small,
                          chosen ? kSelection : kWhite, Align::Centre);
            textLeft = badge.Right() + 5;
        }
        const uint32_t ink = chosen ? kWhite : kInk;
        int valueWidth = 0;
        // A mark wins over a value: a marked row does not show its value.
        if (row.marked) {
            // A small disc on a larger one of the opposite colour makes a ring; the two colours
            // swap on the selected row so that it stands out from the box.
            canvas.FillDisc(box.Right() - 9.0, box.y + 8.0, 4.5, chosen ? kWhite : kSelection);
            canvas.FillDisc(box.Right() - 9.0, box.y + 8.0, 2.0, chosen ? kSelection : kWhite);
            valueWidth = 16;
        } else if (!row.value.empty()) {
            canvas.TextIn({box.x, box.y, box.width - 5, box.height}, row.value, Font::Small,
                          chosen ? kWhite : kMuted, Align::Right);
            valueWidth = TextWidth(Font::Small, row.value) + 8;
        }
        // The label gets what the value or mark leaves over. In a scrolling list without badges
        // the box ends at 121 and the text starts at 8, so a value 22 pixels wide reserves 30 and
        // leaves 121 - 5 - 30 - 8 = 78.
        const int labelWidth = box.Right() - 5 - valueWidth - textLeft;
        canvas.TextIn({textLeft, box.y, labelWidth, box.height},
                      Fit(row.label, Font::Regular, labelWidth), Font::Regular, ink, Align::Left);
    }
    if (scrolls) {
        const int trackTop = kRowsTop + 1;
        const int trackHeight = visible * kRowHeight - 2;
        canvas.Fill({124, trackTop, 2, trackHeight}, kRule);
        // The thumb's length is the visible share of the list, but at least 6 pixels so that a
        // long list still shows one. For 12 rows with 5 visible the track is 78 and the thumb 78 *
        // 5 / 12 = 32.
        const int thumb = std::max(6, trackHeight * visible / count);
        const int at = trackTop + (trackHeight - thumb) * top / std::max(1, count - visible);
        canvas.Fill({124, at, 2, thumb}, kMuted);
    }
    if (!detail.empty()) {
        // Starts at 31 + 64 + 1 = 96, right below the four rows; the 4 here has to agree with the
        // shorter value of visible.
        const Rect strip{0, kRowsTop + 4 * kRowHeight + 1, kScreenSide, 17};
        canvas.Fill({6, strip.y, kScreenSide - 12, 1}, kRule);
        canvas.TextIn({0, strip.y + 1, kScreenSide, strip.height - 1}, detail, Font::Bold, kInk,
                      Align::Centre);
    }
}

void DrawHome(const ScreenContext& context, Canvas& canvas) {
    // Home has no title bar, so the gradient runs from the status bar straight to the soft keys.
    canvas.FillGradient({0, kStatusBarLines, kScreenSide, kSoftBar.y - kStatusBarLines}, kHomeTop,
                        kHomeBottom);
    canvas.TextIn({0, 30, kScreenSide, 30}, context.clock, Font::Huge, kInk, Align::Centre);
    canvas.TextIn({0, 64, kScreenSide, 14}, context.date, Font::Regular, kMuted, Align::Centre);
    const std::string network = "Demo network";
    // The pill grows with its text, leaving 7 pixels on either side.
    const int width = TextWidth(Font::Small, network) + 14;
    const Rect pill{(kScreenSide - width) / 2, 88, width, 14};
    canvas.FillRounded(pill, 3, 0xE2ECF6);
    canvas.TextIn(pill, network, Font::Small, kBarInk, Align::Centre);
}

void DrawDial(const Phone& phone, Canvas& canvas) {
    DrawTitle(phone.Title(), canvas);
    canvas.Fill(kContent, kPaper);
    const std::string& digits = phone.Digits();
    // Digits in lines that fit the display, the last line the one being typed.
    std::vector<std::string> lines(1);
    // A digit that would make the line wider than 118 pixels opens a new one. The vector starts
    // with one empty line, so back() is valid from the first digit on.
    for (char digit : digits) {
        if (TextWidth(Font::Large, lines.back() + digit) > kScreenSide - 10) {
            lines.emplace_back();
        }
        lines.back().push_back(digit);
    }
    const int lineHeight = 22;
    const int first = lines.size() == 1 ? 44 : 34;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        canvas.TextIn({0, first + static_cast<int>(i) * lineHeight, kScreenSide, lineHeight},
                      lines[i], Font::Large, kInk, Align::Centre);
    }
    std::string name;
    // The whole number has to match a contact's exactly. The loop runs to the end, so of two
    // contacts with the same number the later one gives the name.
    for (const Contact& contact : Phone::Contacts()) {
        if (contact.number == digits) {
            name = std::string(contact.name);
        }
    }
    if (digits.empty()) {
        canvas.TextIn({0, 44, kScreenSide, 22}, "Type a number", Font::Regular, kMuted,
                      Align::Centre);
    } else if (!name.empty()) {
        canvas.TextIn({0, 82, kScreenSide, 12}, name, Font::Bold, kGreen, Align::Centre);
    }
    canvas.TextIn({0, 98, kScreenSide, 12}, digits.empty() ? "" : "Hold OK to call", Font::Small,
                  kMuted, Align::Centre);
}

// Takes the first character of the first two words, "Ada B Cole" giving "AB". Repeated spaces do
// no harm, and an empty or blank name gives an empty string, for which DrawCall shows a figure.
std::string Initials(const std::string& name) {
    std::string out;
    bool start = true;
    for (char c : name) {
        if (start && c != ' ' && out.size() < 2) {
            out.push_back(c);
        }
        start = c == ' ';
    }
    return out;
}

void DrawCall(const Phone& phone, const ScreenContext& context, Canvas& canvas) {
    const CallPhase phase = phone.Phase();
    DrawTitle(phone.Title(), canvas, phase == CallPhase::Ended ? kTitleBottom : 0x1D6B3F);
    canvas.Fill(kContent, kPaper);
    const uint32_t disc = phase == CallPhase::Ended ? kMuted : kGreen;
    canvas.FillDisc(64.0, 47.0, 13.0, disc);
    const std::string initials = Initials(phone.CallName());
    if (!initials.empty()) {
        canvas.TextIn({51, 34, 26, 26}, initials, Font::Bold, kWhite, Align::Centre);
    } else {
        // No name: a plain head and shoulders.
        canvas.FillDisc(64.0, 43.0, 4.5, kWhite);
        canvas.FillRounded({57, 50, 14, 5}, 2, kWhite);
    }
    const std::string& name = phone.CallName();
    const std::string& number = phone.CallNumber();
    // With a name the number moves to a small line under it; without one the number takes the
    // name's place.
    if (!name.empty()) {
        canvas.TextIn({0, 63, kScreenSide, 13}, Fit(name, Font::Bold, 120), Font::Bold, kInk,
                      Align::Centre);
        canvas.TextIn({0, 76, kScreenSide, 11}, number, Font::Small, kMuted, Align::Centre);
    } else {
        canvas.TextIn({0, 63, kScreenSide, 13}, Fit(number, Font::Bold, 120), Font::Bold, kInk,
                      Align::Centre);
    }
    std::string state;
    uint32_t ink = kMuted;
    if (phase == CallPhase::Ringing) {
        state = "Ringing...";
    } else if (phase == CallPhase::Talking) {
        // Whole seconds since the answer: 65400 ms gives 65 and reads "1:05". The subtraction is
        // unsigned, so nowMs must come from the same clock as the start and not lie before it.
        state = ClockDuration((context.nowMs - phone.TalkStartMs()) / 1000);
        ink = kGreen;
    } else {
        // The call just ended is the newest record.
        const int durationS = phone.Calls().empty() ? -1 : phone.Calls().front().durationS;
        state = durationS >= 0 ? ClockDuration(static_cast<uint64_t>(durationS)) : "No answer";
    }
    canvas.TextIn({0, 92, kScreenSide, 18}, state, Font::Bold, ink, Align::Centre);
}

void DrawVolume(const Phone& phone, Canvas& canvas) {
    DrawTitle(phone.Title(), canvas);
    canvas.Fill(kContent, kPaper);
    const int level = phone.Volume();
    constexpr int kBarWidth = 10;
    constexpr int kGap = 4;
    // Centres the row of bars, counting one gap fewer than bars.
    const int left = (kScreenSide - (kMaxVolume * kBarWidth + (kMaxVolume - 1) * kGap)) / 2;
    const int floor = 80;
    for (int i = 0; i < kMaxVolume; ++i) {
        const int height = 8 + i * 5;
        canvas.FillRounded({left + i * (kBarWidth + kGap), floor - height, kBarWidth, height}, 2,
                           i < level ? kSelection : kOff);
    }
    const std::string text =
        level == 0 ? "Sound off"
                   : "Level " + std::to_string(level) + " of " + std::to_string(kMaxVolume);
    canvas.TextIn({0, 86, kScreenSide, 12}, text, Font::Regular, kInk, Align::Centre);
    canvas.TextIn({0, 100, kScreenSide, 11}, "Up and down change it", Font::Small, kMuted,
                  Align::Centre);
}

// A label on the left and its value on the right, in the small face.
void Field(Canvas& canvas, int y, std::string_view label, const std::string& value) {
    const Rect box{5, y, kScreenSide - 10, 10};
    canvas.TextIn(box, label, Font::Small, kMuted, Align::Left);
    // Four pixels stay free between label and value; a longer value is cut by Fit.
    const int room = box.width - TextWidth(Font::Small, label) - 4;
    canvas.TextIn(box, Fit(value, Font::Small, room), Font::Small, kInk, Align::Right);
}

std::string Hex16(uint16_t value) {
    // "0x", four digits and the terminator take 7 bytes.
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

void DrawDiagnostics(const Phone& phone, const ScreenContext& context, Canvas& canvas) {
    DrawTitle(phone.Title(), canvas);
    canvas.Fill(kContent, kPaper);
    Field(canvas, 31, "Connected", ClockDuration(context.linkSeconds));
    // The link's delay shows here first, so it leads the figures.
    Field(canvas, 41, "Round trip", context.roundTrip);
    Field(canvas, 51, "Frames in/out",
          std::to_string(context.framesIn) + "/" + std::to_string(context.framesOut));
    canvas.Fill({5, 62, kScreenSide - 10, 1}, kRule);
    const auto& status = phone.LastStatus();
    if (!status) {
        Field(canvas, 64, "Status report", "asked for");
        return;
    }
    // The report's fields: the flag word with its two audio bits, the playback level figure
    // and when it was stored, and the fixed words of bytes 10 to 21.
    const uint8_t* r = status->data();
    auto u16 = [r](int at) { return static_cast<uint16_t>(r[at] | r[at + 1] << 8); };
    const uint16_t flags = u16(22);
    const uint64_t ageS = (context.nowMs - phone.StatusAtMs()) / 1000;
    Field(canvas, 64, "Status report", ageS == 0 ? "just now" : ClockDuration(ageS) + " ago");
    Field(canvas, 74, "Flag word", Hex16(flags));
    Field(canvas, 84, "Playback level", std::to_string(static_cast<int16_t>(u16(28))));
    const uint32_t stamp = u16(36) | static_cast<uint32_t>(u16(38)) << 16;
    Field(canvas, 94, "Level stamp", stamp == 0 ? "none" : std::to_string(stamp / 1000) + " ms");
    char fixed[48];
    std::snprintf(fixed, sizeof fixed, "%u %u %u %u %d %u", u16(10), u16(12), u16(14), u16(16),
                  static_cast<int16_t>(u16(18)), u16(20));
    Field(canvas, 104, "Fixed", fixed);
}

void DrawAbout(const Phone& phone, const ScreenContext& context, Canvas& canvas) {
    DrawTitle(phone.Title(), canvas);
    canvas.Fill(kContent, kPaper);
    canvas.TextIn({0, 33, kScreenSide, 14}, "quibb gateway", Font::Bold, kInk, Align::Centre);
    canvas.TextIn({0, 47, kScreenSide, 11}, std::string("Version ") + QUIBB_VERSION, Font::Small,
                  kMuted, Align::Centre);
    canvas.TextIn({0, 62, kScreenSide, 11}, "A demo handset interface", Font::Small, kInk,
                  Align::Centre);
    // The address comes from the options and can be long, so the line is cut to 124 pixels.
    canvas.TextIn({0, 73, kScreenSide, 11},
                  Fit("served on " + context.listenAddress, Font::Small, kScreenSide - 4),
                  Font::Small, kInk, Align::Centre);
    canvas.Fill({6, 88, kScreenSide - 12, 1}, kRule);
    canvas.TextIn({0, 90, kScreenSide, 11}, "Ring keys move, OK selects", Font::Small, kMuted,
                  Align::Centre);
    canvas.TextIn({0, 100, kScreenSide, 11}, "Soft keys do as labelled", Font::Small, kMuted,
                  Align::Centre);
}

}  // namespace

std::string ClockDuration(uint64_t seconds) {
    // The longest hours figure has 10 digits; with ":59:59" and the terminator that is 17 bytes.
    char text[24];
    if (seconds >= 3600) {
        std::snprintf(text, sizeof text, "%u:%02u:%02u", static_cast<unsigned>(seconds / 3600),
                      static_cast<unsigned>(seconds / 60 % 60),
                      static_cast<unsigned>(seconds % 60));
    } else {
        // Minutes are not padded here, so 5 s reads "0:05".
        std::snprintf(text, sizeof text, "%u:%02u", static_cast<unsigned>(seconds / 60),
                      static_cast<unsigned>(seconds % 60));
    }
    return text;
}

void DrawScreen(const Phone& phone, const ScreenContext& context, Canvas& canvas) {
    DrawStatusBar(phone, context, canvas);
    switch (phone.Current()) {
        case Screen::Home:
            DrawHome(context, canvas);
            break;
        case Screen::Dial:
            DrawDial(phone, canvas);
            break;
        case Screen::Call:
            DrawCall(phone, context, canvas);
            break;
        case Screen::Volume:
            DrawVolume(phone, canvas);
            break;
        case Screen::Diagnostics:
            DrawDiagnostics(phone, context, canvas);
            break;
        case Screen::About:
            DrawAbout(phone, context, canvas);
            break;
        // The remaining screens are lists. A new Screen value without a case of its own lands here
        // and is drawn from the Phone's Rows and Detail.
        default:
            DrawTitle(phone.Title(), canvas);
            canvas.Fill(kContent, kPaper);
            DrawList(phone, canvas);
            break;
    }
    DrawSoftKeys(phone, canvas);
}

}  // namespace gateway
