#include "platform/sdl/SdlWindow.h"

#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace platform::sdl {
namespace {

// The shortest period a timer gets, as a period of 0 would tick without pause.
constexpr UINT kMinTimerPeriodMs = 10;

// Timer ticks arrive on SDL's timer thread, which may still run a callback after
// SDL_RemoveTimer has returned; so the callback knows its timer only by a ticket, and a ticket
// that is gone means the timer was killed.
struct TimerEntry {
    uint32_t windowId;
    UINT id;
    uint32_t eventType;
    bool pending;  // a tick is queued and not yet taken; the next ones are dropped
};

struct TimerRegistry {
    std::mutex mutex;
    std::unordered_map<uint64_t, TimerEntry> entries;
    uint64_t nextTicket = 1;
};

TimerRegistry& Timers() {
    static TimerRegistry* registry = new TimerRegistry;
    return *registry;
}

Uint32 OnTimerTick(Uint32 intervalMs, void* param) {
    const uint64_t ticket = PointerAsNumber(param);
    TimerRegistry& timers = Timers();
    std::lock_guard lock(timers.mutex);
    auto it = timers.entries.find(ticket);
    if (it == timers.entries.end()) {
        return 0;
    }
    TimerEntry& entry = it->second;
    if (!entry.pending) {
        SDL_Event event{};
        event.user.type = entry.eventType;
        event.user.windowID = entry.windowId;
        event.user.code = static_cast<Sint32>(entry.id);
        event.user.data1 = param;
        entry.pending = PushEventGuarded(event);
    }
    return intervalMs;
}

// True when the tick is of a live timer; it may then be queued again.
bool TakeTimerTick(const SDL_UserEvent& event) {
    const uint64_t ticket = PointerAsNumber(event.data1);
    TimerRegistry& timers = Timers();
    std::lock_guard lock(timers.mutex);
    auto it = timers.entries.find(ticket);
    if (it == timers.entries.end()) {
        return false;
    }
    it->second.pending = false;
    return true;
}

short ClampShort(int v) {
    return static_cast<short>(std::clamp(v, SHRT_MIN, SHRT_MAX));
}

unsigned short ClampExtent(int v) {
    return static_cast<unsigned short>(std::clamp(v, 0, USHRT_MAX));
}

bool X11Handles(SDL_Window* window, Display*& display, Window& xwindow) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (window == nullptr || !SDL_GetWindowWMInfo(window, &info) ||
        info.subsystem != SDL_SYSWM_X11) {
        return false;
    }
    display = info.info.x11.display;
    xwindow = info.info.x11.window;
    return display != nullptr && xwindow != 0;
}

// A surface over the bitmap's pixels, which it does not own or change.
SDL_Surface* WrapBitmap(const CBitmap& bitmap) {
    if (bitmap.IsNull() || bitmap.BitsPerPixel() != 32) {
        return nullptr;
    }
    return SDL_CreateRGBSurfaceWithFormatFrom(const_cast<uint32_t*>(bitmap.Bits()), bitmap.Width(),
                                              bitmap.Height(), 32, bitmap.Width() * 4,
                                              SDL_PIXELFORMAT_XRGB8888);
}

Rect ToRect(const SDL_Rect& r) {
    return Rect{r.x, r.y, r.x + r.w, r.y + r.h};
}

}  // namespace

SdlWindowBackend::~SdlWindowBackend() {
    Destroy();
}

bool SdlWindowBackend::Create(int width, int height) {
    if (m_window != nullptr || SDL_WasInit(SDL_INIT_VIDEO) == 0) {
        return false;
    }
    SdlEventTypes types = RegisteredEventTypes();
    m_window = SDL_CreateWindow("", 0, 0, std::max(width, 1), std::max(height, 1),
                                SDL_WINDOW_BORDERLESS | SDL_WINDOW_HIDDEN);
    if (m_window == nullptr) {
        return false;
    }
    // Made now, so that SDL does not replace the X11 window later on the first Present.
    if (SDL_GetWindowSurface(m_window) == nullptr) {
        SDL_DestroyWindow(m_window);
        m_window = nullptr;
        return false;
    }
    m_context = SdlEventContext{SDL_GetWindowID(m_window), types.posted, types.timer, X11Window()};
    m_postedType.store(types.posted, std::memory_order_relaxed);
    m_windowId.store(m_context.windowId, std::memory_order_release);
    return true;
}

