#pragma once
// The handset window: owns the link, the display, the skin bitmaps, the audio, the control
// channel's session and the worker thread, and is the device event sink the link reports to.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <thread>
#include <utility>

#include "app/CVelkDlgBase.h"
#include "app/DlgConstants.h"
#include "audio/AudioRules.h"
#include "audio/HandsetAudio.h"
#include "control/ControlSession.h"
#include "display/CBitmapDisplay.h"
#include "link/CVelkSocketKeyDisp.h"
#include "platform/framework/Audio.h"
#include "platform/framework/Gdi.h"
#include "platform/framework/Wnd.h"
#include "record/Recorder.h"
#include "skin/Keypad.h"
#include "skin/SkinPainter.h"

// The display and the sound on their way to the recorder: the display as a picture each time
// the window draws it after the link wrote into it (the end of a batch of received frames, a
// flush before audio, the idle screen), the sound as the output device played it and as the
// microphone's buffers went to the gateway.
class RecordSide final : public record::DisplaySource, public IWaveOutTap {
  public:
    RecordSide(CBitmapDisplay& display, record::Recorder& recorder)
        : m_display(display), m_recorder(recorder) {}
    // The link wrote into the display; and the moment that is drawn. The worker's, but any
    // thread may call them (tests drive the window's sink from their own), as with the display's
    // held redraws.
    void Drawn() { m_drawn.store(true, std::memory_order_release); }
    void RecordIfDrawn();
    // The picture a recording starts with; Start's thread.
    void SendCurrentPicture(record::Recorder& recorder) override;
    // The output device's thread.
    void OnWaveOutPlayed(const WAVEFORMATEX& format, const uint8_t* pcm,
                         std::size_t bytes) override;
    // User-interface thread: one microphone buffer as it was sent, with its mode.
    void OnMicrophoneSent(const uint8_t* pcm, int32_t count, uint16_t audioMode);

  private:
    void SendPicture(record::Recorder& recorder);

    CBitmapDisplay& m_display;
    record::Recorder& m_recorder;
    std::atomic<bool> m_drawn{false};
    // The buffers that come back after mode 0 closed the microphone were recorded in this one.
    uint16_t m_lastRecordingMode = 0;
};

// Holds the display's redraw requests while the link hands over a batch of received frames.
class DisplayReadBatch final : public ILinkReadBatch {
  public:
    DisplayReadBatch(CBitmapDisplay& display, RecordSide& record)
        : m_display(display), m_record(record) {}
    void OnReadBatchBegin() override { m_display.HoldRedraws(); }
    void OnReadBatchEnd() override {
        m_display.ReleaseRedraws();
        m_record.RecordIfDrawn();
    }

  private:
    CBitmapDisplay& m_display;
    RecordSide& m_record;
};

// A base the program never calls through.
class CApplCommunication {};

// Timings the window hands to its worker; tests shorten them.
struct DlgTimings {
    uint32_t supervisorPauseMs;
    uint32_t teardownPauseMs;
    // The pauses while an audio device gives its buffers back.
    uint32_t audioClosePauseMs = audio::HandsetAudio::kClosePauseMs;
};

// The audio's way to the gateway link; what goes to the gateway is also recorded.
class LinkAudio final : public audio::AudioLink {
  public:
    LinkAudio(CVelkSocketKeyDisp& link, RecordSide& record) : m_link(link), m_record(record) {}
    void SetAudioFlags(uint16_t audioMode) override {
        m_link.SetFlagWord(audio::AudioFlagsAfter(m_link.FlagWord(), audioMode));
    }
    void SetPlaybackLevel(int16_t level) override { m_link.SetPlaybackLevel(level); }
    void SendAudio(const uint8_t* pcm, int32_t count, uint16_t audioMode) override {
        m_link.SendAudio(pcm, count, audioMode);
        m_record.OnMicrophoneSent(pcm, count, audioMode);
    }

  private:
    CVelkSocketKeyDisp& m_link;
    RecordSide& m_record;
};

class CSIPPHONEDlg : public CDialog, public CVelkDlgBase, public CApplCommunication {
  public:
    CSIPPHONEDlg(CWnd* parent, double scale);
    // For tests: the link's settings and shorter pauses.
    CSIPPHONEDlg(CWnd* parent, double scale, const LinkSettings& linkSettings,
                 const DlgTimings& timings);
    // Runs only after the window has been destroyed; waits for the worker first.
    ~CSIPPHONEDlg() override;

    // Runs on the worker thread each time a connection's first display data has let keys
    // through (the ready file says so). Set before the window runs.
    void SetKeysOpenHook(std::function<void()> hook) { m_keysOpenHook = std::move(hook); }
    // What a recording started through the control channel takes by default: the trace's origin.
    void SetRecordDefaults(const record::RecordOptions& defaults) { m_recordDefaults = defaults; }

    // Device event sink, worker thread.
    void OnLinkClosed() override;
    void OnAudioMode(uint16_t mode) override;
    void OnAudioData(const uint8_t* pcm, int32_t count) override;
    void OnVolume(uint16_t volume) override;
    void OnDisplayData(uint8_t line, const uint8_t* pixels, int32_t count) override;

