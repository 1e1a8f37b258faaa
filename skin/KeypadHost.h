#pragma once
// What the keypad needs of the window it works: the way to the gateway and to an attached
// client, and the few window operations behind hovering, dragging and closing. The handset
// window implements it; the keypad's tests record it.

#include <cstdint>

#include "platform/framework/Types.h"

class KeypadHost {
  public:
    virtual ~KeypadHost() = default;

    // Keys reach the gateway only while this holds; it may change between any two calls.
    virtual bool IsConnected() const = 0;
    // A key mask for the gateway (0 for a release). The result is not the keypad's concern.
    virtual void SendKey(uint16_t mask) = 0;
    // The same mask for an attached external client, if there is one.
    virtual void NotifyClient(uint16_t mask) = 0;

    // The client area in client coordinates: (0, 0) to the window's size.
    virtual Rect ClientRect() const = 0;
    // The window's rectangle on the screen.
    virtual Rect WindowRect() const = 0;
    // Where the pointer is on the screen now, whatever the window's position at the time the
    // event being handled was made.
    virtual Point PointerOnScreen() const = 0;
    // Puts the window at screen (left, top, width and height from it) and repaints it.
    virtual void MoveWindow(const Rect& screen) = 0;
    // While captured, pointer moves and the release outside the window come to it. Capturing
    // again while captured is harmless.
    virtual void CapturePointer() = 0;
    virtual void ReleasePointer() = 0;
    // The cross-hair of a drag. The window's own cursor comes back by itself once the capture
    // has ended.
    virtual void ShowDragCursor() = 0;
    // Repaints the keypad area, which holds every key that can be drawn lit.
    virtual void InvalidateKeypad() = 0;
    // Closes the window, which ends the program.
    virtual void Close() = 0;
};