void SdlWindowBackend::Destroy() {
    if (m_window == nullptr) {
        return;
    }
    m_windowId.store(0, std::memory_order_release);
    while (!m_timers.empty()) {
        KillTimer(m_timers.begin()->first);
    }
    // After the platform's Stop the window went with SDL; only our own records are left.
    if (SDL_WasInit(SDL_INIT_VIDEO) != 0) {
        if (m_captureWanted) {
            SDL_CaptureMouse(SDL_FALSE);
        }
        if (m_crossCursor != nullptr) {
            SDL_FreeCursor(m_crossCursor);
        }
        SDL_DestroyWindow(m_window);
    }
    m_captureWanted = false;
    m_crossCursor = nullptr;
    m_window = nullptr;
    m_context = SdlEventContext{};
    m_hasShape = false;
    m_shape.SetEmpty();
    m_shapedXWindow = 0;
}

void SdlWindowBackend::SetBounds(const Rect& screen, bool show) {
    if (m_window == nullptr) {
        return;
    }
    // Each move and resize waits for the X server, so skip those that change nothing.
    int x = 0;
    int y = 0;
    SDL_GetWindowPosition(m_window, &x, &y);
    if (x != screen.left || y != screen.top) {
        SDL_SetWindowPosition(m_window, screen.left, screen.top);
    }
    int width = 0;
    int height = 0;
    SDL_GetWindowSize(m_window, &width, &height);
    const int newWidth = std::max(screen.Width(), 1);
    const int newHeight = std::max(screen.Height(), 1);
    if (width != newWidth || height != newHeight) {
        SDL_SetWindowSize(m_window, newWidth, newHeight);
        SDL_GetWindowSurface(m_window);
    }
    if (show && (SDL_GetWindowFlags(m_window) & SDL_WINDOW_SHOWN) == 0) {
        SDL_ShowWindow(m_window);
    }
    TrackX11Window();
}

Rect SdlWindowBackend::GetBounds() const {
    if (m_window == nullptr) {
        return Rect{};
    }
    SDL_Rect r{};
    SDL_GetWindowPosition(m_window, &r.x, &r.y);
    SDL_GetWindowSize(m_window, &r.w, &r.h);
    return ToRect(r);
}

SDL_Rect SdlWindowBackend::DisplayBounds(bool usable) const {
    int index = m_window != nullptr ? SDL_GetWindowDisplayIndex(m_window) : 0;
    if (index < 0) {
        index = 0;
    }
    SDL_Rect r{};
    int rc = usable ? SDL_GetDisplayUsableBounds(index, &r) : SDL_GetDisplayBounds(index, &r);
    return rc == 0 ? r : SDL_Rect{};
}

Rect SdlWindowBackend::GetDesktopRect() const {
    return ToRect(DisplayBounds(false));
}

Rect SdlWindowBackend::GetWorkArea() const {
    return ToRect(DisplayBounds(true));
}

void SdlWindowBackend::SetShape(const CRgn& outline) {
    m_shape = outline;
    m_hasShape = true;
    ApplyShape();
}

void SdlWindowBackend::TrackX11Window() {
    if (m_window == nullptr) {
        return;
    }
    Display* display = nullptr;
    ::Window xwindow = 0;
    if (!X11Handles(m_window, display, xwindow)) {
        return;
    }
    m_context.x11Window = xwindow;
    int width = 0;
    int height = 0;
    SDL_GetWindowSize(m_window, &width, &height);
    if (m_hasShape &&
        (xwindow != m_shapedXWindow || width != m_shapedWidth || height != m_shapedHeight)) {
        ApplyShape();
    }
}

void SdlWindowBackend::ApplyShape() {
    Display* display = nullptr;
    ::Window xwindow = 0;
    if (!X11Handles(m_window, display, xwindow)) {
        return;
    }
    int eventBase = 0;
    int errorBase = 0;
    if (!XShapeQueryExtension(display, &eventBase, &errorBase)) {
        return;
    }
    std::vector<XRectangle> rects;
    rects.reserve(m_shape.Rects().size());
    for (const Rect& r : m_shape.Rects()) {
        rects.push_back(XRectangle{ClampShort(r.left), ClampShort(r.top), ClampExtent(r.Width()),
                                   ClampExtent(r.Height())});
    }
    // An empty outline leaves nothing of the window, as an empty region does.
    XShapeCombineRectangles(display, xwindow, ShapeBounding, 0, 0, rects.data(),
                            static_cast<int>(rects.size()), ShapeSet, Unsorted);
    XFlush(display);
    m_shapedXWindow = xwindow;
    SDL_GetWindowSize(m_window, &m_shapedWidth, &m_shapedHeight);
}

unsigned long SdlWindowBackend::X11Window() const {
    Display* display = nullptr;
    ::Window xwindow = 0;
    return X11Handles(m_window, display, xwindow) ? xwindow : 0;
}

