/*
 * Turns SDL events into the window's messages, and carries messages the other way as SDL user
 * events. A posted MSG is packed by MakePostedEvent, queued by PushEventGuarded and unpacked again
 * by TranslateSdlEvent in the event loop. Translation depends only on the event and the context
 * passed in, while the queue functions share one mutex-guarded record. OpenEventQueue must run
 * before a push can succeed, and CloseEventQueue makes later pushes fail.
 */
#include "platform/sdl/SdlEvents.h"

#include <SDL_syswm.h>

#include <mutex>

namespace platform::sdl {
namespace {

// Scancodes name key positions, so the keyboard layout does not matter. SDL places 0 after 9 while
// the virtual keys start at 0, hence the added 1 and the separate zero cases: SDL_SCANCODE_3 is 2
// past SDL_SCANCODE_1 and gives VK_0 + 3. On false, key is left as it was.
bool KeyFromScancode(SDL_Scancode code, WPARAM& key) {
    if (code >= SDL_SCANCODE_1 && code <= SDL_SCANCODE_9) {
        key = VK_0 + 1 + (code - SDL_SCANCODE_1);
    } else if (code == SDL_SCANCODE_0) {
        key = VK_0;
    } else if (code >= SDL_SCANCODE_KP_1 && code <= SDL_SCANCODE_KP_9) {
        key = VK_NUMPAD0 + 1 + (code - SDL_SCANCODE_KP_1);
    } else if (code == SDL_SCANCODE_KP_0) {
        key = VK_NUMPAD0;
    } else if (code >= SDL_SCANCODE_F1 && code <= SDL_SCANCODE_F12) {
        key = VK_F1 + (code - SDL_SCANCODE_F1);
    } else {
        switch (code) {
            case SDL_SCANCODE_RETURN:
            case SDL_SCANCODE_RETURN2:
            case SDL_SCANCODE_KP_ENTER:
                key = VK_RETURN;
                break;
            case SDL_SCANCODE_LEFT:
                key = VK_LEFT;
                break;
            case SDL_SCANCODE_UP:
                key = VK_UP;
                break;
            case SDL_SCANCODE_RIGHT:
                key = VK_RIGHT;
                break;
            case SDL_SCANCODE_DOWN:
                key = VK_DOWN;
                break;
            default:
                return false;
        }
    }
    return true;
}

// The four events after which the picture may be missing or stale all ask for the same repaint;
// the new size is not passed on.
bool TranslateWindowEvent(const SDL_WindowEvent& event, MSG& out) {
    switch (event.event) {
        case SDL_WINDOWEVENT_CLOSE:
            out = {WM_CLOSE, 0, 0};
            return true;
        case SDL_WINDOWEVENT_SHOWN:
        case SDL_WINDOWEVENT_EXPOSED:
        case SDL_WINDOWEVENT_SIZE_CHANGED:
        case SDL_WINDOWEVENT_RESTORED:
            out = {WM_FW_EXPOSE, 0, 0};
            return true;
        default:
            return false;
    }
}

bool TranslateX11Event(const SDL_SysWMmsg* message, unsigned long x11Window, MSG& out) {
    if (message == nullptr || message->subsystem != SDL_SYSWM_X11 || x11Window == 0) {
        return false;
    }
    const XEvent& x = message->msg.x11.event;
    // The type is tested first because XEvent is a union: xmotion holds meaningful data only for
    // MotionNotify.
    if (x.type != MotionNotify || x.xmotion.window != x11Window) {
        return false;
    }
    out = {WM_MOUSEMOVE, (x.xmotion.state & Button1Mask) != 0 ? MK_LBUTTON : 0,
           MAKELPARAM(x.xmotion.x, x.xmotion.y)};
    return true;
}

// The mutex guards both other fields. The timer callback pushes while holding its registry's
// mutex, so code that holds this one must not take that one, or the two could deadlock.
struct EventQueueGuard {
    std::mutex mutex;
    bool open = false;
    SdlEventTypes types;
};

// Never destroyed: SDL's timer thread may still push while the process exits.
EventQueueGuard& Guard() {
    static EventQueueGuard* guard = new EventQueueGuard;
    return *guard;
}

}  // namespace

// On false, out keeps its old value.
bool TranslateSdlEvent(const SDL_Event& event, const SdlEventContext& context, MSG& out) {
    const uint32_t type = event.type;
    if (type == SDL_QUIT) {
        // A termination signal, since the last window's close does not quit.
        out = {WM_CLOSE, 0, 0};
        return true;
    }
    if (type >= SDL_USEREVENT && type < SDL_LASTEVENT) {
        // The test for 0 keeps a context without a window from accepting a user event that names
        // no window.
        if (event.user.windowID != context.windowId || context.windowId == 0) {
            return false;
        }
        if (type == context.postedType) {
            out = {static_cast<UINT>(event.user.code), PointerAsNumber(event.user.data1),
                   static_cast<LPARAM>(PointerAsNumber(event.user.data2))};
            return true;
        }
        if (type == context.timerType) {
            // The ticket in data1 is not passed on; SdlWindowBackend::Accept has checked it before
            // calling here.
            out = {WM_TIMER, static_cast<UINT>(event.user.code), 0};
            return true;
        }
        return false;
    }
    switch (type) {
        case SDL_WINDOWEVENT:
            return event.window.windowID == context.windowId &&
                   TranslateWindowEvent(event.window, out);
        case SDL_SYSWMEVENT:
            return TranslateX11Event(event.syswm.msg, context.x11Window, out);
        case SDL_MOUSEMOTION: {
            const SDL_MouseMotionEvent& m = event.motion;
            if (m.windowID != context.windowId) {
                return false;
            }
            WPARAM keys = (m.state & SDL_BUTTON_LMASK) != 0 ? MK_LBUTTON : 0;
            out = {WM_MOUSEMOVE, keys, MAKELPARAM(m.x, m.y)};
            return true;
        }
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            const SDL_MouseButtonEvent& b = event.button;
            // A press must name this window, but a captured release may name none. Its coordinates
            // are then provisional: Accept replaces them with the pointer's real position.
            const bool ours = b.windowID == context.windowId ||
                              (type == SDL_MOUSEBUTTONUP && b.windowID == 0 && context.captured);
            if (!ours || b.button != SDL_BUTTON_LEFT) {
                return false;
            }
            if (type == SDL_MOUSEBUTTONUP) {
                out = {WM_LBUTTONUP, 0, MAKELPARAM(b.x, b.y)};
            } else {
                // SDL counts on (3, 4, ...) where a double click starts the count anew.
                UINT message =
                    b.clicks >= 2 && b.clicks % 2 == 0 ? WM_LBUTTONDBLCLK : WM_LBUTTONDOWN;
                // Clicks 1, 2, 3, 4 give down, double, down, double, so a double click replaces
                // the second down message instead of following it.
                out = {message, MK_LBUTTON, MAKELPARAM(b.x, b.y)};
            }
            return true;
        }
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
            const SDL_KeyboardEvent& k = event.key;
            // Keys reach a window without keyboard focus with no window id.
            if (k.windowID != context.windowId && k.windowID != 0) {
                return false;
            }
            WPARAM key = 0;
            if (!KeyFromScancode(k.keysym.scancode, key)) {
                return false;
            }
            if (type == SDL_KEYUP) {
                out = {WM_KEYUP, key, 0};
            } else {
                // The repeat bit lets the receiver tell a held key from a fresh press.
                out = {WM_KEYDOWN, key, k.repeat != 0 ? kKeyRepeatBit : 0};
            }
            return true;
        }
        default:
            return false;
    }
}

