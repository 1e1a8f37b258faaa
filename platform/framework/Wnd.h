#pragma once
// A small dialog framework: window objects with per-class message tables, child controls from a
// template, invalidation and painting into a software back buffer, timers, capture and cursor.
//
// Every window call runs on the user-interface thread, except those marked "any thread":
// IsWindow, Invalidate, InvalidateRect, PostMessage and PostNotice. They never block on the
// event loop.
// A burst of invalidations leads to one paint of the latest content.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/framework/Gdi.h"
#include "platform/framework/Messages.h"
#include "platform/framework/Types.h"

enum class CursorKind { kArrow, kCross };

struct MSG {
    UINT message = WM_NULL;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
};

// The window system as one top-level window sees it. Implemented over SDL2 for the program and
// in memory for tests (platform/null). Calls run on the user-interface thread except Post.
class IWindowBackend {
  public:
    virtual ~IWindowBackend() = default;

    // Makes the window, hidden and borderless, with a client area of width x height.
    virtual bool Create(int width, int height) = 0;
    virtual void Destroy() = 0;
    // Screen position and size of the client area (which is the whole window).
    virtual void SetBounds(const Rect& screen, bool show) = 0;
    virtual Rect GetBounds() const = 0;
    virtual Rect GetDesktopRect() const = 0;
    // Usable area of the monitor that holds most of the window.
    virtual Rect GetWorkArea() const = 0;
    // The window's outline, in client coordinates.
    virtual void SetShape(const CRgn& outline) = 0;
    virtual void SetTitle(const std::string& utf8) = 0;
    virtual void SetIcon(const CBitmap& icon) = 0;
    virtual void SetCapture(bool capture) = 0;
    virtual void SetCursor(CursorKind kind) = 0;
    // The pointer's position on the screen at the time of the call, read from the window
    // system rather than from the window's own idea of where it is.
    virtual Point GetCursorPos() const = 0;
    virtual void SetTimer(UINT id, UINT periodMs) = 0;
    virtual void KillTimer(UINT id) = 0;
    virtual void Raise() = 0;
    // Shows the parts of the back buffer inside dirty.
    virtual void Present(const CBitmap& backBuffer, const CRgn& dirty) = 0;
    // Any thread; never blocks. False when the message could not be queued.
    virtual bool Post(const MSG& msg) = 0;
    // Blocks until a message is due: posted messages, input, timers, and the window system's
    // exposure (WM_FW_EXPOSE) and close (WM_CLOSE) requests.
    virtual void WaitMessage(MSG& out) = 0;
    // As WaitMessage, but false at once when nothing is due.
    virtual bool PeekMessage(MSG& out) = 0;
    // False when nothing the window draws can ever be seen (a run without a display): the
    // framework then keeps no back buffer for it and never paints it. Fixed for the backend's
    // life.
    virtual bool HasScreen() const { return true; }
};

class CWnd;
class CDC;

inline constexpr UINT ODT_STATIC = 5;
inline constexpr UINT ODA_DRAWENTIRE = 1;

struct DRAWITEMSTRUCT {
    UINT CtlType = ODT_STATIC;
    UINT CtlID = 0;
    UINT itemAction = ODA_DRAWENTIRE;
    UINT itemState = 0;
    CWnd* hwndItem = nullptr;
    CDC* hDC = nullptr;
    Rect rcItem;  // the control's client rectangle
};

// SetWindowPos flags.
inline constexpr UINT SWP_NOSIZE = 0x0001;
inline constexpr UINT SWP_NOMOVE = 0x0002;
inline constexpr UINT SWP_NOZORDER = 0x0004;
inline constexpr UINT SWP_NOREDRAW = 0x0008;
inline constexpr UINT SWP_NOACTIVATE = 0x0010;
inline constexpr UINT SWP_SHOWWINDOW = 0x0040;

// A dialog template: sizes in dialog units, two pixels per unit in both directions.
inline constexpr int kPixelsPerDialogUnit = 2;
struct DialogItem {
    int id;
    Rect unitsRect;  // left, top, right, bottom in dialog units
    bool visible;
    bool ownerDraw;
    const char16_t* text;
};
struct DialogTemplate {
    int widthUnits;
    int heightUnits;
    std::vector<DialogItem> items;
};

// A message table entry; handlers unpack their own parameters.
template <class T>
struct MessageEntry {
    UINT message;
    LRESULT (T::*handler)(WPARAM, LPARAM);
};

// Runs the first entry of table for message; true when there was one.
template <class T, std::size_t N>
bool DispatchMessageTable(T* self, const MessageEntry<T> (&table)[N], UINT message, WPARAM wParam,
                          LPARAM lParam, LRESULT& result) {
    for (const MessageEntry<T>& e : table) {
        if (e.message == message) {
            result = (self->*e.handler)(wParam, lParam);
            return true;
        }
    }
    return false;
}