void SdlWindowBackend::SetTitle(const std::string& utf8) {
    if (m_window != nullptr) {
        SDL_SetWindowTitle(m_window, utf8.c_str());
    }
}

void SdlWindowBackend::SetIcon(const CBitmap& icon) {
    if (m_window == nullptr) {
        return;
    }
    SDL_Surface* surface = WrapBitmap(icon);
    if (surface != nullptr) {
        SDL_SetWindowIcon(m_window, surface);
        SDL_FreeSurface(surface);
    }
}

void SdlWindowBackend::SetCapture(bool capture) {
    if (m_window == nullptr) {
        return;
    }
    m_captureWanted = capture;
    m_context.captured = capture;
    if (SDL_CaptureMouse(capture ? SDL_TRUE : SDL_FALSE) != 0 && capture &&
        (SDL_GetMouseState(nullptr, nullptr) & SDL_BUTTON_LMASK) != 0) {
        // SDL captures only for the window with keyboard focus; the capture follows once the
        // focus arrives (Accept). A click activates the window, as it would anyway under most
        // window managers; a mere hover must not take the focus from another program.
        SDL_SetWindowInputFocus(m_window);
    }
}

void SdlWindowBackend::SetCursor(CursorKind kind) {
    if (kind == CursorKind::kCross) {
        if (m_crossCursor == nullptr) {
            m_crossCursor = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_CROSSHAIR);
        }
        if (m_crossCursor != nullptr) {
            SDL_SetCursor(m_crossCursor);
        }
    } else {
        SDL_SetCursor(SDL_GetDefaultCursor());
    }
}

Point SdlWindowBackend::GetCursorPos() const {
    // Asked of the X server, so it does not depend on the window's position, which SDL learns
    // only as the server's configure events are pumped: adding that to an event's client
    // point mixes two moments whenever the window is moving. Not SDL_GetGlobalMouseState: on
    // X11 it keeps answering the first position unless XInput2 raw motion reaches SDL, and
    // pointer moves made through XTest do not.
    Display* display = nullptr;
    ::Window xwindow = 0;
    if (X11Handles(m_window, display, xwindow)) {
        ::Window root = 0;
        ::Window child = 0;
        int rootX = 0;
        int rootY = 0;
        int windowX = 0;
        int windowY = 0;
        unsigned int mask = 0;
        if (XQueryPointer(display, xwindow, &root, &child, &rootX, &rootY, &windowX, &windowY,
                          &mask)) {
            return Point{rootX, rootY};
        }
    }
    Point p;
    SDL_GetGlobalMouseState(&p.x, &p.y);
    return p;
}

void SdlWindowBackend::SetTimer(UINT id, UINT periodMs) {
    if (m_window == nullptr) {
        return;
    }
    KillTimer(id);
    TimerRegistry& timers = Timers();
    uint64_t ticket = 0;
    {
        std::lock_guard lock(timers.mutex);
        ticket = timers.nextTicket++;
        timers.entries.emplace(ticket,
                               TimerEntry{m_context.windowId, id, m_context.timerType, false});
    }
    SDL_TimerID sdlId =
        SDL_AddTimer(std::max(periodMs, kMinTimerPeriodMs), OnTimerTick, NumberAsPointer(ticket));
    if (sdlId == 0) {
        std::lock_guard lock(timers.mutex);
        timers.entries.erase(ticket);
        return;
    }
    m_timers[id] = TimerHandle{ticket, sdlId};
}

void SdlWindowBackend::KillTimer(UINT id) {
    auto it = m_timers.find(id);
    if (it == m_timers.end()) {
        return;
    }
    if (SDL_WasInit(SDL_INIT_TIMER) != 0) {
        SDL_RemoveTimer(it->second.sdlId);
    }
    {
        TimerRegistry& timers = Timers();
        std::lock_guard lock(timers.mutex);
        timers.entries.erase(it->second.ticket);
    }
    m_timers.erase(it);
}

void SdlWindowBackend::Raise() {
    if (m_window == nullptr) {
        return;
    }
    const Uint32 flags = SDL_GetWindowFlags(m_window);
    if ((flags & SDL_WINDOW_SHOWN) != 0 && (flags & SDL_WINDOW_MINIMIZED) == 0) {
        SDL_RaiseWindow(m_window);
    }
}

