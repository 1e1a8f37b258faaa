#include "platform/null/NullPlatform.h"

#include <cstdio>

namespace platform {

// The comparison protects a newer backend: if A is made, then B, destroying A leaves the pointer
// on B. The owner must outlive its backends.
NullBackend::~NullBackend() {
    if (m_owner != nullptr && m_owner->m_last == this) {
        m_owner->m_last = nullptr;
    }
}

bool NullBackend::Create(int width, int height) {
    bounds = Rect{0, 0, width, height};
    return true;
}

// Showing is sticky: a later call with show false moves the window but leaves it shown.
void NullBackend::SetBounds(const Rect& screen, bool show) {
    bounds = screen;
    shown = shown || show;
}

void NullBackend::Present(const CBitmap&, const CRgn& dirty) {
    ++presents;
    lastPresented = dirty;
}

bool NullBackend::Post(const MSG& msg) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // A capacity of 2 accepts two pending messages and refuses the third until one is taken.
        if (m_queue.size() >= queueCapacity.load()) {
            return false;
        }
        m_queue.push_back(msg);
    }
    m_ready.notify_one();
    return true;
}

void NullBackend::WaitMessage(MSG& out) {
    std::unique_lock<std::mutex> guard(m_lock);
    m_ready.wait(guard, [this] { return !m_queue.empty(); });
    out = m_queue.front();
    m_queue.pop_front();
}

bool NullBackend::PeekMessage(MSG& out) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_queue.empty()) {
        return false;
    }
    out = m_queue.front();
    m_queue.pop_front();
    return true;
}

std::size_t NullBackend::Pending() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_queue.size();
}

bool NullPlatform::Start(std::string& error) {
    if (failStart) {
        error = "no display in this test";
        return false;
    }
    return true;
}

std::unique_ptr<IWindowBackend> NullPlatform::CreateWindowBackend() {
    if (failCreate) {
        return nullptr;
    }
    auto backend = std::make_unique<NullBackend>(this);
    backend->hasScreen = hasScreen;
    m_last = backend.get();
    return backend;
}

// The text is recorded before the callback runs, so the callback already finds this box in the
// list.
void NullPlatform::MessageBox(const std::string& text, const std::string& caption) {
    messageBoxes.push_back(caption + ": " + text);
    if (onMessageBox) {
        onMessageBox();
    }
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
}

}  // namespace platform