struct WindowRecord;
class CDataExchange;

class CWnd {
  public:
    CWnd() = default;
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;
    virtual ~CWnd();

    // Any thread.
    bool IsWindow() const;
    void Invalidate(bool erase = true);
    // rect in client coordinates; null for the whole client area.
    void InvalidateRect(const Rect* rect, bool erase = true);
    bool PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    // For messages that must never be lost (a device giving a buffer back): they wait in the
    // top-level window's own list, which a full event queue cannot overflow, and reach its
    // window procedure in order. False only when the window is gone.
    bool PostNotice(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);

    // User-interface thread.
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    int GetDlgCtrlID() const;
    CWnd* GetDlgItem(int id) const;
    void GetClientRect(Rect* rect) const;
    void GetWindowRect(Rect* rect) const;  // screen coordinates
    void ScreenToClient(Rect* rect) const;
    void ScreenToClient(Point* point) const;
    void ClientToScreen(Point* point) const;
    // Children: position in the parent's client area. Top-level: screen position.
    void MoveWindow(int x, int y, int width, int height, bool repaint = true);
    bool SetWindowPos(int x, int y, int width, int height, UINT flags);
    bool IsWindowVisible() const;
    void SetWindowText(const std::u16string& text);
    std::u16string GetWindowText() const;
    // The window takes the region over. Returns nonzero on success.
    int SetWindowRgn(CRgn region, bool redraw);
    // Centres on the desktop and keeps the window inside the work area, left and top first.
    void CenterWindow();
    CWnd* SetCapture();
    static bool ReleaseCapture();
    static CWnd* GetCapture();
    static void SetCursor(CursorKind kind);
    // The pointer's position on the screen now, as the window's backend reads it. False when
    // there is no window.
    bool GetCursorPos(Point* point) const;
    UINT SetTimer(UINT id, UINT periodMs);
    bool KillTimer(UINT id);
    bool DestroyWindow();
    // Binds this object to the child window id of parent (subclassing).
    bool SubclassDlgItem(int id, CWnd* parent);

  protected:
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // The class's message table; true when handled. A derived table ends by calling its base's.
    virtual bool OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // Owner-draw hook of controls; reached through WM_DRAWITEM reflection.
    virtual void DrawItem(DRAWITEMSTRUCT* item);

  private:
    friend class CDialog;
    friend class CPaintDC;
    friend struct WindowRecord;
    WindowRecord* m_hWnd = nullptr;  // guarded by the framework's window lock
};

class CStatic : public CWnd {};

class CDataExchange {
  public:
    CWnd* m_pDlgWnd = nullptr;
    bool m_bSaveAndValidate = false;
};
void DDX_Control(CDataExchange* pDX, int id, CWnd& control);

// The paint context of WM_PAINT: draws into the back buffer, clipped to the region being
// painted. Sends WM_ERASEBKGND first when an invalidation asked for erasing.
class CPaintDC : public CDC {
  public:
    explicit CPaintDC(CWnd* wnd);
    ~CPaintDC();
    const Rect& PaintRect() const { return m_paintRect; }  // bounds of the painted region

  private:
    Rect m_paintRect;
};

class CDialog : public CWnd {
  public:
    CDialog(const DialogTemplate* dialogTemplate, CWnd* parent);
    ~CDialog() override;

    // Creates the window, runs the message loop until the window is destroyed.
    // Returns the EndDialog result, or -1 when the window could not be made.
    virtual intptr_t DoModal();
    // Creates the window from the template and runs WM_INITDIALOG, without a loop.
    bool CreateIndirect();
    // Dispatches every message already due without waiting; false once the window is gone.
    bool PumpMessages();
    // Waits for and dispatches one message; false once the window is gone.
    bool PumpOneMessage();
    void EndDialog(int result);

    virtual bool OnInitDialog();  // runs the data exchange; true
    bool UpdateData(bool saveAndValidate);

    // The back buffer of the window (client size, 32 bits), for tests and export. Without a
    // screen it stays empty.
    const CBitmap* BackBuffer() const;
    IWindowBackend* Backend() const;
    // Whether the window's backend shows what is drawn (IWindowBackend::HasScreen); true
    // while there is no window.
    bool HasScreen() const;
    CWnd* ParentWindow() const { return m_parent; }

  protected:
    virtual void DoDataExchange(CDataExchange* pDX);
    bool OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;
    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

  private:
    friend class CWnd;
    void Dispatch(const MSG& msg);
    void DeliverNotices();
    void PaintDue();
    void DrawChild(WindowRecord& child);

    const DialogTemplate* m_template;
    CWnd* m_parent;
    intptr_t m_modalResult = 0;
    std::unique_ptr<WindowRecord> m_record;  // outlives DestroyWindow until the next create
};
