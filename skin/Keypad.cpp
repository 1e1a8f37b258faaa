#include "skin/Keypad.h"

#include <cmath>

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

}  // namespace

Keypad::Keypad(KeypadHost& host, CBitmap& hitMap, double scale)
    : m_host(host), m_hitMap(hitMap), m_scale(scale) {}

void Keypad::ResetPointer() {
    m_dragging = false;
    m_hoveredKey = kBackgroundKeyIndex;
}

int Keypad::HitTestKey(int x, int y) {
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

void Keypad::PressKey(int keyIndex) {
    if (!m_host.IsConnected()) {
        return;
    }
    const uint16_t mask = KeyMaskForIndex(keyIndex);
    m_host.SendKey(mask);
    m_host.NotifyClient(mask);
}

void Keypad::ReleaseKey() {
    if (m_host.IsConnected()) {
        m_host.SendKey(0);
        m_host.NotifyClient(0);
    }
}

void Keypad::OnButtonDown(Point at) {
    const int key = HitTestKey(at.x, at.y);
    m_closeArmed = false;
    if (key == kBackgroundKeyIndex) {
        m_host.ShowDragCursor();
        m_dragging = true;
        m_dragRect = m_host.WindowRect();
        m_dragOrigin = at;
        m_host.CapturePointer();
    } else if (key == kCloseKeyIndex) {
        m_closeArmed = true;
    } else {
        PressKey(key);
    }
}

void Keypad::OnPointerMove(Point at) {
    if (m_dragging) {
        // The pressed skin point goes under the pointer's place on the screen. The event's own
        // client point is not used: it is measured from where the window was when the event
        // was made, which lags behind moves still on their way, and adding up such
        // displacements counts a move again each time.
        const Point pointer = m_host.PointerOnScreen();
        const int width = m_dragRect.Width();
        const int height = m_dragRect.Height();
        m_dragRect.left = pointer.x - m_dragOrigin.x;
        m_dragRect.top = pointer.y - m_dragOrigin.y;
        m_dragRect.right = m_dragRect.left + width;
        m_dragRect.bottom = m_dragRect.top + height;
        m_host.MoveWindow(m_dragRect);
        return;
    }
    if (m_host.ClientRect().Contains(at.x, at.y)) {
        const int key = HitTestKey(at.x, at.y);
        // Holding the capture over a key is what lets us see the pointer leave the window.
        if (key > kBackgroundKeyIndex) {
            m_host.CapturePointer();
        }
        if (key != m_hoveredKey) {
            m_hoveredKey = key;
            m_host.InvalidateKeypad();
        }
        return;
    }
    const bool changed = m_hoveredKey != kBackgroundKeyIndex;
    m_hoveredKey = kBackgroundKeyIndex;
    m_host.ReleasePointer();
    if (changed) {
        m_host.InvalidateKeypad();
    }
}

void Keypad::OnButtonUp(Point at) {
    if (m_dragging) {
        m_host.ReleasePointer();
        m_dragging = false;
        return;
    }
    if (m_closeArmed) {
        if (HitTestKey(at.x, at.y) == kCloseKeyIndex) {
            m_host.Close();
        }
        return;
    }
    // Whatever was pressed, or whether a press was sent at all.
    ReleaseKey();
}

// One PC key holds one handset key at a time: while it is down, other PC keys are ignored, and
// the handset key goes up when that same PC key is released.
void Keypad::OnKeyDown(WPARAM virtualKey, bool repeat) {
    if (repeat) {
        return;
    }
    const int key = KeyIndexForVirtualKey(virtualKey);
    if (key == kBackgroundKeyIndex || m_heldKeyIndex != kBackgroundKeyIndex) {
        return;
    }
    m_heldKeyIndex = key;
    m_heldVirtualKey = virtualKey;
    m_host.InvalidateKeypad();
    PressKey(key);
}

void Keypad::OnKeyUp(WPARAM virtualKey) {
    // Only the PC key that pressed the handset key lets it go.
    if (m_heldKeyIndex == kBackgroundKeyIndex || virtualKey != m_heldVirtualKey) {
        return;
    }
    m_heldKeyIndex = kBackgroundKeyIndex;
    m_heldVirtualKey = 0;
    m_host.InvalidateKeypad();
    ReleaseKey();
}

int Keypad::LitKey() const {
    return m_heldKeyIndex != kBackgroundKeyIndex ? m_heldKeyIndex : m_hoveredKey;
}
