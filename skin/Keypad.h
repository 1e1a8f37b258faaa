#pragma once
// The handset's keypad as the user works it: the mouse on the skin (key presses and releases,
// hover highlighting, dragging the window by the background, the close button) and the PC
// keys that stand in for handset keys.
//
// It owns the pointer state (hovered key, drag, armed close button) and the key a PC key holds,
// reads the hit map and the scale factor, and acts only through its KeypadHost. Every call runs
// on the user-interface thread.

#include <cstdint>

#include "platform/framework/Gdi.h"
#include "platform/framework/Messages.h"
#include "platform/framework/Types.h"
#include "skin/KeypadHost.h"

class Keypad {
  public:
    // The hit map is sampled at every hit test, so it may be loaded after construction; host
    // and hitMap must outlive the keypad.
    Keypad(KeypadHost& host, CBitmap& hitMap, double scale);
    Keypad(const Keypad&) = delete;
    Keypad& operator=(const Keypad&) = delete;

    // As the window's initialisation leaves it: no drag, no key hovered.
    void ResetPointer();

    // Key index 0..15 under client point (x, y): one hit-map sample at (x, y) / scale matched
    // against the legend row. Row 0 and points outside the map are background.
    int HitTestKey(int x, int y);
    // Sends the key's mask to the gateway and the client, only while connected.
    void PressKey(int keyIndex);

    // Left-button and pointer input at a client point. A double click is a press.
    void OnButtonDown(Point at);
    void OnPointerMove(Point at);
    void OnButtonUp(Point at);
    // PC keys by virtual-key code; repeat is set for the auto-repeats of a key held down.
    void OnKeyDown(WPARAM virtualKey, bool repeat);
    void OnKeyUp(WPARAM virtualKey);

    int HoveredKey() const { return m_hoveredKey; }
    int HeldKey() const { return m_heldKeyIndex; }
    bool Dragging() const { return m_dragging; }
    bool CloseArmed() const { return m_closeArmed; }
    // The key that painting shows lit: the one a PC key holds, else the hovered one; 0 for none.
    int LitKey() const;

  private:
    // Mask 0 to the gateway and the client, while connected.
    void ReleaseKey();

    KeypadHost& m_host;
    CBitmap& m_hitMap;
    double m_scale;

    bool m_dragging = false;
    int m_hoveredKey = 0;
    bool m_closeArmed = false;
    // The client point the drag began at: the skin point that stays under the pointer.
    Point m_dragOrigin;
    // The window's rectangle on the screen, moved along with the pointer.
    Rect m_dragRect;
    int m_heldKeyIndex = 0;       // the handset key a PC key holds down, 0 for none
    WPARAM m_heldVirtualKey = 0;  // the PC key that holds it
};
