#pragma once
// The handset interface the demo gateway runs: which screen shows, what is selected, the number
// being dialled, the call, the settings. It turns key presses and the passing of time into
// changes of that state and into requests for sound and status (Effects), and knows nothing of
// sockets or pixels: Screens draws it, Session carries its effects to the handset.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/WireFormat.h"

namespace gateway {

// Key codes as the handset sends them (the mask is 1 << code). The ring's keys are digits too.
namespace key {
inline constexpr int kUp = 2;
inline constexpr int kLeft = 4;
inline constexpr int kOk = 5;
inline constexpr int kRight = 6;
inline constexpr int kDown = 8;
inline constexpr int kSoft1 = 10;
inline constexpr int kSoft2 = 11;
inline constexpr int kSoft3 = 12;
inline constexpr int kSoft4 = 13;
}  // namespace key

// Soft keys 1 and 4 pressed together: home from any screen, a call ended and the number typed
// dropped. The one way home that holds everywhere (soft key 4 alone is Back, but opens Dial on
// the home screen), for tests that must start from a known screen.
inline constexpr uint16_t kHomeChord = (1u << key::kSoft1) | (1u << key::kSoft4);

enum class Screen {
    Home,
    Menu,
    PhoneBook,
    CallList,
    Settings,
    Volume,
    RingTone,
    Diagnostics,
    About,
    Dial,
    Call,
};
inline constexpr int kScreenCount = static_cast<int>(Screen::Call) + 1;

enum class CallPhase { None, Ringing, Talking, Ended };

struct Contact {
    std::string_view name;
    std::string_view number;
};

struct CallRecord {
    std::string number;
    std::string name;    // empty when the number is not in the phone book
    int durationS = -1;  // -1: not answered
    bool outgoing = true;
};

// A row of a list screen: its label, a value shown at the right, a mark for the current choice.
struct ListRow {
    std::string label;
    std::string value;
    bool marked = false;
};

// What the interface asks its gateway to do.
struct Effect {
    enum class Kind { KeyTone, StartCall, Answer, HangUp, SetVolume, RequestStatus };
    Kind kind;
    int value = 0;  // KeyTone: key code; StartCall: ring tone; SetVolume: level 0..7
    bool operator==(const Effect&) const = default;
};

inline constexpr int kMaxVolume = 7;
inline constexpr int kMaxDigits = 20;
// Holding OK this long on the dial screen places the call; a shorter press types a 5.
inline constexpr uint32_t kHoldToCallMs = 600;
// The "call ended" note stays this long before the interface goes back.
inline constexpr uint32_t kEndedNoteMs = 2000;

class Phone {
  public:
    explicit Phone(bool keyTones = true);

    // A KeyMessage's mask: a press (the lowest set bit names the key) or 0 for a release.
    void OnKey(uint16_t mask, uint64_t nowMs);
    // Moves what waits for time: a held OK, the called party answering, the end note.
    void Tick(uint64_t nowMs);
    // The 40 bytes of a StatusReport.
    void OnStatusReport(const std::array<uint8_t, wire::kStatusRecordSize>& record, uint64_t nowMs);
    // A call cannot outlive the connection that carries its sound.
    void OnConnectionLost(uint64_t nowMs);

    std::vector<Effect> TakeEffects();
    // Changes whenever anything the screens show from this object changes.
    uint32_t Revision() const { return m_revision; }

    Screen Current() const { return m_screen; }
    // The selected row of a list screen.
    int Selected() const { return m_selected[static_cast<std::size_t>(m_screen)]; }
    // Title, rows and soft-key labels of the current screen (rows only for list screens).
    std::string_view Title() const;
    std::vector<ListRow> Rows() const;
    bool IsList() const;
    // A line about the selected row, shown under a list: the number of a contact or a call.
    std::string Detail() const;
    std::array<std::string_view, 4> SoftKeys() const;

    const std::string& Digits() const { return m_digits; }
    CallPhase Phase() const { return m_phase; }
    const std::string& CallNumber() const { return m_callNumber; }
    const std::string& CallName() const { return m_callName; }
    uint64_t CallStartMs() const { return m_callStartMs; }
    uint64_t TalkStartMs() const { return m_talkStartMs; }
    uint64_t CallEndMs() const { return m_callEndMs; }
    int Volume() const { return m_volume; }
    int RingToneIndex() const { return m_ringTone; }
    bool KeyTones() const { return m_keyTones; }
    const std::vector<CallRecord>& Calls() const { return m_calls; }
    const std::optional<std::array<uint8_t, wire::kStatusRecordSize>>& LastStatus() const {
        return m_status;
    }
    uint64_t StatusAtMs() const { return m_statusAtMs; }
    static const std::vector<Contact>& Contacts();

  private:
    void Press(int code, uint64_t nowMs);
    void GoHome(uint64_t nowMs);
    void Release();
    void Go(Screen screen);
    void Move(int delta);
    void Select(uint64_t nowMs);
    void Back();
    void TypeDigit(char digit);
    void PlaceCall(const std::string& number, uint64_t nowMs);
    void EndCall(uint64_t nowMs);
    void LeaveEndedCall();
    int RowCount() const;
    void Changed() { ++m_revision; }

    Screen m_screen = Screen::Home;
    std::array<int, kScreenCount> m_selected{};
    std::string m_digits;
    // OK went down on the dial screen and has not yet counted as a 5 or a call.
    std::optional<uint64_t> m_okDownMs;

    CallPhase m_phase = CallPhase::None;
    std::string m_callNumber;
    std::string m_callName;
    uint64_t m_callStartMs = 0;
    uint64_t m_talkStartMs = 0;
    uint64_t m_callEndMs = 0;
    Screen m_afterCall = Screen::Home;

    int m_volume = 5;
    int m_ringTone = 0;
    bool m_keyTones;
    std::vector<CallRecord> m_calls;
    std::optional<std::array<uint8_t, wire::kStatusRecordSize>> m_status;
    uint64_t m_statusAtMs = 0;

    std::vector<Effect> m_effects;
    uint32_t m_revision = 0;
};

}  // namespace gateway
