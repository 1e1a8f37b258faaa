#pragma once
// Reaches into the handset window for tests: its skin state, pictures and link.

#include <atomic>
#include <cstdint>

#include "app/CSIPPHONEDlg.h"

class CSIPPHONEDlgTestAccess {
  public:
    static CBitmap& HitMap(CSIPPHONEDlg& dlg) { return dlg.m_hitMap; }
    static CBitmap& Skin(CSIPPHONEDlg& dlg) { return dlg.m_skin; }
    static CBitmap& SkinLit(CSIPPHONEDlg& dlg) { return dlg.m_skinLit; }
    static std::atomic<uint8_t>& Connected(CSIPPHONEDlg& dlg) { return dlg.m_connected; }
    static int32_t& HoveredKey(CSIPPHONEDlg& dlg) { return dlg.m_hoveredKey; }
    static int& HeldKey(CSIPPHONEDlg& dlg) { return dlg.m_heldKeyIndex; }
    static bool Dragging(const CSIPPHONEDlg& dlg) { return dlg.m_dragging != 0; }
    static bool CloseArmed(const CSIPPHONEDlg& dlg) { return dlg.m_closeArmed != 0; }
    static CVelkSocketKeyDisp& Link(CSIPPHONEDlg& dlg) { return dlg.m_link; }
    static uint64_t ClientWindow(const CSIPPHONEDlg& dlg) { return dlg.m_clientWindow; }
    static CBitmapDisplay& Display(CSIPPHONEDlg& dlg) { return dlg.m_display; }
    static platform::ControlServer& ControlServer(CSIPPHONEDlg& dlg) { return dlg.m_controlServer; }
    static WaveOutDevice* PlaybackDevice(const CSIPPHONEDlg& dlg) { return dlg.m_playbackDevice; }
    static WaveInDevice* CaptureDevice(const CSIPPHONEDlg& dlg) { return dlg.m_captureDevice; }
    static int32_t QueuedBuffers(const CSIPPHONEDlg& dlg) { return dlg.m_queuedBuffers; }
    static int32_t RingPosition(const CSIPPHONEDlg& dlg) { return dlg.m_ringPosition; }
    static int32_t FillAccumulator(const CSIPPHONEDlg& dlg) { return dlg.m_fillAccumulator; }
    static uint16_t AudioMode(const CSIPPHONEDlg& dlg) { return dlg.m_audioMode; }
    static uint16_t VolumeState(const CSIPPHONEDlg& dlg) { return dlg.m_volume; }
    static WAVEHDR* PlaybackBuffer(CSIPPHONEDlg& dlg, int i) { return dlg.m_playbackBuffers[i]; }
    static WAVEHDR* CaptureBuffer(CSIPPHONEDlg& dlg, int i) { return dlg.m_captureBuffers[i]; }
};
