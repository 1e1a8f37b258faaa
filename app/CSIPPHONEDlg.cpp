#include "app/CSIPPHONEDlg.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/DlgConstants.h"
#include "app/RecordCommand.h"
#include "app/Resource.h"
#include "audio/AudioRules.h"
#include "link/LinkCommand.h"
#include "link/LinkConstants.h"
#include "link/Supervisor.h"
#include "platform/Clock.h"
#include "res/Resources.h"
#include "skin/Layout.h"

namespace {

// Set by the first initialisation and never cleared: a second one changes nothing.
CSIPPHONEDlg* g_initialisedWindow = nullptr;
CSIPPHONEDlg::TraceHook g_traceHook = nullptr;

void LoadBitmapResource(CBitmap& bitmap, ResourceKind kind, int id) {
    ResourceData data = FindResourceData(kind, id);
    if (data.data != nullptr) {
        bitmap.LoadFromBmpData(data.data, data.size);
    }
}

// The recorder's tracks: one for each format the audio modes play in, one for each they record
// the microphone in.
std::vector<record::TrackFormat> TrackFormats(bool microphone) {
    std::vector<record::TrackFormat> formats;
    for (uint16_t mode = 1; audio::FormatForMode(mode); ++mode) {
        if (!microphone || audio::ModeRecords(mode)) {
            const WAVEFORMATEX format = *audio::FormatForMode(mode);
            formats.push_back({mode, format.nSamplesPerSec, format.nChannels});
        }
    }
    return formats;
}

}  // namespace

// ---- Recording -----------------------------------------------------------------------------

void RecordSide::SendPicture(record::Recorder& recorder) {
    // Stamped under the display's lock, so pictures from both threads keep their order.
    m_display.WithFramebuffer([&](const uint8_t* framebuffer) {
        recorder.OnDisplayFrame(framebuffer, record::Clock::now());
    });
}

void RecordSide::RecordIfDrawn() {
    if (!m_drawn.exchange(false, std::memory_order_acq_rel)) {
        return;
    }
    if (m_recorder.IsRecording()) {
        SendPicture(m_recorder);
    }
}

void RecordSide::SendCurrentPicture(record::Recorder& recorder) {
    SendPicture(recorder);
}

void RecordSide::OnWaveOutPlayed(const WAVEFORMATEX& format, const uint8_t* pcm,
                                 std::size_t bytes) {
    m_recorder.OnPlayed(pcm, bytes, format.nSamplesPerSec, format.nChannels, record::Clock::now());
}

void RecordSide::OnMicrophoneSent(const uint8_t* pcm, int32_t count, uint16_t audioMode) {
    if (audio::ModeRecords(audioMode)) {
        m_lastRecordingMode = audioMode;
    }
    const auto format = audio::FormatForMode(m_lastRecordingMode);
    if (count <= 0 || !format) {
        return;
    }
    m_recorder.OnMicrophone(pcm, static_cast<std::size_t>(count), format->nSamplesPerSec,
                            format->nChannels, record::Clock::now());
}

CSIPPHONEDlg::CSIPPHONEDlg(CWnd* parent, double scale)
    : CSIPPHONEDlg(parent, scale, LinkSettings{},
                   DlgTimings{kSupervisorPauseMs, kTeardownPauseMs}) {}

CSIPPHONEDlg::CSIPPHONEDlg(CWnd* parent, double scale, const LinkSettings& linkSettings,
                           const DlgTimings& timings)
    : CDialog(&MainDialogTemplate(), parent),
      m_scale(scale),
      m_link(this, linkSettings),
      m_recorder("quibb-mini", TrackFormats(false), TrackFormats(true), &m_recordSide),
      // Allocates the playback and capture buffers.
      m_audio(this, m_audioLink, timings.audioClosePauseMs, &CSIPPHONEDlg::Trace),
      m_timings(timings) {
    LoadBitmapResource(m_icon, ResourceKind::ICON, kIdrMainIcon);
    m_hIcon = m_icon.IsNull() ? nullptr : &m_icon;
    m_link.SetReadBatch(&m_displayBatch);
    m_audio.SetPlaybackTap(&m_recordSide);
    // quibb-ctl link ...: the link's conditions, changed without waiting for the worker.
    m_control.RegisterTextCommand("link", [this](std::string_view arguments) {
        const LinkCommandResult result = RunLinkCommand(m_link, arguments);
        return control::TextAnswer{result.ok, result.text};
    });
    // quibb-ctl record ...: a recording started and stopped at any time, never waited for.
    m_control.RegisterTextCommand("record", [this](std::string_view arguments) {
        const RecordCommandResult result =
            RunRecordCommand(m_recorder, arguments, m_recordDefaults);
        return control::TextAnswer{result.ok, result.text};
    });
    Trace("constructed");
}

