#include "platform/framework/Wnd.h"

#include <atomic>
#include <cassert>
#include <mutex>
#include <utility>

#include "platform/Platform.h"
#include "platform/framework/CommandLine.h"

// One record per window. A top-level record owns its backend, back buffer and children.
struct WindowRecord {
    CWnd* object = nullptr;
    WindowRecord* parent = nullptr;
    int id = 0;
    Rect rect;  // children: in the parent's client area; top-level: on the screen
    bool visible = false;
    bool ownerDraw = false;
    std::u16string text;

    // Top-level only.
    std::unique_ptr<IWindowBackend> backend;
    CBitmap backBuffer;
    std::vector<std::unique_ptr<WindowRecord>> children;
    std::vector<std::unique_ptr<CWnd>> defaultObjects;  // for children that nobody subclassed
    const CBitmap* bigIcon = nullptr;
    const CBitmap* smallIcon = nullptr;

    // Pending invalidation, guarded by the window lock.
    CRgn invalid;
    bool erase = false;
    bool paintPosted = false;
    bool childDirty = false;  // children only

    // Notices, guarded by the window lock. noticesWaiting is also read without it.
    std::vector<MSG> notices;
    bool noticePosted = false;
    std::atomic<bool> noticesWaiting{false};
    std::vector<MSG> delivering;  // user-interface thread only

    // The region of the WM_PAINT being handled (user-interface thread only).
    CRgn painting;
    bool paintingErase = false;

    WindowRecord* Top() { return parent != nullptr ? parent : this; }
    Rect ClientRect() const { return Rect{0, 0, rect.Width(), rect.Height()}; }
    Point ScreenOrigin() const {
        if (parent == nullptr) {
            return {rect.left, rect.top};
        }
        return {parent->rect.left + rect.left, parent->rect.top + rect.top};
    }
};

namespace {

// Guards every CWnd::m_hWnd against the threads that invalidate and post, and the pending
// invalidation of each record. Held only for short bookkeeping, never around a handler.
std::mutex& WindowLock() {
    static std::mutex lock;
    return lock;
}

CWnd* g_capture = nullptr;
WindowRecord* g_cursorOwner = nullptr;
CursorKind g_cursor = CursorKind::kArrow;

// Caller holds the window lock.
void SchedulePaintLocked(WindowRecord* top) {
    if (top->paintPosted || !top->backend || !top->backend->HasScreen()) {
        return;
    }
    top->paintPosted = true;
    if (!top->backend->Post(MSG{WM_FW_PAINTDUE, 0, 0})) {
        top->paintPosted = false;
    }
}

// Caller holds the window lock.
void InvalidateAllLocked(WindowRecord* top) {
    top->invalid.UnionRect(top->ClientRect());
    top->erase = true;
    for (auto& child : top->children) {
        child->childDirty = true;
    }
    SchedulePaintLocked(top);
}

}  // namespace

// ---- CWnd ----------------------------------------------------------------------------------

CWnd::~CWnd() {
    if (g_capture == this) {
        g_capture = nullptr;
    }
    std::lock_guard<std::mutex> guard(WindowLock());
    if (m_hWnd != nullptr && m_hWnd->object == this) {
        m_hWnd->object = nullptr;
    }
    m_hWnd = nullptr;
}

bool CWnd::IsWindow() const {
    std::lock_guard<std::mutex> guard(WindowLock());
    return m_hWnd != nullptr;
}

void CWnd::Invalidate(bool erase) {
    InvalidateRect(nullptr, erase);
}

void CWnd::InvalidateRect(const Rect* rect, bool erase) {
    std::lock_guard<std::mutex> guard(WindowLock());
    if (m_hWnd == nullptr) {
        return;
    }
    WindowRecord* top = m_hWnd->Top();
    if (m_hWnd != top) {
        // Controls are always drawn whole.
        m_hWnd->childDirty = true;
    } else {
        Rect area = rect != nullptr ? rect->Intersect(top->ClientRect()) : top->ClientRect();
        if (area.IsEmpty()) {
            return;
        }
        top->invalid.UnionRect(area);
        top->erase = top->erase || erase;
    }
    SchedulePaintLocked(top);
}

bool CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    std::lock_guard<std::mutex> guard(WindowLock());
    if (m_hWnd == nullptr || !m_hWnd->Top()->backend) {
        return false;
    }
    return m_hWnd->Top()->backend->Post(MSG{message, wParam, lParam});
}