    // The supervisor loop, worker thread.
    int RunLinkLoop();

    // Keypad.
    int HitTestKey(int x, int y);
    void PressKey(int keyIndex);

    // Audio. ClosePlayback and CloseCapture run on either thread; OpenCapture on the worker.
    void ClosePlayback();
    MMRESULT OpenCapture(const WAVEFORMATEX& format);
    void CloseCapture();

    // The display and sound recorder; Start and Stop on the user-interface thread, at any time.
    record::Recorder& Recorder() { return m_recorder; }

    // External control, user-interface thread.
    LRESULT OnControlMessage(WPARAM command, LPARAM argument);
    void AttachClient(uint64_t clientWindow);
    void SendDisplayToClient();
    void NotifyClient(uint16_t mask);

    // Steps of construction, teardown and destruction are reported here, for tests.
    using TraceHook = void (*)(const char* step);
    static void SetTraceHook(TraceHook hook);
    // The initialisation guard is process-wide and never cleared by the program; tests that
    // build several windows in one process reset it.
    static void ResetInitGuardForTests();

  protected:
    bool OnInitDialog() override;
    void DoDataExchange(CDataExchange* pDX) override;
    bool OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

  private:
    friend class CSIPPHONEDlgTestAccess;

    // Message handlers.
    LRESULT OnPaintMessage(WPARAM, LPARAM);
    LRESULT OnEraseBkgnd(WPARAM, LPARAM);
    LRESULT OnMouseMove(WPARAM, LPARAM);
    LRESULT OnLButtonDown(WPARAM, LPARAM);
    LRESULT OnLButtonUp(WPARAM, LPARAM);
    LRESULT OnKeyDown(WPARAM, LPARAM);
    LRESULT OnKeyUp(WPARAM, LPARAM);
    LRESULT OnTimer(WPARAM, LPARAM);
    LRESULT OnDestroy(WPARAM, LPARAM);
    LRESULT OnWaveOutDone(WPARAM, LPARAM);
    LRESULT OnWaveInData(WPARAM, LPARAM);

    static unsigned LinkThreadProc(CSIPPHONEDlg* dlg);
    static void Trace(const char* step);

    // The keypad's way to this window.
    class KeypadSide final : public KeypadHost {
      public:
        explicit KeypadSide(CSIPPHONEDlg& dlg) : m_dlg(dlg) {}
        bool IsConnected() const override;
        void SendKey(uint16_t mask) override;
        void NotifyClient(uint16_t mask) override;
        Rect ClientRect() const override;
        Rect WindowRect() const override;
        Point PointerOnScreen() const override;
        void MoveWindow(const Rect& screen) override;
        void CapturePointer() override;
        void ReleasePointer() override;
        void ShowDragCursor() override;
        void InvalidateKeypad() override;
        void Close() override;

      private:
        CSIPPHONEDlg& m_dlg;
    };

    // The control session's way to this window.
    class ControlSide final : public control::SessionHost {
      public:
        explicit ControlSide(CSIPPHONEDlg& dlg) : m_dlg(dlg) {}
        bool IsConnected() const override;
        void SendKey(uint16_t mask) override;
        void CopyFramebuffer(std::span<uint8_t, control::kExportBytes> out) override;

      private:
        CSIPPHONEDlg& m_dlg;
    };

    // Built in this order and destroyed in reverse once the destructor has joined the worker:
    // the control session, the audio (which frees its buffers), the recorder (which finishes
    // its files, once the audio devices that feed it are closed), the link, the display
    // control, and last the bitmaps lit skin, skin, hit map.
    std::thread m_workerThread;
    CBitmap m_icon;
    const CBitmap* m_hIcon = nullptr;
    std::function<void()> m_keysOpenHook;
    record::RecordOptions m_recordDefaults;
    std::atomic<uint8_t> m_connected{0};
    double m_scale;
    CBitmap m_hitMap;
    CBitmap m_skin;
    CBitmap m_skinLit;
    // The three pictures scaled to the window, made once per size.
    SkinPainter m_painter{m_skin, m_skinLit, m_hitMap};
    CBitmapDisplay m_display;
    // The pointer's state (dragging, the hovered key, the armed close button, where a drag began
    // and the window's rectangle it moves) and the handset key a PC key holds.
    KeypadSide m_keypadSide{*this};
    Keypad m_keypad{m_keypadSide, m_hitMap, m_scale};
    std::atomic<uint8_t> m_stop{0};
    CVelkSocketKeyDisp m_link;
    record::Recorder m_recorder;
    RecordSide m_recordSide{m_display, m_recorder};
    DisplayReadBatch m_displayBatch{m_display, m_recordSide};
    LinkAudio m_audioLink{m_link, m_recordSide};
    // Both devices, the queued buffer count, the playback and capture buffers, the playback ring
    // position, the fill accumulator, the audio mode and the volume word.
    audio::HandsetAudio m_audio;
    // The channel's server, the registered client and the framebuffer export.
    ControlSide m_controlSide{*this};
    control::ControlSession m_control{m_controlSide};

    DlgTimings m_timings;
};