CSIPPHONEDlg::~CSIPPHONEDlg() {
    m_stop = 1;
    m_link.Stop();
    m_link.Close();
    Trace("destructor stopped link");
    // Until the worker has ended it may still call the sink, which uses everything below.
    if (m_workerThread.joinable()) {
        m_workerThread.join();
    }
    Trace("worker joined");
    // Then, in reverse order of declaration: m_audio closes any device that an audio mode
    // handled during the teardown opened again and frees the buffers; the link, the display
    // control and the bitmaps (lit skin, skin, hit map) follow.
}

void CSIPPHONEDlg::SetTraceHook(TraceHook hook) {
    g_traceHook = hook;
}

void CSIPPHONEDlg::ResetInitGuardForTests() {
    g_initialisedWindow = nullptr;
}

void CSIPPHONEDlg::Trace(const char* step) {
    if (g_traceHook != nullptr) {
        g_traceHook(step);
    }
}

// ---- Device event sink (worker thread) -----------------------------------------------------

void CSIPPHONEDlg::OnLinkClosed() {
    m_display.ShowIdleScreen();
    m_recordSide.Drawn();
    m_recordSide.RecordIfDrawn();
    Trace("sink: link closed");
}

void CSIPPHONEDlg::OnDisplayData(uint8_t line, const uint8_t* pixels, int32_t count) {
    // Whatever the line number: display data is what lets keys through on this connection.
    // Only this thread changes the flag, so a set flag needs no second (locked) store.
    if (m_connected.load(std::memory_order_relaxed) == 0) {
        m_connected = 1;
        if (m_keysOpenHook) {
            m_keysOpenHook();
        }
    }
    m_display.OnDisplayData(line, pixels, count);
    m_recordSide.Drawn();
}

// The audio may wait on its device (a mode change pauses while buffers come back): lines that
// came before go to the screen first.
void CSIPPHONEDlg::OnAudioMode(uint16_t mode) {
    m_display.FlushHeldRedraw();
    m_recordSide.RecordIfDrawn();
    m_audio.OnAudioMode(mode);
}

void CSIPPHONEDlg::OnAudioData(const uint8_t* pcm, int32_t count) {
    m_display.FlushHeldRedraw();
    m_recordSide.RecordIfDrawn();
    m_audio.OnAudioData(pcm, count);
}

void CSIPPHONEDlg::OnVolume(uint16_t volume) {
    m_display.FlushHeldRedraw();
    m_recordSide.RecordIfDrawn();
    m_audio.OnVolume(volume);
}

// ---- Audio ---------------------------------------------------------------------------------

void CSIPPHONEDlg::ClosePlayback() {
    m_audio.ClosePlayback();
}

MMRESULT CSIPPHONEDlg::OpenCapture(const WAVEFORMATEX& format) {
    return m_audio.OpenCapture(format);
}

void CSIPPHONEDlg::CloseCapture() {
    m_audio.CloseCapture();
}

LRESULT CSIPPHONEDlg::OnWaveOutDone(WPARAM wParam, LPARAM lParam) {
    m_audio.OnWaveOutDone(reinterpret_cast<WaveOutDevice*>(wParam),
                          reinterpret_cast<WAVEHDR*>(lParam));
    return 0;
}

LRESULT CSIPPHONEDlg::OnWaveInData(WPARAM, LPARAM lParam) {
    m_audio.OnWaveInData(reinterpret_cast<WAVEHDR*>(lParam));
    return 0;
}

// ---- Supervisor ----------------------------------------------------------------------------

unsigned CSIPPHONEDlg::LinkThreadProc(CSIPPHONEDlg* dlg) {
    return static_cast<unsigned>(dlg->RunLinkLoop());
}

int CSIPPHONEDlg::RunLinkLoop() {
    return RunSupervisorLoop(m_stop, m_connected, m_link, m_timings.supervisorPauseMs);
}

// ---- Initialisation ------------------------------------------------------------------------

void CSIPPHONEDlg::DoDataExchange(CDataExchange* pDX) {
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_DISPLAY, m_display);
}