bool CWnd::PostNotice(UINT message, WPARAM wParam, LPARAM lParam) {
    std::lock_guard<std::mutex> guard(WindowLock());
    if (m_hWnd == nullptr || !m_hWnd->Top()->backend) {
        return false;
    }
    WindowRecord* top = m_hWnd->Top();
    top->notices.push_back(MSG{message, wParam, lParam});
    top->noticesWaiting.store(true, std::memory_order_release);
    // When the queue is full this wake-up fails; the loop then finds the notices after the
    // next message it handles (a full queue has plenty).
    if (!top->noticePosted) {
        top->noticePosted = top->backend->Post(MSG{WM_FW_NOTICES, 0, 0});
    }
    return true;
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return WindowProc(message, wParam, lParam);
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    if (OnWndMsg(message, wParam, lParam, result)) {
        return result;
    }
    return DefWindowProc(message, wParam, lParam);
}

bool CWnd::OnWndMsg(UINT, WPARAM, LPARAM, LRESULT&) {
    return false;
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_DRAWITEM: {
            // Reflect the owner-draw request to the control that asked for it.
            auto* item = reinterpret_cast<DRAWITEMSTRUCT*>(lParam);
            if (item != nullptr && item->hwndItem != nullptr) {
                item->hwndItem->DrawItem(item);
                return 1;
            }
            return 0;
        }
        case WM_SETICON: {
            if (m_hWnd == nullptr) {
                return 0;
            }
            WindowRecord* top = m_hWnd->Top();
            const auto* icon = reinterpret_cast<const CBitmap*>(lParam);
            const CBitmap*& slot = wParam == ICON_BIG ? top->bigIcon : top->smallIcon;
            const CBitmap* previous = slot;
            slot = icon;
            // The window system shows one icon; the big one wins.
            const CBitmap* shown = top->bigIcon != nullptr ? top->bigIcon : top->smallIcon;
            if (shown != nullptr && !shown->IsNull() && top->backend) {
                top->backend->SetIcon(*shown);
            }
            return reinterpret_cast<LRESULT>(previous);
        }
        case WM_CLOSE:
            DestroyWindow();
            return 0;
        default:
            return 0;
    }
}

void CWnd::DrawItem(DRAWITEMSTRUCT*) {}

int CWnd::GetDlgCtrlID() const {
    return m_hWnd != nullptr ? m_hWnd->id : 0;
}

CWnd* CWnd::GetDlgItem(int id) const {
    if (m_hWnd == nullptr) {
        return nullptr;
    }
    for (const auto& child : m_hWnd->children) {
        if (child->id == id) {
            return child->object;
        }
    }
    return nullptr;
}

void CWnd::GetClientRect(Rect* rect) const {
    *rect = m_hWnd != nullptr ? m_hWnd->ClientRect() : Rect{};
}

void CWnd::GetWindowRect(Rect* rect) const {
    if (m_hWnd == nullptr) {
        *rect = Rect{};
        return;
    }
    Point origin = m_hWnd->ScreenOrigin();
    *rect =
        Rect{origin.x, origin.y, origin.x + m_hWnd->rect.Width(), origin.y + m_hWnd->rect.Height()};
}

void CWnd::ScreenToClient(Rect* rect) const {
    if (m_hWnd == nullptr) {
        return;
    }
    Point origin = m_hWnd->ScreenOrigin();
    rect->Offset(-origin.x, -origin.y);
}

void CWnd::ScreenToClient(Point* point) const {
    if (m_hWnd == nullptr) {
        return;
    }
    Point origin = m_hWnd->ScreenOrigin();
    point->x -= origin.x;
    point->y -= origin.y;
}

void CWnd::ClientToScreen(Point* point) const {
    if (m_hWnd == nullptr) {
        return;
    }
    Point origin = m_hWnd->ScreenOrigin();
    point->x += origin.x;
    point->y += origin.y;
}

