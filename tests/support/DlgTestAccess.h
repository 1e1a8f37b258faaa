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
    static const Keypad& KeypadOf(const CSIPPHONEDlg& dlg) { return dlg.m_keypad; }
    static CVelkSocketKeyDisp& Link(CSIPPHONEDlg& dlg) { return dlg.m_link; }
    static uint64_t ClientWindow(const CSIPPHONEDlg& dlg) { return dlg.m_control.ClientWindow(); }
    static CBitmapDisplay& Display(CSIPPHONEDlg& dlg) { return dlg.m_display; }
    static const platform::ControlServer& ControlServer(const CSIPPHONEDlg& dlg) {
        return dlg.m_control.Server();
    }
    static const audio::HandsetAudio& Audio(const CSIPPHONEDlg& dlg) { return dlg.m_audio; }
    // Puts the playback ring back at its first buffer, as in a new window. Only while no output
    // is open and no block is queued, and not while the worker can reach the audio.
    static void RewindPlaybackRing(CSIPPHONEDlg& dlg) { dlg.m_audio.m_ringPosition = 0; }
    // Where the link says a batch of received frames begins and ends.
    static ILinkReadBatch& ReadBatch(CSIPPHONEDlg& dlg) { return dlg.m_displayBatch; }
};