bool CSIPPHONEDlg::OnInitDialog() {
    if (g_initialisedWindow != nullptr) {
        return false;
    }
    g_initialisedWindow = this;

    CDialog::OnInitDialog();

    // Opened before the window shows, so that a client that sees the window finds the channel.
    // Without it the handset still works; another program just cannot attach.
    std::string error;
    if (!m_control.Open(this, error)) {
        std::fprintf(stderr, "quibb-mini: the control channel is not available: %s\n",
                     error.c_str());
    }

    SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    SendMessage(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));

    Rect client;
    GetClientRect(&client);
    const int height = static_cast<int>(client.Height() * m_scale);
    const int width = static_cast<int>(client.Width() * m_scale);
    SetWindowPos(client.left, client.top, width, height, SWP_SHOWWINDOW);

    const int ellipse = static_cast<int>(m_scale * kOutlineEllipse);
    CRgn outline;
    outline.CreateRoundRectRgn(0, 0, width, height, ellipse, ellipse);
    SetWindowRgn(outline, true);

    for (int id : {IDC_DISPLAY, IDC_KEYPAD}) {
        CWnd* control = GetDlgItem(id);
        if (control == nullptr) {
            continue;
        }
        // The window sits at the screen origin now, so screen and client coordinates agree.
        Rect r;
        control->GetWindowRect(&r);
        Rect scaled = ScaleRectEdges(r, m_scale);
        control->MoveWindow(scaled.left, scaled.top, scaled.Width(), scaled.Height(), false);
    }

    CenterWindow();
    SetWindowText(kWindowTitle);

    m_keypad.ResetPointer();

    SetTimer(kKeepAliveTimerId, kKeepAlivePeriodMs);
    m_workerThread = std::thread(&CSIPPHONEDlg::LinkThreadProc, this);

    // A window nobody sees is never painted and never clicked: the skin pictures and the hit
    // map would only take memory there.
    if (HasScreen()) {
        LoadBitmapResource(m_hitMap, ResourceKind::BITMAP, kIdbHitMap);
        LoadBitmapResource(m_skin, ResourceKind::BITMAP, kIdbSkin);
        LoadBitmapResource(m_skinLit, ResourceKind::BITMAP, kIdbSkinLit);
    }
    m_painter.Forget();

    Trace("initialised");
    return true;
}

// ---- Messages ------------------------------------------------------------------------------

LRESULT CSIPPHONEDlg::OnPaintMessage(WPARAM, LPARAM) {
    CPaintDC dc(this);
    Rect client;
    GetClientRect(&client);
    // The display control draws itself; the skin never covers it.
    if (CWnd* display = GetDlgItem(IDC_DISPLAY); display != nullptr) {
        Rect r;
        display->GetWindowRect(&r);
        ScreenToClient(&r);
        dc.ExcludeClipRect(r.left, r.top, r.right, r.bottom);
    }
    m_painter.Paint(dc, client.Width(), client.Height(), m_keypad.LitKey());
    return 0;
}

bool CSIPPHONEDlg::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
    // The control message's number is handed out at run time, so it has no table entry.
    if (m_control.TakeMessage(message)) {
        result = OnControlMessage(wParam, lParam);
        return true;
    }
    static const MessageEntry<CSIPPHONEDlg> kMessageTable[] = {
        {WM_PAINT, &CSIPPHONEDlg::OnPaintMessage},
        {WM_ERASEBKGND, &CSIPPHONEDlg::OnEraseBkgnd},
        {WM_MOUSEMOVE, &CSIPPHONEDlg::OnMouseMove},
        {WM_LBUTTONDOWN, &CSIPPHONEDlg::OnLButtonDown},
        {WM_LBUTTONDBLCLK, &CSIPPHONEDlg::OnLButtonDown},
        {WM_LBUTTONUP, &CSIPPHONEDlg::OnLButtonUp},
        {WM_KEYDOWN, &CSIPPHONEDlg::OnKeyDown},
        {WM_KEYUP, &CSIPPHONEDlg::OnKeyUp},
        {WM_TIMER, &CSIPPHONEDlg::OnTimer},
        {WM_DESTROY, &CSIPPHONEDlg::OnDestroy},
        {MM_WOM_DONE, &CSIPPHONEDlg::OnWaveOutDone},
        {MM_WIM_DATA, &CSIPPHONEDlg::OnWaveInData},
    };
    return DispatchMessageTable(this, kMessageTable, message, wParam, lParam, result) ||
           CDialog::OnWndMsg(message, wParam, lParam, result);
}

LRESULT CSIPPHONEDlg::OnEraseBkgnd(WPARAM, LPARAM) {
    return 0;
}

LRESULT CSIPPHONEDlg::OnTimer(WPARAM, LPARAM) {
    m_link.SendStatus();
    return 0;
}

LRESULT CSIPPHONEDlg::OnDestroy(WPARAM, LPARAM) {
    // The recording ends with the window; its thread finishes the file meanwhile.
    m_recorder.Stop();
    m_stop = 1;
    Trace("teardown set stop flag");
    m_link.Stop();
    m_link.Close();
    m_control.Close();
    Trace("teardown closed link");
    platform::SleepMs(m_timings.teardownPauseMs);
    Trace("teardown paused");
    ClosePlayback();
    CloseCapture();
    Trace("teardown closed audio");
    return 0;
}

