// Plays the gateway to the real handset window. The input's first byte is a schedule, the rest
// is the byte stream the gateway sends on one connection. The window's worker reads it with the
// real reader and dispatches it into the window (display lines, audio modes, the playback ring,
// volume, status and probe requests); between the writes the target does what the
// user-interface thread and the sound device would: takes played blocks, hands over recorded
// ones, fires the keep-alive timer, presses a PC key. The gateway then ends its stream and waits
// for the link to close its end, and the window is painted once.
//
// Every input starts from the same state, whatever the inputs before it did: a connection on
// which the gateway has sent only the reset below, the idle screen, the sound closed with the
// playback ring at its first buffer, the default output level, the keypad at rest. After each
// input the target closes the sound, sets the default level back and takes the next connection;
// while the worker waits for the gateway it rewinds the playback ring to its first buffer, then
// sends audio mode 0, an empty block for a playback level of 0 and a probe request, whose reply
// says that the window has handled all of it. A finding is thus reproduced by its input alone;
// the state is checked before every input.
//
// Schedule byte: bits 0-3 choose the work between writes (see kPull... below), bits 4-7 the size
// of each write.
//
// Findings beyond the sanitizers': a frame the handset writes that is torn or of a kind or size
// it never sends; a played block whose notice never came back; ring counters out of range; a
// link that does not close or does not come back; a window the target cannot bring back to the
// starting state.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/support/HandsetRig.h"
#include "fuzz/support/PhaseClock.h"
#include "link/GatewayFrames.h"
#include "link/LinkConstants.h"
#include "link/WireFormat.h"
#include "platform/framework/Audio.h"
#include "platform/framework/Messages.h"
#include "tests/support/DlgTestAccess.h"

