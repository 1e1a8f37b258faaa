#include "tools/gateway/Phone.h"

#include <algorithm>

#include "tools/gateway/Tones.h"

namespace gateway {

namespace {

// Row order is shared with kTargets in Select; an entry added or moved here must be added or moved
// there too.
constexpr std::string_view kMenu[] = {"Phone book", "Call list", "Settings", "Diagnostics",
                                      "About"};
constexpr std::size_t kMaxCalls = 10;

bool IsDigit(int code) {
    return code >= 0 && code <= 9;
}

// Minutes are not split into hours: 65 gives "1:05" and 3725 gives "62:05".
std::string Duration(int seconds) {
    return std::to_string(seconds / 60) + ":" + (seconds % 60 < 10 ? "0" : "") +
           std::to_string(seconds % 60);
}

}  // namespace

// Seeds the call list with two incoming calls. The first shows "1:42" for its 102 seconds; the
// second has duration -1 and no name, so it shows its number and "missed".
Phone::Phone(bool keyTones) : m_keyTones(keyTones) {
    m_calls.push_back({"0301234567", "Anna Berg", 102, false});
    m_calls.push_back({"01715550199", "", -1, false});
}

const std::vector<Contact>& Phone::Contacts() {
    static const std::vector<Contact> contacts = {
        {"Anna Berg", "0301234567"},
        {"Ben Okafor", "0409876543"},
        {"Clara Weiss", "0891112233"},
        {"Daniel Roth", "0221445566"},
        {"Emma Lindqvist", "0695551234"},
        {"Farid Haddad", "0711234987"},
        {"Voicemail", "500"},
    };
    return contacts;
}

void Phone::OnKey(uint16_t mask, uint64_t nowMs) {
    if (mask == 0) {
        Release();
        return;
    }
    if (mask == kHomeChord) {
        GoHome(nowMs);
        return;
    }
    const int code = __builtin_ctz(mask);
    if (code > key::kSoft4) {
        return;  // no key of the handset sends these bits
    }
    Press(code, nowMs);
}

void Phone::GoHome(uint64_t nowMs) {
    m_okDownMs.reset();
    if (m_phase == CallPhase::Ringing || m_phase == CallPhase::Talking) {
        EndCall(nowMs);
    }
    m_phase = CallPhase::None;
    m_digits.clear();
    Go(Screen::Home);
}

// A short OK on the Dial screen becomes a digit only here. m_okDownMs is set on that screen alone,
// and every press, a long hold and a lost connection clear it, so the 5 cannot land on another
// screen.
void Phone::Release() {
    if (m_okDownMs) {
        m_okDownMs.reset();
        TypeDigit('5');
    }
}

void Phone::Press(int code, uint64_t nowMs) {
    // A press that comes before the release of a short OK still lets that OK count as a 5.
    Release();
    // Judged by the phase before the key acts: the key that places a call still sounds, while one
    // that dismisses an ended call is silent.
    if (m_keyTones && m_phase == CallPhase::None) {
        m_effects.push_back({Effect::Kind::KeyTone, code});
    }
    switch (m_screen) {
        case Screen::Home:
            if (code == key::kOk || code == key::kSoft1) {
                Go(Screen::Menu);
            } else if (code == key::kSoft4) {
                m_digits.clear();
                Go(Screen::Dial);
            } else if (IsDigit(code)) {
                m_digits.clear();
                Go(Screen::Dial);
                TypeDigit(static_cast<char>('0' + code));
            }
            break;
        case Screen::Dial:
            // Nothing is decided yet: a release makes this a 5, while a Tick at least
            // kHoldToCallMs later places the call. Whichever comes first wins, as both clear the
            // time.
            if (code == key::kOk) {
                m_okDownMs = nowMs;
            } else if (IsDigit(code)) {
                TypeDigit(static_cast<char>('0' + code));
            } else if (code == key::kSoft1 && !m_digits.empty()) {
                PlaceCall(m_digits, nowMs);
            } else if (code == key::kSoft3 && !m_digits.empty()) {
                m_digits.pop_back();
                Changed();
            } else if (code == key::kSoft4) {
                m_digits.clear();
                Go(Screen::Home);
            }
            break;
        case Screen::Call:
            // Any key dismisses the closing note early; while ringing or talking only the fourth
            // soft key acts.
            if (m_phase == CallPhase::Ended) {
                LeaveEndedCall();
            } else if (code == key::kSoft4) {
                EndCall(nowMs);
            }
            break;
        case Screen::Volume:
            if (code == key::kUp || code == key::kRight || code == key::kDown ||
                code == key::kLeft) {
                const int step = code == key::kUp || code == key::kRight ? 1 : -1;
                // At either end of the range the clamped level equals the old one, so no effect is
                // queued.
                const int level = std::clamp(m_volume + step, 0, kMaxVolume);
                if (level != m_volume) {
                    m_volume = level;
                    m_effects.push_back({Effect::Kind::SetVolume, level});
                    Changed();
                }
            } else if (code == key::kOk || code == key::kSoft1 || code == key::kSoft4) {
                Back();
            }
            break;
        case Screen::Diagnostics:
            if (code == key::kOk || code == key::kSoft1) {
                m_effects.push_back({Effect::Kind::RequestStatus});
            } else if (code == key::kLeft || code == key::kSoft4) {
                Back();
            }
            break;
        case Screen::About:
            if (code == key::kOk || code == key::kLeft || code == key::kSoft4) {
                Back();
            }
            break;
        default:  // the list screens
            if (code == key::kUp) {
                Move(-1);
            } else if (code == key::kDown) {
                Move(1);
            } else if (code == key::kOk || code == key::kRight || code == key::kSoft1) {
                Select(nowMs);
            } else if (code == key::kLeft || code == key::kSoft4) {
                Back();
            }
            break;
    }
}

void Phone::Tick(uint64_t nowMs) {
    // The time is cleared even when no number has been typed, so the release after a long hold
    // adds no 5.
    if (m_okDownMs && nowMs - *m_okDownMs >= kHoldToCallMs) {
        m_okDownMs.reset();
        if (!m_digits.empty()) {
            PlaceCall(m_digits, nowMs);
        }
    }
    // A call placed a few lines above started at this same nowMs, so its ringing time is 0 here.
    // The tone cannot change during a call, since the Call screen gives no way to its setting.
    if (m_phase == CallPhase::Ringing &&
        nowMs - m_callStartMs >= AnswerDelayMs(kRingTones[m_ringTone])) {
        m_phase = CallPhase::Talking;
        m_talkStartMs = nowMs;
        m_effects.push_back({Effect::Kind::Answer});
        Changed();
    }
    if (m_phase == CallPhase::Ended && nowMs - m_callEndMs >= kEndedNoteMs) {
        LeaveEndedCall();
    }
}

void Phone::OnStatusReport(const std::array<uint8_t, wire::kStatusRecordSize>& record,
                           uint64_t nowMs) {
    m_status = record;
    m_statusAtMs = nowMs;
    Changed();
}

// Drops a held OK so that a later release types nothing. A running call ends as if hung up: it
// enters the call list, and its closing note still runs out through Tick.
void Phone::OnConnectionLost(uint64_t nowMs) {
    m_okDownMs.reset();
    if (m_phase == CallPhase::Ringing || m_phase == CallPhase::Talking) {
        EndCall(nowMs);
    }
}

std::vector<Effect> Phone::TakeEffects() {
    std::vector<Effect> effects;
    // The swap leaves the queue empty, so each effect is handed out once, in the order it was
    // queued.
    effects.swap(m_effects);
    return effects;
}

void Phone::Go(Screen screen) {
    m_screen = screen;
    // Each entry asks for a fresh report; until one arrives, m_status keeps the previous record.
    if (screen == Screen::Diagnostics) {
        m_effects.push_back({Effect::Kind::RequestStatus});
    }
    Changed();
}

void Phone::Move(int delta) {
    const int count = RowCount();
    if (count == 0) {
        return;
    }
    int& selected = m_selected[static_cast<std::size_t>(m_screen)];
    // Adding count keeps the remainder from going negative: with 5 rows, up from row 0 gives (0 -
    // 1 + 5) % 5 = 4, and down from row 4 gives 0.
    selected = (selected + delta + count) % count;
    Changed();
}

void Phone::Select(uint64_t nowMs) {
    if (RowCount() == 0) {
        return;
    }
    const int selected = Selected();
    switch (m_screen) {
        case Screen::Menu: {
            constexpr Screen kTargets[] = {Screen::PhoneBook, Screen::CallList, Screen::Settings,
                                           Screen::Diagnostics, Screen::About};
            Go(kTargets[selected]);
            break;
        }
        case Screen::PhoneBook:
            PlaceCall(std::string(Contacts()[static_cast<std::size_t>(selected)].number), nowMs);
            break;
        case Screen::CallList:
            PlaceCall(m_calls[static_cast<std::size_t>(selected)].number, nowMs);
            break;
        case Screen::Settings:
            if (selected == 0) {
                Go(Screen::Volume);
            } else if (selected == 1) {
                // Puts the cursor on the tone in use, since an earlier visit left by Back may have
                // parked it on another row. m_ringTone itself changes only when a row is selected.
                m_selected[static_cast<std::size_t>(Screen::RingTone)] = m_ringTone;
                Go(Screen::RingTone);
            } else {
                m_keyTones = !m_keyTones;
                Changed();
            }
            break;
        case Screen::RingTone:
            m_ringTone = selected;
            Back();
            break;
        default:
            break;
    }
}

void Phone::Back() {
    switch (m_screen) {
        case Screen::Menu:
            Go(Screen::Home);
            break;
        case Screen::Volume:
        case Screen::RingTone:
            Go(Screen::Settings);
            break;
        default:
            Go(Screen::Menu);
            break;
    }
}

void Phone::TypeDigit(char digit) {
    // Further digits are dropped once kMaxDigits are in.
    if (m_digits.size() < kMaxDigits) {
        m_digits.push_back(digit);
        Changed();
    }
}

void Phone::PlaceCall(const std::string& number, uint64_t nowMs) {
    // The number may be a reference to m_digits itself, so it is copied here and compared below
    // before m_digits is cleared. Clearing earlier would dial an empty number.
    m_callNumber = number;
    m_callName.clear();
    for (const Contact& contact : Contacts()) {
        if (contact.number == number) {
            m_callName = std::string(contact.name);
        }
    }
    // Has to be read before Go replaces m_screen. A dialled call returns to Home, one from a list
    // to that list.
    m_afterCall = m_screen == Screen::Dial ? Screen::Home : m_screen;
    m_digits.clear();
    m_phase = CallPhase::Ringing;
    m_callStartMs = nowMs;
    m_effects.push_back({Effect::Kind::StartCall, m_ringTone});
    Go(Screen::Call);
}

void Phone::EndCall(uint64_t nowMs) {
    // Duration -1 marks a call that was never answered; only the Talking phase replaces it. Calls
    // ending here were placed from this phone, hence outgoing.
    CallRecord record{m_callNumber, m_callName, -1, true};
    if (m_phase == CallPhase::Talking) {
        // Whole seconds, rounded down: 61999 ms is stored as 61 and listed as "1:01".
        record.durationS = static_cast<int>((nowMs - m_talkStartMs) / 1000);
    }
    m_calls.insert(m_calls.begin(), record);
    // One record goes in at a time, so removing the last, oldest one is enough to restore the
    // limit.
    if (m_calls.size() > kMaxCalls) {
        m_calls.pop_back();
    }
    // The insertion shifted the rows, so the cursor goes to the newest call instead of staying on
    // an index that now means another one.
    m_selected[static_cast<std::size_t>(Screen::CallList)] = 0;
    m_phase = CallPhase::Ended;
    m_callEndMs = nowMs;
    m_effects.push_back({Effect::Kind::HangUp});
    Changed();
}

void Phone::LeaveEndedCall() {
    m_phase = CallPhase::None;
    Go(m_afterCall);
}

// Has to name the same screens that Rows fills. A list screen left out here would have a row count
// of 0, and Move and Select would ignore it.
bool Phone::IsList() const {
    switch (m_screen) {
        case Screen::Menu:
        case Screen::PhoneBook:
        case Screen::CallList:
        case Screen::Settings:
        case Screen::RingTone:
            return true;
        default:
            return false;
    }
}

int Phone::RowCount() const {
    return IsList() ? static_cast<int>(Rows().size()) : 0;
}

std::string_view Phone::Title() const {
    switch (m_screen) {
        case Screen::Home:
            return "";
        case Screen::Menu:
            return "Menu";
        case Screen::PhoneBook:
            return "Phone book";
        case Screen::CallList:
            return "Call list";
        case Screen::Settings:
            return "Settings";
        case Screen::Volume:
            return "Volume";
        case Screen::RingTone:
            return "Ring tone";
        case Screen::Diagnostics:
            return "Diagnostics";
        case Screen::About:
            return "About";
        case Screen::Dial:
            return "Dial";
        case Screen::Call:
            return m_phase == CallPhase::Ringing   ? "Calling"
                   : m_phase == CallPhase::Talking ? "In call"
                                                   : "Call ended";
    }
    return "";
}

std::vector<ListRow> Phone::Rows() const {
    std::vector<ListRow> rows;
    switch (m_screen) {
        case Screen::Menu:
            for (std::string_view item : kMenu) {
                rows.push_back({std::string(item), "", false});
            }
            break;
        case Screen::PhoneBook:
            for (const Contact& contact : Contacts()) {
                rows.push_back({std::string(contact.name), "", false});
            }
            break;
        case Screen::CallList:
            for (const CallRecord& call : m_calls) {
                // A negative duration reads "no answer" for an outgoing call and "missed" for an
                // incoming one.
                rows.push_back({call.name.empty() ? call.number : call.name,
                                call.durationS < 0 ? (call.outgoing ? "no answer" : "missed")
                                                   : Duration(call.durationS),
                                false});
            }
            break;
        case Screen::Settings:
            rows.push_back({"Volume", m_volume == 0 ? "Off" : std::to_string(m_volume), false});
            rows.push_back({"Ring tone", std::string(kRingTones[m_ringTone].name), false});
            rows.push_back({"Key tones", m_keyTones ? "On" : "Off", false});
            break;
        case Screen::RingTone:
            for (int i = 0; i < kRingToneCount; ++i) {
                rows.push_back({std::string(kRingTones[i].name), "", i == m_ringTone});
            }
            break;
        default:
            break;
    }
    return rows;
}

std::string Phone::Detail() const {
    const auto selected = static_cast<std::size_t>(Selected());
    if (m_screen == Screen::PhoneBook) {
        return std::string(Contacts()[selected].number);
    }
    if (m_screen == Screen::CallList && selected < m_calls.size()) {
        const CallRecord& call = m_calls[selected];
        return std::string(call.outgoing ? "To " : "From ") + call.number;
    }
    return "";
}

// Labels only, for soft keys 1 to 4 in order. Press decides separately what the keys do, so a
// change there needs its label changed here.
std::array<std::string_view, 4> Phone::SoftKeys() const {
    switch (m_screen) {
        case Screen::Home:
            return {"Menu", "", "", "Dial"};
        case Screen::Menu:
        case Screen::Settings:
        case Screen::RingTone:
            return {"Select", "", "", "Back"};
        case Screen::PhoneBook:
            return {"Call", "", "", "Back"};
        case Screen::CallList:
            return {m_calls.empty() ? "" : "Call", "", "", "Back"};
        case Screen::Volume:
            return {"OK", "", "", "Back"};
        case Screen::Diagnostics:
            return {"Refresh", "", "", "Back"};
        case Screen::About:
            return {"", "", "", "Back"};
        case Screen::Dial:
            if (m_digits.empty()) {
                return {"", "", "", "Back"};
            }
            // "Clear" takes off one digit per press, the last; "Back" discards the whole number.
            return {"Call", "", "Clear", "Back"};
        case Screen::Call:
            return {"", "", "", m_phase == CallPhase::Ended ? "" : "End"};
    }
    return {};
}

}  // namespace gateway
