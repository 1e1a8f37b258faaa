// The handset interface as a user meets it: key sequences move through the screens and ask for
// sound and status; time answers and ends calls.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tools/gateway/Phone.h"
#include "tools/gateway/Tones.h"

namespace {

using gateway::CallPhase;
using gateway::Effect;
using gateway::Phone;
using gateway::Screen;
using Kind = Effect::Kind;

// Steps: a key code pressed and released 50 ms later ("5"), a press held for N ms ("5@700"),
// or a pause ("+6000"). Time starts at 1000 ms and each step takes 100 ms besides.
void Steps(Phone& phone, const std::string& steps, uint64_t& nowMs) {
    // Blanks separate the steps. The clock is the caller's, so several calls on one phone continue
    // in time instead of starting over.
    std::istringstream in(steps);
    std::string step;
    while (in >> step) {
        // A pause moves the clock in one jump with a single Tick at its end, so a timeout inside
        // it is noticed only then.
        if (step[0] == '+') {
            nowMs += std::stoul(step.substr(1));
            phone.Tick(nowMs);
            continue;
        }
        const std::size_t at = step.find('@');
        const int code = std::stoi(step.substr(0, at));
        const uint64_t holdMs = at == std::string::npos ? 50 : std::stoul(step.substr(at + 1));
        // Key code n is bit n of the mask: code 5 becomes 0x0020 and code 13 becomes 0x2000.
        phone.OnKey(static_cast<uint16_t>(1u << code), nowMs);
        // Ticks run every 50 ms while the key is down, so a long press can take effect before the
        // release. "5@700" ticks at 0, 50 and so on up to 650, and the release follows at 700.
        for (uint64_t t = 0; t < holdMs; t += 50) {
            phone.Tick(nowMs + t);
        }
        nowMs += holdMs;
        // A mask of 0 means that no key is down. With the gap after it, a plain tap takes 150 ms
        // of the phone's time.
        phone.OnKey(0, nowMs);
        nowMs += 100;
        phone.Tick(nowMs);
    }
}

// Reduces effects to their kinds and drops the values they carry, such as the volume level or the
// ring tone.
std::vector<Kind> Kinds(const std::vector<Effect>& effects, bool withTones) {
    std::vector<Kind> kinds;
    for (const Effect& e : effects) {
        if (withTones || e.kind != Kind::KeyTone) {
            kinds.push_back(e.kind);
        }
    }
    return kinds;
}

struct NavCase {
    const char* name;
    const char* steps;
    Screen screen;
    int selected;
    const char* digits;
    std::vector<Kind> effects;  // key tones left out
};

// Failures name the case.
void PrintTo(const NavCase& c, std::ostream* os) {
    *os << c.name;
}

// Key codes: 2 up, 8 down, 4 left, 5 OK, 6 right, 10 to 13 the soft keys left to right.
const NavCase kNavigation[] = {
    {"ok opens the menu", "5", Screen::Menu, 0, "", {}},
    {"soft key one opens the menu", "10", Screen::Menu, 0, "", {}},
    {"down moves the selection", "5 8 8", Screen::Menu, 2, "", {}},
    {"up wraps to the last entry", "5 2", Screen::Menu, 4, "", {}},
    {"down wraps to the first", "5 8 8 8 8 8", Screen::Menu, 0, "", {}},
    {"ok opens the phone book", "5 5", Screen::PhoneBook, 0, "", {}},
    {"right selects too", "5 8 6", Screen::CallList, 0, "", {}},
    {"back keeps the menu's place", "5 8 8 5 13", Screen::Menu, 2, "", {}},
    {"left is back in lists", "5 8 8 5 4 4", Screen::Home, 0, "", {}},
    {"diagnostics ask for a status report",
     "5 8 8 8 5",
     Screen::Diagnostics,
     0,
     "",
     {Kind::RequestStatus}},
    {"refresh asks again",
     "5 8 8 8 5 10 5",
     Screen::Diagnostics,
     0,
     "",
     {Kind::RequestStatus, Kind::RequestStatus, Kind::RequestStatus}},
    {"volume up sends the level",
     "5 8 8 5 5 2 6",
     Screen::Volume,
     0,
     "",
     {Kind::SetVolume, Kind::SetVolume}},
    {"volume stops at the top",
     "5 8 8 5 5 2 2 2 2",
     Screen::Volume,
     0,
     "",
     {Kind::SetVolume, Kind::SetVolume}},
    {"volume back to settings", "5 8 8 5 5 8 13", Screen::Settings, 0, "", {Kind::SetVolume}},
    {"a digit on home starts dialling", "3 0", Screen::Dial, 0, "30", {}},
    {"the ring's keys are digits when dialling", "1 2 4 6 8", Screen::Dial, 0, "12468", {}},
    {"a short ok types five", "1 5 5", Screen::Dial, 0, "155", {}},
    {"clear takes the last digit", "1 2 3 12", Screen::Dial, 0, "12", {}},
    {"back leaves the number", "1 2 13", Screen::Home, 0, "", {}},
    {"dial soft key opens an empty dial screen", "13 5", Screen::Dial, 0, "5", {}},
    {"call without digits does nothing", "13 10 5@700", Screen::Dial, 0, "", {}},
    {"the soft key calls", "1 2 10", Screen::Call, 0, "", {Kind::StartCall}},
    {"holding ok calls", "1 2 5@700", Screen::Call, 0, "", {Kind::StartCall}},
    {"a phone book entry calls", "5 5 8 10", Screen::Call, 0, "", {Kind::StartCall}},
    {"keys other than end do nothing in a call",
     "1 10 5 2 8 4",
     Screen::Call,
     0,
     "",
     {Kind::StartCall}},
    {"end hangs up", "1 10 13", Screen::Call, 0, "", {Kind::StartCall, Kind::HangUp}},
    {"the end note gives way to home",
     "1 10 13 +2000",
     Screen::Home,
     0,
     "",
     {Kind::StartCall, Kind::HangUp}},
    {"a call from the phone book returns there",
     "5 5 10 13 +2000",
     Screen::PhoneBook,
     0,
     "",
     {Kind::StartCall, Kind::HangUp}},
    {"the ring tone is chosen", "5 8 8 5 8 5 8 5", Screen::Settings, 1, "", {}},
};

class Navigation : public testing::TestWithParam<NavCase> {};

TEST_P(Navigation, KeysLeadWhereTheLabelsSay) {
    const NavCase& c = GetParam();
    Phone phone;
    uint64_t nowMs = 1000;
    Steps(phone, c.steps, nowMs);
    EXPECT_EQ(phone.Current(), c.screen);
    EXPECT_EQ(phone.Selected(), c.selected);
    EXPECT_EQ(phone.Digits(), c.digits);
    // The effects were not taken in between, so this list covers the whole key sequence from the
    // first step.
    EXPECT_EQ(Kinds(phone.TakeEffects(), false), c.effects);
}

INSTANTIATE_TEST_SUITE_P(Cases, Navigation, testing::ValuesIn(kNavigation),
                         [](const testing::TestParamInfo<NavCase>& testInfo) {
                             // googletest accepts only letters, digits and underscores here, so
                             // "ok opens the menu" becomes ok_opens_the_menu. Case names must
                             // remain distinct after this change.
                             std::string name = testInfo.param.name;
                             for (char& ch : name) {
                                 // The cast is needed because isalnum is undefined for negative
                                 // char values.
                                 ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name;
                         });

TEST(Phone, ACallIsAnsweredAfterTwoRingsAndRecorded) {
    for (int tone = 0; tone < gateway::kRingToneCount; ++tone) {
        SCOPED_TRACE(std::string(gateway::kRingTones[tone].name));
        Phone phone;
        uint64_t nowMs = 1000;
        // The keys open the menu, go down two to the settings, open them, go down one to the ring
        // tone and open its list, then move down once per tone index. The choice covers indexes 0
        // to 2, so a fourth ring tone needs a further branch.
        Steps(phone,
              "5 8 8 5 8 5 " +
                  std::string(tone == 0   ? ""
                              : tone == 1 ? "8 "
                                          : "8 8 ") +
                  "5",
              nowMs);
        ASSERT_EQ(phone.RingToneIndex(), tone);
        phone.TakeEffects();
        Steps(phone, "13 13 0 4 5 10", nowMs);  // back home, dial 045, call
        ASSERT_EQ(phone.Phase(), CallPhase::Ringing);
        // Dialling may queue key tones first, so only the last effect is checked. It carries the
        // index of the chosen ring tone.
        EXPECT_EQ(phone.TakeEffects().back(), (Effect{Kind::StartCall, tone}));
        // The delay depends on the ring tone, so it is taken from the tone under test and not from
        // a fixed number.
        const uint32_t answerMs = gateway::AnswerDelayMs(gateway::kRingTones[tone]);
        EXPECT_GE(answerMs,
                  static_cast<uint32_t>(gateway::CadencePeriodMs(gateway::kRingTones[tone])))
            << "at least two rings";
        // The limits are measured from the call's own start, because Steps has moved nowMs on
        // since the key that made the call.
        const uint64_t startMs = phone.CallStartMs();
        // The boundary is exact: one millisecond before the delay the phone still rings, and at
        // the delay itself it answers.
        phone.Tick(startMs + answerMs - 1);
        EXPECT_EQ(phone.Phase(), CallPhase::Ringing);
        phone.Tick(startMs + answerMs);
        EXPECT_EQ(phone.Phase(), CallPhase::Talking);
        EXPECT_EQ(Kinds(phone.TakeEffects(), true), std::vector<Kind>{Kind::Answer});
        // The duration counts from the answer and not from the start of ringing, so 65000 ms after
        // the answer gives 65 s.
        nowMs = startMs + answerMs + 65000;
        // The key goes in directly and not through Steps, so the call ends at exactly this time.
        phone.OnKey(1u << gateway::key::kSoft4, nowMs);
        EXPECT_EQ(phone.Phase(), CallPhase::Ended);
        ASSERT_FALSE(phone.Calls().empty());
        EXPECT_EQ(phone.Calls().front().number, "045");
        EXPECT_EQ(phone.Calls().front().durationS, 65);
    }
}

TEST(Phone, ALostConnectionEndsTheCall) {
    Phone phone;
    uint64_t nowMs = 1000;
    // Opens the menu, opens the phone book as its first entry, and calls the selected name with
    // the first soft key.
    Steps(phone, "5 5 10", nowMs);
    phone.TakeEffects();
    // Losing the connection ends the call in the same way as the end key, with a HangUp effect and
    // an entry in the call list.
    phone.OnConnectionLost(nowMs);
    EXPECT_EQ(phone.Phase(), CallPhase::Ended);
    EXPECT_EQ(Kinds(phone.TakeEffects(), true), std::vector<Kind>{Kind::HangUp});
    EXPECT_EQ(phone.Calls().front().durationS, -1) << "not answered";
}

TEST(Phone, KeyTonesFollowTheSettingAndStopInCalls) {
    // The argument sets the key tones at the start; false leaves them off until the settings turn
    // them on.
    Phone phone(false);
    uint64_t nowMs = 1000;
    Steps(phone, "5 8 8", nowMs);
    EXPECT_TRUE(Kinds(phone.TakeEffects(), true).empty()) << "silent";
    // The selection already stands on the settings entry from the steps before. These keys open
    // it, go down two to the key tones and switch them.
    Steps(phone, "5 8 8 5", nowMs);  // key tones on
    EXPECT_TRUE(phone.KeyTones());
    phone.TakeEffects();
    Steps(phone, "8", nowMs);
    // The effect carries the code of the key, so each key can have its own tone.
    EXPECT_EQ(phone.TakeEffects(), (std::vector<Effect>{{Kind::KeyTone, 8}}));
    // The first two presses of 13 go back to the menu and to home, the third opens the dial
    // screen, then 1 is dialled and 10 calls.
    Steps(phone, "13 13 13 1 10", nowMs);
    phone.TakeEffects();
    Steps(phone, "2", nowMs);
    EXPECT_TRUE(phone.TakeEffects().empty()) << "no tones over a call";
}

TEST(Phone, MasksWithoutAKeyAreIgnoredAndTheLowestBitCounts) {
    Phone phone;
    const uint32_t before = phone.Revision();
    // 0xC000 holds only bits 14 and 15, while the key codes end at 13. An unchanged revision shows
    // that the mask had no effect.
    phone.OnKey(0xC000, 1000);
    EXPECT_EQ(phone.Revision(), before);
    EXPECT_EQ(phone.Current(), Screen::Home);
    phone.OnKey(0x0120, 1100);  // OK and 8 together: OK
    EXPECT_EQ(phone.Current(), Screen::Menu);
}

TEST(Phone, DigitsStopAtTheLimit) {
    Phone phone;
    uint64_t nowMs = 1000;
    // Five presses more than fit; the number stays at the limit.
    for (int i = 0; i < gateway::kMaxDigits + 5; ++i) {
        Steps(phone, "1", nowMs);
    }
    EXPECT_EQ(phone.Digits().size(), static_cast<std::size_t>(gateway::kMaxDigits));
}

TEST(Phone, SoftKeysOneAndFourTogetherGoHomeFromEveryScreen) {
    // Steps that reach each kind of screen from home, a call ringing and one talking among them.
    const char* const kPaths[] = {
        "",          "5",           "5 5", "5 8 5", "5 8 8 5", "5 8 8 5 5",    "5 8 8 5 8 5",
        "5 8 8 8 5", "5 8 8 8 8 5", "3 0", "13",    "5 5 10",  "5 5 10 +9000",
    };
    for (const char* path : kPaths) {
        SCOPED_TRACE(path);
        Phone phone;
        uint64_t nowMs = 1000;
        Steps(phone, path, nowMs);
        const CallPhase phase = phone.Phase();
        phone.OnKey(gateway::kHomeChord, nowMs);
        phone.OnKey(0, nowMs + 50);
        phone.Tick(nowMs + 100);
        EXPECT_EQ(phone.Current(), Screen::Home);
        EXPECT_EQ(phone.Phase(), CallPhase::None);
        EXPECT_EQ(phone.Digits(), "");
        if (phase == CallPhase::Ringing || phase == CallPhase::Talking) {
            // The call went into the list and its sound was ended.
            EXPECT_EQ(phone.Calls().front().number, "0301234567");
            EXPECT_NE(Kinds(phone.TakeEffects(), false).size(), 0u);
        }
    }
    // Soft key 4 alone stays what it was on the home screen: the dial screen.
    Phone phone;
    uint64_t nowMs = 1000;
    Steps(phone, "13", nowMs);
    EXPECT_EQ(phone.Current(), Screen::Dial);
}

}  // namespace
