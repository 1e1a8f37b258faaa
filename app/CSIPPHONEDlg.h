#pragma once
// The handset window: owns the link, the display, the skin bitmaps, the audio buffers and the
// worker thread, and is the device event sink the link reports to.

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>

#include "app/CVelkDlgBase.h"
#include "display/CBitmapDisplay.h"
#include "link/CVelkSocketKeyDisp.h"
#include "platform/Audio.h"
#include "platform/ControlChannel.h"
#include "platform/Gdi.h"
#include "platform/Wnd.h"

// A base the program never calls through.
class CApplCommunication {};

// Timings the window hands to its worker; tests shorten them.
struct DlgTimings {
    uint32_t supervisorPauseMs;
    uint32_t teardownPauseMs;
    // The pauses while an audio device gives its buffers back.
    uint32_t audioClosePauseMs = 100;
};

class CSIPPHONEDlg : public CDialog, public CVelkDlgBase, public CApplCommunication {
  public:
    static constexpr int kPlaybackBufferCount = 200;
    static constexpr int kPlaybackBufferBytes = 558;
    static constexpr int kCaptureBufferCount = 3;
    static constexpr int kCaptureBufferBytes = 512;

    CSIPPHONEDlg(CWnd* parent, double scale);
    // For tests: the link's settings and shorter pauses.
    CSIPPHONEDlg(CWnd* parent, double scale, const LinkSettings& linkSettings,
                 const DlgTimings& timings);
    // Runs only after the window has been destroyed; waits for the worker first.
    ~CSIPPHONEDlg() override;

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
    void AllocateAudioBuffers();
    void FreeAudioBuffers();
    static void Trace(const char* step);

    // Members in the order of the window's member table.
    std::thread m_workerThread;
    CBitmap m_icon;
    const CBitmap* m_hIcon = nullptr;
    std::atomic<uint8_t> m_connected{0};
    double m_scale;
    CBitmap m_hitMap;
    CBitmap m_skin;
    CBitmap m_skinLit;
    CBitmapDisplay m_display;
    uint8_t m_dragging = 0;
    int32_t m_hoveredKey = 0;
    uint8_t m_closeArmed = 0;
    std::atomic<uint8_t> m_stop{0};
    Point m_dragOrigin;
    Rect m_dragRect;
    CVelkSocketKeyDisp m_link;
    // Both threads open and close the devices, so each handle is taken out before it is closed.
    std::atomic<WaveOutDevice*> m_playbackDevice{nullptr};
    std::atomic<WaveInDevice*> m_captureDevice{nullptr};
    COPYDATASTRUCT m_exportRecord;
    uint64_t m_clientWindow = 0;
    std::atomic<int32_t> m_queuedBuffers{0};
    std::array<WAVEHDR*, kPlaybackBufferCount> m_playbackBuffers{};
    std::array<WAVEHDR*, kCaptureBufferCount> m_captureBuffers{};
    int32_t m_ringPosition = 0;
    int32_t m_fillAccumulator = 0;
    std::atomic<uint16_t> m_audioMode{0};
    uint16_t m_volume = 0;

    DlgTimings m_timings;
    platform::ControlServer m_controlServer;
    int m_heldKeyIndex = 0;       // the handset key a PC key holds down, 0 for none
    WPARAM m_heldVirtualKey = 0;  // the PC key that holds it
};