void CWnd::MoveWindow(int x, int y, int width, int height, bool repaint) {
    if (m_hWnd == nullptr) {
        return;
    }
    if (m_hWnd->parent == nullptr) {
        SetWindowPos(x, y, width, height, SWP_NOZORDER | (repaint ? 0 : SWP_NOREDRAW));
        return;
    }
    WindowRecord* top = m_hWnd->parent;
    Rect old = m_hWnd->rect;
    m_hWnd->rect = Rect{x, y, x + width, y + height};
    if (repaint) {
        std::lock_guard<std::mutex> guard(WindowLock());
        top->invalid.UnionRect(old.Intersect(top->ClientRect()));
        top->erase = true;
        m_hWnd->childDirty = true;
        SchedulePaintLocked(top);
    }
}

bool CWnd::SetWindowPos(int x, int y, int width, int height, UINT flags) {
    if (m_hWnd == nullptr) {
        return false;
    }
    if (m_hWnd->parent != nullptr) {
        Rect r = m_hWnd->rect;
        int nx = (flags & SWP_NOMOVE) != 0 ? r.left : x;
        int ny = (flags & SWP_NOMOVE) != 0 ? r.top : y;
        int nw = (flags & SWP_NOSIZE) != 0 ? r.Width() : width;
        int nh = (flags & SWP_NOSIZE) != 0 ? r.Height() : height;
        MoveWindow(nx, ny, nw, nh, (flags & SWP_NOREDRAW) == 0);
        return true;
    }
    WindowRecord* top = m_hWnd;
    Rect r = top->rect;
    Rect next = r;
    if ((flags & SWP_NOMOVE) == 0) {
        next = Rect{x, y, x + r.Width(), y + r.Height()};
    }
    if ((flags & SWP_NOSIZE) == 0) {
        next.right = next.left + std::max(width, 0);
        next.bottom = next.top + std::max(height, 0);
    }
    bool resized = next.Width() != r.Width() || next.Height() != r.Height();
    bool show = (flags & SWP_SHOWWINDOW) != 0 && !top->visible;
    {
        // Invalidations from other threads clip to the client size read from this rectangle.
        std::lock_guard<std::mutex> guard(WindowLock());
        top->rect = next;
    }
    if (resized && top->backend->HasScreen()) {
        top->backBuffer.CreateCompatibleBitmap(std::max(next.Width(), 1),
                                               std::max(next.Height(), 1));
    }
    top->visible = top->visible || (flags & SWP_SHOWWINDOW) != 0;
    top->backend->SetBounds(next, (flags & SWP_SHOWWINDOW) != 0);
    if (resized || show) {
        std::lock_guard<std::mutex> guard(WindowLock());
        InvalidateAllLocked(top);
    }
    return true;
}

bool CWnd::IsWindowVisible() const {
    if (m_hWnd == nullptr) {
        return false;
    }
    return m_hWnd->visible && (m_hWnd->parent == nullptr || m_hWnd->parent->visible);
}

void CWnd::SetWindowText(const std::u16string& text) {
    if (m_hWnd == nullptr) {
        return;
    }
    m_hWnd->text = text;
    if (m_hWnd->parent == nullptr) {
        m_hWnd->backend->SetTitle(Utf16ToUtf8(text));
    }
}

std::u16string CWnd::GetWindowText() const {
    return m_hWnd != nullptr ? m_hWnd->text : u"";
}

// By value: the window takes the region over, as the framework's callers expect.
int CWnd::SetWindowRgn(CRgn region, bool redraw) {  // NOLINT(performance-unnecessary-value-param)
    if (m_hWnd == nullptr || m_hWnd->parent != nullptr) {
        return 0;
    }
    m_hWnd->backend->SetShape(region);
    if (redraw) {
        Invalidate(true);
    }
    return 1;
}

