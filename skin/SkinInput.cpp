// Keypad input of the handset window: hit testing, key presses, dragging, closing, and the PC
// keys that stand in for the handset keys.
#include <cmath>

#include "app/CSIPPHONEDlg.h"
#include "app/Resource.h"
#include "skin/KeyCodes.h"

namespace {

// Hit-map coordinate of a client coordinate, truncated toward zero. False when the quotient is
// no pixel position at all (a factor of 0, or one so small that it overflows an int); such a
// point lies outside the hit map.
bool HitMapCoordinate(int client, double scale, int& out) {
    const double v = std::trunc(static_cast<double>(client) / scale);
    constexpr double kLimit = 1 << 30;
    if (!(v > -kLimit && v < kLimit)) {
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

// The keypad area's rectangle, erase flag set: every lit key lies inside it.
void InvalidateKeypad(CWnd& dlg) {
    CWnd* keypad = dlg.GetDlgItem(IDC_KEYPAD);
    if (keypad == nullptr) {
        return;
    }
    Rect r;
    keypad->GetWindowRect(&r);
    dlg.ScreenToClient(&r);
    dlg.InvalidateRect(&r, true);
}

}  // namespace

int CSIPPHONEDlg::HitTestKey(int x, int y) {
    // Row 0 is the legend, never a key.
    if (y == 0) {
        return kBackgroundKeyIndex;
    }
    CDC dc;
    CBitmap* previous = dc.SelectObject(&m_hitMap);
    int column = 0;
    int row = 0;
    ColorRef sample = CLR_INVALID;
    if (HitMapCoordinate(x, m_scale, column) && HitMapCoordinate(y, m_scale, row)) {
        sample = dc.GetPixel(column, row);
    }
    int key = kBackgroundKeyIndex;
    if (sample != CLR_INVALID) {
        for (int i = 0; i < kLegendReads; ++i) {
            if (dc.GetPixel(i, 0) == sample) {
                key = i;
                break;
            }
        }
    }
    dc.SelectObject(previous);
    // Only a malformed map can match past the 16 legend entries; that is no key.
    return key < kKeyIndexCount ? key : kBackgroundKeyIndex;
}

void CSIPPHONEDlg::PressKey(int keyIndex) {
    if (m_connected == 0) {
        return;
    }
    const uint16_t mask = KeyMaskForIndex(keyIndex);
    m_link.SendKey(mask);
    NotifyClient(mask);
}

LRESULT CSIPPHONEDlg::OnLButtonDown(WPARAM, LPARAM lParam) {
    const int x = GET_X_LPARAM(lParam);
    const int y = GET_Y_LPARAM(lParam);
    const int key = HitTestKey(x, y);
    m_closeArmed = 0;
    if (key == kBackgroundKeyIndex) {
        SetCursor(CursorKind::kCross);
        m_dragging = 1;
        GetWindowRect(&m_dragRect);
        m_dragOrigin = Point{x, y};
        SetCapture();
    } else if (key == kCloseKeyIndex) {
        m_closeArmed = 1;
    } else {
        PressKey(key);
    }
    return 0;
}

LRESULT CSIPPHONEDlg::OnMouseMove(WPARAM, LPARAM lParam) {
    const int x = GET_X_LPARAM(lParam);
    const int y = GET_Y_LPARAM(lParam);
    if (m_dragging != 0) {
        // The window follows the pointer, so the pressed skin point stays under it and every
        // move measures the further displacement from the same origin.
        m_dragRect.Offset(x - m_dragOrigin.x, y - m_dragOrigin.y);
        MoveWindow(m_dragRect.left, m_dragRect.top, m_dragRect.Width(), m_dragRect.Height(), true);
        return 0;
    }
    Rect client;
    GetClientRect(&client);
    if (client.Contains(x, y)) {
        const int key = HitTestKey(x, y);
        // Holding the capture over a key is what lets us see the pointer leave the window.
        if (key > kBackgroundKeyIndex) {
            SetCapture();
        }
        if (key != m_hoveredKey) {
            m_hoveredKey = key;
            InvalidateKeypad(*this);
        }
        return 0;
    }
    const bool changed = m_hoveredKey != kBackgroundKeyIndex;
    m_hoveredKey = kBackgroundKeyIndex;
    ReleaseCapture();
    if (changed) {
        InvalidateKeypad(*this);
    }
    return 0;
}

LRESULT CSIPPHONEDlg::OnLButtonUp(WPARAM, LPARAM lParam) {
    if (m_dragging != 0) {
        ReleaseCapture();
        m_dragging = 0;
        return 0;
    }
    if (m_closeArmed != 0) {
        if (HitTestKey(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)) == kCloseKeyIndex) {
            DestroyWindow();
        }
        return 0;
    }
    // Whatever was pressed, or whether a press was sent at all.
    if (m_connected != 0) {
        m_link.SendKey(0);
        NotifyClient(0);
    }
    return 0;
}

// One PC key holds one handset key at a time: while it is down, other PC keys are ignored, and
// the handset key goes up when that same PC key is released.
LRESULT CSIPPHONEDlg::OnKeyDown(WPARAM wParam, LPARAM lParam) {
    if ((lParam & kKeyRepeatBit) != 0) {
        return 0;
    }
    const int key = KeyIndexForVirtualKey(wParam);
    if (key == kBackgroundKeyIndex || m_heldKeyIndex != kBackgroundKeyIndex) {
        return 0;
    }
    m_heldKeyIndex = key;
    m_heldVirtualKey = wParam;
    InvalidateKeypad(*this);
    PressKey(key);
    return 0;
}

LRESULT CSIPPHONEDlg::OnKeyUp(WPARAM wParam, LPARAM) {
    // Only the PC key that pressed the handset key lets it go.
    if (m_heldKeyIndex == kBackgroundKeyIndex || wParam != m_heldVirtualKey) {
        return 0;
    }
    m_heldKeyIndex = kBackgroundKeyIndex;
    m_heldVirtualKey = 0;
    InvalidateKeypad(*this);
    if (m_connected != 0) {
        m_link.SendKey(0);
        NotifyClient(0);
    }
    return 0;
}