void SdlWindowBackend::Present(const CBitmap& backBuffer, const CRgn& dirty) {
    if (m_window == nullptr || dirty.IsEmpty()) {
        return;
    }
    SDL_Surface* target = SDL_GetWindowSurface(m_window);
    if (target == nullptr) {
        return;
    }
    TrackX11Window();
    SDL_Surface* source = WrapBitmap(backBuffer);
    if (source == nullptr) {
        return;
    }
    SDL_SetSurfaceBlendMode(source, SDL_BLENDMODE_NONE);
    const Rect limit{0, 0, std::min(source->w, target->w), std::min(source->h, target->h)};
    std::vector<SDL_Rect> updated;
    updated.reserve(dirty.Rects().size());
    for (const Rect& r : dirty.Rects()) {
        const Rect clipped = r.Intersect(limit);
        if (clipped.IsEmpty()) {
            continue;
        }
        SDL_Rect area{clipped.left, clipped.top, clipped.Width(), clipped.Height()};
        SDL_Rect destination = area;
        // The blit converts to the window surface's format, whatever the visual is.
        if (SDL_BlitSurface(source, &area, target, &destination) == 0) {
            updated.push_back(area);
        }
    }
    SDL_FreeSurface(source);
    if (!updated.empty()) {
        SDL_UpdateWindowSurfaceRects(m_window, updated.data(), static_cast<int>(updated.size()));
    }
}

bool SdlWindowBackend::Post(const MSG& msg) {
    const uint32_t windowId = m_windowId.load(std::memory_order_acquire);
    if (windowId == 0) {
        return false;
    }
    SDL_Event event = MakePostedEvent(msg, windowId, m_postedType.load(std::memory_order_relaxed));
    return PushEventGuarded(event);
}

bool SdlWindowBackend::Accept(const SDL_Event& event, MSG& out) {
    if (m_window == nullptr) {
        return false;
    }
    if (event.type == SDL_WINDOWEVENT && event.window.windowID == m_context.windowId) {
        switch (event.window.event) {
            case SDL_WINDOWEVENT_FOCUS_GAINED:
                if (m_captureWanted) {
                    SDL_CaptureMouse(SDL_TRUE);
                }
                break;
            case SDL_WINDOWEVENT_SIZE_CHANGED:
                SDL_GetWindowSurface(m_window);
                TrackX11Window();
                break;
            default:
                break;
        }
    }
    if (event.type == SDL_MOUSEMOTION && event.motion.windowID == m_context.windowId) {
        if (m_echoDue) {
            m_echoDue = false;
            if (event.motion.x == m_echoX && event.motion.y == m_echoY) {
                return false;
            }
        }
        // Leaving the window without the capture, SDL reports one last move clamped to the
        // edge, followed by the leave. It is not a position the pointer had: drop it.
        SDL_Event next;
        if (SDL_PeepEvents(&next, 1, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1 &&
            next.type == SDL_WINDOWEVENT && next.window.event == SDL_WINDOWEVENT_LEAVE &&
            next.window.windowID == m_context.windowId) {
            return false;
        }
    }
    if (event.type == m_context.timerType && event.user.windowID == m_context.windowId &&
        !TakeTimerTick(event.user)) {
        return false;
    }
    if (!TranslateSdlEvent(event, m_context, out)) {
        return false;
    }
    if (event.type == SDL_MOUSEBUTTONUP && event.button.windowID == 0) {
        // SDL gives a release outside every window the last point it saw inside ours; the
        // rules need where it really happened. Outside a drag the window stands still, so its
        // position is current.
        Point pointer = GetCursorPos();
        int left = 0;
        int top = 0;
        SDL_GetWindowPosition(m_window, &left, &top);
        out.lParam = MAKELPARAM(pointer.x - left, pointer.y - top);
    }
    if (event.type == SDL_SYSWMEVENT) {
        m_echoDue = true;
        m_echoX = GET_X_LPARAM(out.lParam);
        m_echoY = GET_Y_LPARAM(out.lParam);
    }
    return true;
}

void SdlWindowBackend::WaitMessage(MSG& out) {
    for (;;) {
        SDL_Event event;
        if (SDL_WaitEvent(&event) == 0) {
            // The event loop is gone with the display; ending is all that is left to do.
            out = MSG{WM_CLOSE, 0, 0};
            return;
        }
        if (Accept(event, out)) {
            return;
        }
    }
}

bool SdlWindowBackend::PeekMessage(MSG& out) {
    // Not SDL_PollEvent: it stops at the marker of its last pump, before events that other
    // threads pushed since, which are due all the same.
    SDL_PumpEvents();
    SDL_Event event;
    while (SDL_PeepEvents(&event, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1) {
        if (Accept(event, out)) {
            return true;
        }
    }
    return false;
}

}  // namespace platform::sdl