void CWnd::CenterWindow() {
    if (m_hWnd == nullptr || m_hWnd->parent != nullptr) {
        return;
    }
    IWindowBackend& backend = *m_hWnd->backend;
    Rect desktop = backend.GetDesktopRect();
    Rect work = backend.GetWorkArea();
    int w = m_hWnd->rect.Width();
    int h = m_hWnd->rect.Height();
    int x = desktop.left + (desktop.Width() - w) / 2;
    int y = desktop.top + (desktop.Height() - h) / 2;
    // Pushed back inside the work area; the left and top edges are applied last so they win.
    if (x + w > work.right) {
        x = work.right - w;
    }
    if (y + h > work.bottom) {
        y = work.bottom - h;
    }
    x = std::max<int>(x, work.left);
    y = std::max<int>(y, work.top);
    SetWindowPos(x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

CWnd* CWnd::SetCapture() {
    CWnd* previous = g_capture;
    g_capture = this;
    if (m_hWnd != nullptr) {
        m_hWnd->Top()->backend->SetCapture(true);
    }
    return previous;
}

bool CWnd::ReleaseCapture() {
    CWnd* holder = g_capture;
    g_capture = nullptr;
    if (holder != nullptr && holder->m_hWnd != nullptr) {
        holder->m_hWnd->Top()->backend->SetCapture(false);
    }
    return true;
}

CWnd* CWnd::GetCapture() {
    return g_capture;
}

void CWnd::SetCursor(CursorKind kind) {
    g_cursor = kind;
    if (g_cursorOwner != nullptr && g_cursorOwner->backend) {
        g_cursorOwner->backend->SetCursor(kind);
    }
}

bool CWnd::GetCursorPos(Point* point) const {
    if (m_hWnd == nullptr) {
        return false;
    }
    *point = m_hWnd->Top()->backend->GetCursorPos();
    return true;
}

UINT CWnd::SetTimer(UINT id, UINT periodMs) {
    if (m_hWnd == nullptr) {
        return 0;
    }
    m_hWnd->Top()->backend->SetTimer(id, periodMs);
    return id;
}

bool CWnd::KillTimer(UINT id) {
    if (m_hWnd == nullptr) {
        return false;
    }
    m_hWnd->Top()->backend->KillTimer(id);
    return true;
}

bool CWnd::DestroyWindow() {
    if (m_hWnd == nullptr) {
        return false;
    }
    if (m_hWnd->parent != nullptr) {
        return false;  // controls live as long as their dialog
    }
    WindowRecord* top = m_hWnd;
    SendMessage(WM_DESTROY);
    if (g_capture != nullptr) {
        ReleaseCapture();
    }
    {
        std::lock_guard<std::mutex> guard(WindowLock());
        for (auto& child : top->children) {
            if (child->object != nullptr) {
                child->object->m_hWnd = nullptr;
            }
            child->object = nullptr;
        }
        m_hWnd = nullptr;
    }
    if (g_cursorOwner == top) {
        g_cursorOwner = nullptr;
    }
    // The backend object stays with the record (nothing reaches it without m_hWnd) so that
    // what it was told can still be read; the window itself goes now.
    top->backend->Destroy();
    return true;
}

bool CWnd::SubclassDlgItem(int id, CWnd* parent) {
    if (parent == nullptr || parent->m_hWnd == nullptr) {
        return false;
    }
    for (auto& child : parent->m_hWnd->children) {
        if (child->id == id) {
            std::lock_guard<std::mutex> guard(WindowLock());
            child->object = this;
            m_hWnd = child.get();
            return true;
        }
    }
    return false;
}

void DDX_Control(CDataExchange* pDX, int id, CWnd& control) {
    if (!control.IsWindow()) {
        control.SubclassDlgItem(id, pDX->m_pDlgWnd);
    }
}

// ---- CPaintDC ------------------------------------------------------------------------------

CPaintDC::CPaintDC(CWnd* wnd) {
    WindowRecord* rec = wnd->m_hWnd;
    if (rec == nullptr) {
        CRgn none;
        SelectClipRgn(&none);
        return;
    }
    WindowRecord* top = rec->Top();
    SelectObject(&top->backBuffer);
    SelectClipRgn(&top->painting);
    m_paintRect = top->painting.Bounds();
    if (top->paintingErase) {
        top->paintingErase = false;
        wnd->SendMessage(WM_ERASEBKGND, reinterpret_cast<WPARAM>(static_cast<CDC*>(this)));
    }
}

CPaintDC::~CPaintDC() = default;

// ---- CDialog -------------------------------------------------------------------------------

CDialog::CDialog(const DialogTemplate* dialogTemplate, CWnd* parent)
    : m_template(dialogTemplate), m_parent(parent) {}

CDialog::~CDialog() {
    // A window still open here is dropped without messages: the derived part is gone already.
    std::unique_ptr<IWindowBackend> backend;
    {
        std::lock_guard<std::mutex> guard(WindowLock());
        if (m_record) {
            for (auto& child : m_record->children) {
                if (child->object != nullptr) {
                    child->object->m_hWnd = nullptr;
                }
                child->object = nullptr;
            }
            if (m_hWnd != nullptr) {
                backend = std::move(m_record->backend);
            }
        }
        m_hWnd = nullptr;
    }
    if (g_capture == this) {
        g_capture = nullptr;
    }
    if (m_record && g_cursorOwner == m_record.get()) {
        g_cursorOwner = nullptr;
    }
    if (backend) {
        backend->Destroy();
    }
}

bool CDialog::CreateIndirect() {
    assert(m_template != nullptr);
    if (m_hWnd != nullptr) {
        return false;
    }
    std::unique_ptr<IWindowBackend> backend = platform::CurrentPlatform().CreateWindowBackend();
    const int width = m_template->widthUnits * kPixelsPerDialogUnit;
    const int height = m_template->heightUnits * kPixelsPerDialogUnit;
    if (!backend || !backend->Create(width, height)) {
        return false;
    }
    auto rec = std::make_unique<WindowRecord>();
    rec->object = this;
    rec->rect = Rect{0, 0, width, height};
    if (backend->HasScreen()) {
        rec->backBuffer.CreateCompatibleBitmap(width, height);
    }
    rec->backend = std::move(backend);
    for (const DialogItem& item : m_template->items) {
        auto child = std::make_unique<WindowRecord>();
        child->parent = rec.get();
        child->id = item.id;
        const Rect& u = item.unitsRect;
        child->rect = Rect{u.left * kPixelsPerDialogUnit, u.top * kPixelsPerDialogUnit,
                           u.right * kPixelsPerDialogUnit, u.bottom * kPixelsPerDialogUnit};
        child->visible = item.visible;
        child->ownerDraw = item.ownerDraw;
        child->text = item.text != nullptr ? item.text : u"";
        auto object = std::make_unique<CStatic>();
        object->m_hWnd = child.get();
        child->object = object.get();
        rec->defaultObjects.push_back(std::move(object));
        rec->children.push_back(std::move(child));
    }
    {
        std::lock_guard<std::mutex> guard(WindowLock());
        m_record = std::move(rec);
        m_hWnd = m_record.get();
    }
    g_cursorOwner = m_record.get();
    SendMessage(WM_INITDIALOG);
    return true;
}

intptr_t CDialog::DoModal() {
    if (!CreateIndirect()) {
        return -1;
    }
    if (IsWindow() && !IsWindowVisible()) {
        SetWindowPos(0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_SHOWWINDOW);
    }
    while (PumpOneMessage()) {
    }
    return m_modalResult;
}

bool CDialog::PumpOneMessage() {
    if (m_hWnd == nullptr) {
        return false;
    }
    MSG msg;
    m_hWnd->backend->WaitMessage(msg);
    Dispatch(msg);
    if (m_hWnd != nullptr && m_hWnd->noticesWaiting.load(std::memory_order_acquire)) {
        DeliverNotices();
    }
    return m_hWnd != nullptr;
}

bool CDialog::PumpMessages() {
    MSG msg;
    while (m_hWnd != nullptr && m_hWnd->backend->PeekMessage(msg)) {
        Dispatch(msg);
    }
    if (m_hWnd != nullptr && m_hWnd->noticesWaiting.load(std::memory_order_acquire)) {
        DeliverNotices();
    }
    return m_hWnd != nullptr;
}

void CDialog::DeliverNotices() {
    WindowRecord* top = m_hWnd;
    {
        std::lock_guard<std::mutex> guard(WindowLock());
        top->delivering.swap(top->notices);
        top->noticePosted = false;
        top->noticesWaiting.store(false, std::memory_order_release);
    }
    for (const MSG& notice : top->delivering) {
        WindowProc(notice.message, notice.wParam, notice.lParam);
        if (m_hWnd != top) {
            return;
        }
    }
    top->delivering.clear();
}

void CDialog::EndDialog(int result) {
    m_modalResult = result;
    DestroyWindow();
}

bool CDialog::OnInitDialog() {
    UpdateData(false);
    return true;
}

bool CDialog::UpdateData(bool saveAndValidate) {
    CDataExchange dx;
    dx.m_pDlgWnd = this;
    dx.m_bSaveAndValidate = saveAndValidate;
    DoDataExchange(&dx);
    return true;
}

void CDialog::DoDataExchange(CDataExchange*) {}

const CBitmap* CDialog::BackBuffer() const {
    return m_record ? &m_record->backBuffer : nullptr;
}

IWindowBackend* CDialog::Backend() const {
    return m_hWnd != nullptr ? m_hWnd->backend.get() : nullptr;
}

bool CDialog::HasScreen() const {
    return m_hWnd == nullptr || m_hWnd->backend->HasScreen();
}

bool CDialog::OnWndMsg(UINT message, WPARAM, LPARAM, LRESULT& result) {
    if (message == WM_INITDIALOG) {
        result = OnInitDialog() ? 1 : 0;
        return true;
    }
    return false;
}

LRESULT CDialog::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_ERASEBKGND: {
            auto* dc = reinterpret_cast<CDC*>(wParam);
            if (dc != nullptr && m_hWnd != nullptr) {
                dc->FillSolidRect(m_hWnd->ClientRect(), RGB(0xF0, 0xF0, 0xF0));
            }
            return 1;
        }
        case WM_CLOSE:
            EndDialog(2);
            return 0;
        default:
            return CWnd::DefWindowProc(message, wParam, lParam);
    }
}