namespace {

using fuzzrig::Bytes;
using fuzzrig::Fail;
using fuzzrig::GatewayConnection;
using fuzzrig::HandsetRig;
using Access = CSIPPHONEDlgTestAccess;

constexpr uint8_t kPullPlayed = 0x01;
constexpr uint8_t kPushRecorded = 0x02;
constexpr uint8_t kKeepAliveTick = 0x04;
constexpr uint8_t kPressPcKey = 0x08;

// Write sizes: single bytes up to everything at once.
constexpr std::array<std::size_t, 16> kWriteBytes{1,  2,   3,   5,   8,    13,   21,   34,
                                                  64, 128, 256, 512, 1024, 2048, 4096, 1 << 20};

constexpr std::size_t kPulledBytes = 1100;  // about two blocks of 544
constexpr std::size_t kPushedBytes = 1024;  // two capture buffers
constexpr int kEndTimeoutMs = 10000;
// The default output level of a fresh process: both channels at full volume.
constexpr uint32_t kInitialDefaultVolume = 0xFFFFFFFF;
// Each step pumps the window's messages; more steps per input would only slow the fuzzer down.
constexpr std::size_t kMaxWorkSteps = 8;

// What the microphone hands over at a step: byte i is i * 31 + step, which depends on the step
// only modulo 256. All 256 buffers are made before the first input: a loop over one at every
// step, each of its comparisons traced, cost more than the rest of the step.
using RecordedBuffers = std::array<std::array<uint8_t, kPushedBytes>, 256>;
const RecordedBuffers& kRecorded = *[] {
    auto* made = new RecordedBuffers;  // lives as long as the process
    for (std::size_t step = 0; step < made->size(); ++step) {
        for (std::size_t i = 0; i < kPushedBytes; ++i) {
            (*made)[step][i] = static_cast<uint8_t>(i * 31 + step);
        }
    }
    return made;
}();

void DoUserInterfaceWork(HandsetRig& rig, uint8_t schedule, std::size_t step) {
    CSIPPHONEDlg& dlg = rig.Dlg();
    if ((schedule & kPullPlayed) != 0) {
        rig.Audio().PullOutput(kPulledBytes);
    }
    if ((schedule & kPushRecorded) != 0) {
        const auto& recorded = kRecorded[step % kRecorded.size()];
        rig.Audio().PushInput(recorded.data(), recorded.size());
    }
    if ((schedule & kKeepAliveTick) != 0) {
        dlg.SendMessage(WM_TIMER, kKeepAliveTimerId, 0);
    }
    if ((schedule & kPressPcKey) != 0) {
        const WPARAM key = VK_0 + static_cast<WPARAM>(step % 10);
        dlg.SendMessage(WM_KEYDOWN, key, 0);
        dlg.SendMessage(WM_KEYUP, key, 0);
    }
    rig.Pump();
}

void CheckWindowState(HandsetRig& rig) {
    const audio::HandsetAudio& audio = Access::Audio(rig.Dlg());
    const int32_t queued = audio.QueuedBuffers();
    const int32_t ring = audio.RingPosition();
    constexpr int kBuffers = audio::HandsetAudio::kPlaybackBufferCount;
    if (queued < 0 || queued > kBuffers) {
        Fail("queued playback buffers: " + std::to_string(queued));
    }
    if (ring < 0 || ring >= kBuffers) {
        Fail("ring position: " + std::to_string(ring));
    }
    // Without a device every block has been given back and its notice handled.
    if (audio.PlaybackDevice() == nullptr && queued != 0) {
        Fail(std::to_string(queued) + " playback buffers counted as queued with no device open");
    }
}

void CheckStartingState(HandsetRig& rig) {
    CSIPPHONEDlg& dlg = rig.Dlg();
    const audio::HandsetAudio& audio = Access::Audio(dlg);
    const Keypad& keypad = Access::KeypadOf(dlg);
    std::string wrong;
    if (audio.PlaybackDevice() != nullptr || audio.CaptureDevice() != nullptr) {
        wrong = "a sound device is open";
    } else if (audio.QueuedBuffers() != 0 || audio.RingPosition() != 0) {
        wrong = "the ring is at " + std::to_string(audio.RingPosition()) + " with " +
                std::to_string(audio.QueuedBuffers()) + " buffers queued";
    } else if (audio.Mode() != 0 || audio.VolumeState() != 0 || audio.FillAccumulator() != 0) {
        wrong = "the audio mode, volume or fill is left over";
    } else if (keypad.HeldKey() != 0 || keypad.HoveredKey() != 0 || keypad.Dragging() ||
               keypad.CloseArmed()) {
        wrong = "the keypad is not at rest";
    } else if (Access::Connected(dlg) != 0) {
        wrong = "the connection counts as connected before any display data";
    }
    if (!wrong.empty()) {
        Fail("the window did not come back to the starting state: " + wrong);
    }
}

// An AudioModeCommand of 12 bytes, without the time stamp that the handset never reads.
void AppendShortAudioMode(Bytes& out, uint16_t mode) {
    wire::AppendMessage(out, {0, 0, wire::kKindAudio, wire::kSubAudioMode, mode, 0},
                        wire::kValueOffset + 2);
}

// The next connection of the link, brought to the state every input starts from (see the top).
// The ring is read and rewound while the worker waits for the gateway, not touching the audio.
std::unique_ptr<GatewayConnection> StartingConnection(HandsetRig& rig) {
    std::unique_ptr<GatewayConnection> link = rig.AcceptLink();
    const int32_t ring = Access::Audio(rig.Dlg()).RingPosition();
    const audio::HandsetAudio& audio = Access::Audio(rig.Dlg());
    if (ring != 0 && audio.PlaybackDevice() == nullptr && audio.QueuedBuffers() == 0) {
        // With the sound closed and nothing queued the position is only an index: set directly,
        // as 200 empty blocks through an output would, at a fraction of the cost. Otherwise it
        // stays, and the check below reports it.
        Access::RewindPlaybackRing(rig.Dlg());
    }
    Bytes reset;
    AppendShortAudioMode(reset, 0);
    // With nothing accumulated, an empty block reports a playback level of 0.
    wire::AppendAudioDownload(reset, nullptr, 0);
    wire::AppendProbeRequest(reset);
    if (!link->Write(reset) || !link->WaitForFrame(wire::kKindProbe, kEndTimeoutMs)) {
        Fail("the link did not answer the probe that ends the reset within 10 s");
    }
    // The notices of the buffers that mode 0 gave back.
    rig.Pump();
    CheckStartingState(rig);
    return link;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    HandsetRig& rig = HandsetRig::Get({});
    // QUIBB_FUZZ_PHASES=N prints where the time of the last N inputs went (PhaseClock.h).
    static fuzzrig::PhaseClock phases{"writes and user-interface work", "link's end", "paint",
                                      "sound closed", "next connection"};
    phases.Begin();
    // Made at the end of the input before, or now by the first input of the process.
    static std::unique_ptr<GatewayConnection> next;
    if (!next) {
        next = StartingConnection(rig);
    }
    const std::unique_ptr<GatewayConnection> link = std::move(next);
    const uint8_t schedule = data[0];
    const std::size_t writeBytes = kWriteBytes[schedule >> 4];

    const uint8_t* stream = data + 1;
    const std::size_t streamBytes = size - 1;
    const std::size_t writes = (streamBytes + writeBytes - 1) / writeBytes;
    const std::size_t writesPerStep = std::max<std::size_t>(1, writes / kMaxWorkSteps);
    std::size_t step = 0;
    for (std::size_t i = 0; i < writes; ++i) {
        const std::size_t at = i * writeBytes;
        if (!link->Write(stream + at, std::min(writeBytes, streamBytes - at))) {
            break;  // the link ended the connection: a refused length word or a CloseRequest
        }
        if ((i + 1) % writesPerStep == 0) {
            DoUserInterfaceWork(rig, schedule, step++);
        }
    }
    DoUserInterfaceWork(rig, schedule, step);
    phases.Next();
    link->EndStream();
    if (!link->WaitForEnd(kEndTimeoutMs)) {
        Fail("the link kept its end open 10 s after the gateway's stream ended");
    }
    // A send from the user-interface thread may be cut by the connection's end.
    const std::string fault = fuzzrig::CheckHandsetFrames(link->Received(), true);
    if (!fault.empty()) {
        Fail("the handset wrote a bad stream: " + fault);
    }
    phases.Next();
    // The paints that this input asked for, as one.
    rig.PumpAndPaint();
    CheckWindowState(rig);
    phases.Next();

    // Back to the starting state, still as part of this input, so that whatever goes wrong on
    // the way is found with it.
    rig.Dlg().ClosePlayback();
    rig.Dlg().CloseCapture();
    rig.Pump();
    CheckWindowState(rig);
    waveOutSetVolume(nullptr, kInitialDefaultVolume);
    rig.RenewAudioWhenIdle();
    phases.Next();
    next = StartingConnection(rig);
    phases.Next();
    phases.End();
    return 0;
}