// The window is not compared here, as the filter has no context; TranslateX11Event does that
// later.
bool KeepEvent(const SDL_Event& event) {
    if (event.type != SDL_SYSWMEVENT) {
        return true;
    }
    const SDL_SysWMmsg* message = event.syswm.msg;
    return message != nullptr && message->subsystem == SDL_SYSWM_X11 &&
           message->msg.x11.event.type == MotionNotify;
}

// The casts must mirror those in TranslateSdlEvent: an lParam of -1 travels as 64 set bits and
// comes back as -1.
SDL_Event MakePostedEvent(const MSG& msg, uint32_t windowId, uint32_t postedType) {
    SDL_Event event{};
    event.user.type = postedType;
    event.user.windowID = windowId;
    event.user.code = static_cast<Sint32>(msg.message);
    event.user.data1 = NumberAsPointer(msg.wParam);
    event.user.data2 = NumberAsPointer(static_cast<uint64_t>(msg.lParam));
    return event;
}

// Returns a copy. Closing the queue does not clear the types, so a restart can use the same
// numbers.
SdlEventTypes RegisteredEventTypes() {
    EventQueueGuard& guard = Guard();
    std::lock_guard lock(guard.mutex);
    return guard.types;
}

bool PushEventGuarded(SDL_Event& event) {
    EventQueueGuard& guard = Guard();
    // Held only for the push itself, so a poster waits at most for another push or for Stop to
    // flip the flag; never for the event loop.
    std::lock_guard lock(guard.mutex);
    // SDL_PushEvent returns 0 for an event the filter dropped and a negative value on failure;
    // both count as not queued. The filter runs inside this call with the mutex held, so it must
    // not call any function here that locks it.
    return guard.open && SDL_PushEvent(&event) == 1;
}

void OpenEventQueue(const SdlEventTypes& types) {
    EventQueueGuard& guard = Guard();
    std::lock_guard lock(guard.mutex);
    guard.types = types;
    guard.open = true;
}

// Taking the mutex waits out a push in progress, so once this returns no guarded push is inside
// SDL. That is why Stop calls it before shutting the subsystems down.
void CloseEventQueue() {
    EventQueueGuard& guard = Guard();
    std::lock_guard lock(guard.mutex);
    guard.open = false;
}

}  // namespace platform::sdl