void CDialog::Dispatch(const MSG& msg) {
    switch (msg.message) {
        case WM_FW_PAINTDUE:
            PaintDue();
            return;
        case WM_FW_NOTICES:
            DeliverNotices();
            return;
        case WM_FW_EXPOSE: {
            std::lock_guard<std::mutex> guard(WindowLock());
            if (m_hWnd != nullptr) {
                InvalidateAllLocked(m_hWnd);
            }
            return;
        }
        case WM_FW_RAISE:
            if (m_hWnd != nullptr) {
                m_hWnd->backend->Raise();
            }
            return;
        case WM_MOUSEMOVE:
            // The window's own cursor comes back with the first move after a capture ended.
            if (g_capture == nullptr && g_cursor != CursorKind::kArrow) {
                SetCursor(CursorKind::kArrow);
            }
            WindowProc(msg.message, msg.wParam, msg.lParam);
            return;
        default:
            WindowProc(msg.message, msg.wParam, msg.lParam);
            return;
    }
}

void CDialog::PaintDue() {
    WindowRecord* top = m_hWnd;
    if (top == nullptr) {
        return;
    }
    std::vector<WindowRecord*> dirtyChildren;
    {
        std::lock_guard<std::mutex> guard(WindowLock());
        top->painting = std::move(top->invalid);
        top->invalid.SetEmpty();
        // What was invalidated before the window shrank lies partly outside it now.
        top->painting.IntersectRect(top->ClientRect());
        top->paintingErase = top->erase;
        top->erase = false;
        top->paintPosted = false;
        for (auto& child : top->children) {
            if (child->childDirty) {
                child->childDirty = false;
                dirtyChildren.push_back(child.get());
            }
        }
    }
    CRgn shown;
    if (!top->painting.IsEmpty()) {
        shown = top->painting;
        SendMessage(WM_PAINT);
        if (m_hWnd == nullptr) {
            return;
        }
        top->painting.SetEmpty();
        top->paintingErase = false;
    }
    for (WindowRecord* child : dirtyChildren) {
        if (child->visible && child->ownerDraw && child->object != nullptr) {
            DrawChild(*child);
            shown.UnionRect(child->rect.Intersect(top->ClientRect()));
        }
    }
    if (!shown.IsEmpty() && top->visible) {
        top->backend->Present(top->backBuffer, shown);
    }
}

void CDialog::DrawChild(WindowRecord& child) {
    WindowRecord* top = child.parent;
    CDC dc(&top->backBuffer);
    CRgn clip;
    clip.CreateRectRgn(child.rect.left, child.rect.top, child.rect.right, child.rect.bottom);
    dc.SelectClipRgn(&clip);
    dc.SetViewportOrg(child.rect.left, child.rect.top);
    DRAWITEMSTRUCT item;
    item.CtlType = ODT_STATIC;
    item.CtlID = static_cast<UINT>(child.id);
    item.itemAction = ODA_DRAWENTIRE;
    item.hwndItem = child.object;
    item.hDC = &dc;
    item.rcItem = Rect{0, 0, child.rect.Width(), child.rect.Height()};
    SendMessage(WM_DRAWITEM, static_cast<WPARAM>(child.id), reinterpret_cast<LPARAM>(&item));
}
