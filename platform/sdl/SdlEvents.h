#pragma once
// SDL events as the window's messages, and the posting of our own events into SDL's queue.

#include <SDL.h>

#include <cstdint>
#include <cstring>

#include "platform/framework/Wnd.h"

namespace platform::sdl {

// A user event's two pointers carry plain 64-bit numbers (a posted MSG's parameters, a timer's
// ticket); nothing points anywhere.
static_assert(sizeof(void*) == sizeof(uint64_t));
inline void* NumberAsPointer(uint64_t number) {
    void* pointer = nullptr;
    std::memcpy(&pointer, &number, sizeof pointer);
    return pointer;
}
inline uint64_t PointerAsNumber(const void* pointer) {
    uint64_t number = 0;
    std::memcpy(&number, &pointer, sizeof pointer);
    return number;
}

struct SdlEventContext {
    uint32_t windowId = 0;    // events of other windows are not ours
    uint32_t postedType = 0;  // user event type that carries a posted MSG
    uint32_t timerType = 0;   // user event type of a timer tick (code = timer id)
    // The window's X11 handle, or 0 off X11. While the window holds the capture the X server
    // sends it core pointer events, and these come as SDL_SYSWMEVENTs as well: SDL itself drops
    // a move to the client position it reported last, which a window that follows the pointer
    // meets at every steady step of a drag. SDL's own event for the same move follows; the
    // backend drops that echo.
    unsigned long x11Window = 0;
    // The window holds the capture (a drag always does). SDL gives a button release no window
    // once the pointer has left every window, even while the button was pressed in ours and
    // the X server still sends it here; while captured, such a release is this window's.
    bool captured = false;
};

// Turns one SDL event into the message it means for the window; false for events of no
// interest. Pure: no SDL call, so it works on synthetic events without a display.
bool TranslateSdlEvent(const SDL_Event& event, const SdlEventContext& context, MSG& out);

// SDL's event filter: false for the X events that no window translates. Every event queued
// while SDL waits sends a wake-up message through the X server, which comes back as an X event
// itself; kept, those would wake the loop again and again.
bool KeepEvent(const SDL_Event& event);

// The user event that carries msg to the window windowId.
SDL_Event MakePostedEvent(const MSG& msg, uint32_t windowId, uint32_t postedType);

// Event types registered by the platform's Start; both 0 before.
struct SdlEventTypes {
    uint32_t posted = 0;
    uint32_t timer = 0;
};
SdlEventTypes RegisteredEventTypes();

// Queues event from any thread without waiting for the event loop. False while the platform is
// not started (or stopping) and when SDL's queue is full.
bool PushEventGuarded(SDL_Event& event);

// Called by Start and Stop: opens the queue to pushes, or closes it and waits for pushes under way.
void OpenEventQueue(const SdlEventTypes& types);
void CloseEventQueue();

}  // namespace platform::sdl