// ---- External control (user-interface thread) ----------------------------------------------

LRESULT CSIPPHONEDlg::OnControlMessage(WPARAM command, LPARAM argument) {
    return m_control.OnControlMessage(command, argument);
}

void CSIPPHONEDlg::AttachClient(uint64_t clientWindow) {
    m_control.AttachClient(clientWindow);
}

void CSIPPHONEDlg::SendDisplayToClient() {
    m_control.SendDisplayToClient();
}

void CSIPPHONEDlg::NotifyClient(uint16_t mask) {
    m_control.NotifyClient(mask);
}

bool CSIPPHONEDlg::ControlSide::IsConnected() const {
    return m_dlg.m_connected != 0;
}

void CSIPPHONEDlg::ControlSide::SendKey(uint16_t mask) {
    m_dlg.m_link.SendKey(mask);
}

void CSIPPHONEDlg::ControlSide::CopyFramebuffer(std::span<uint8_t, control::kExportBytes> out) {
    // Under the display's lock, so the picture is whole while the worker writes lines.
    m_dlg.m_display.WithFramebuffer(
        [&](const uint8_t* framebuffer) { std::memcpy(out.data(), framebuffer, out.size()); });
}

// ---- Keypad --------------------------------------------------------------------------------

int CSIPPHONEDlg::HitTestKey(int x, int y) {
    return m_keypad.HitTestKey(x, y);
}

void CSIPPHONEDlg::PressKey(int keyIndex) {
    m_keypad.PressKey(keyIndex);
}

LRESULT CSIPPHONEDlg::OnLButtonDown(WPARAM, LPARAM lParam) {
    m_keypad.OnButtonDown(Point{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
    return 0;
}

LRESULT CSIPPHONEDlg::OnMouseMove(WPARAM, LPARAM lParam) {
    m_keypad.OnPointerMove(Point{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
    return 0;
}

LRESULT CSIPPHONEDlg::OnLButtonUp(WPARAM, LPARAM lParam) {
    m_keypad.OnButtonUp(Point{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
    return 0;
}

LRESULT CSIPPHONEDlg::OnKeyDown(WPARAM wParam, LPARAM lParam) {
    m_keypad.OnKeyDown(wParam, (lParam & kKeyRepeatBit) != 0);
    return 0;
}

LRESULT CSIPPHONEDlg::OnKeyUp(WPARAM wParam, LPARAM) {
    m_keypad.OnKeyUp(wParam);
    return 0;
}

bool CSIPPHONEDlg::KeypadSide::IsConnected() const {
    return m_dlg.m_connected != 0;
}

void CSIPPHONEDlg::KeypadSide::SendKey(uint16_t mask) {
    m_dlg.m_link.SendKey(mask);
}

void CSIPPHONEDlg::KeypadSide::NotifyClient(uint16_t mask) {
    m_dlg.NotifyClient(mask);
}

Rect CSIPPHONEDlg::KeypadSide::ClientRect() const {
    Rect r;
    m_dlg.GetClientRect(&r);
    return r;
}

Rect CSIPPHONEDlg::KeypadSide::WindowRect() const {
    Rect r;
    m_dlg.GetWindowRect(&r);
    return r;
}

Point CSIPPHONEDlg::KeypadSide::PointerOnScreen() const {
    Point p;
    m_dlg.GetCursorPos(&p);
    return p;
}

void CSIPPHONEDlg::KeypadSide::MoveWindow(const Rect& screen) {
    m_dlg.MoveWindow(screen.left, screen.top, screen.Width(), screen.Height(), true);
}

void CSIPPHONEDlg::KeypadSide::CapturePointer() {
    m_dlg.SetCapture();
}

void CSIPPHONEDlg::KeypadSide::ReleasePointer() {
    CWnd::ReleaseCapture();
}

void CSIPPHONEDlg::KeypadSide::ShowDragCursor() {
    CWnd::SetCursor(CursorKind::kCross);
}

void CSIPPHONEDlg::KeypadSide::InvalidateKeypad() {
    // Converted from the screen, with the erase flag set.
    CWnd* keypad = m_dlg.GetDlgItem(IDC_KEYPAD);
    if (keypad == nullptr) {
        return;
    }
    Rect r;
    keypad->GetWindowRect(&r);
    m_dlg.ScreenToClient(&r);
    m_dlg.InvalidateRect(&r, true);
}

void CSIPPHONEDlg::KeypadSide::Close() {
    m_dlg.DestroyWindow();
}
