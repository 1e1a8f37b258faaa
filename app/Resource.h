#pragma once
// Numbers and texts of the program's own resources.

#include "platform/framework/Wnd.h"

inline constexpr int IDD_SIPPHONE_DIALOG = 102;
inline constexpr int IDS_SOCKET_INIT_FAILED = 103;
inline constexpr int IDC_DISPLAY = 1030;
inline constexpr int IDC_KEYPAD = 1041;

inline constexpr const char16_t* kWindowTitle = u"QUIBB! Mini";
inline constexpr const char* kInstanceLockName = "QUIBB!Mini one instance";
inline constexpr const char* kSocketInitFailedText =
    "Fehler beim Initialisieren der Windows-Sockets.";

// Template 102: a borderless popup of 112 x 286 units with the display control and the
// invisible keypad area.
const DialogTemplate& MainDialogTemplate();
