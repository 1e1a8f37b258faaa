#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/framework/Wnd.h"
#include "platform/null/NullPlatform.h"

namespace {

constexpr int kChildId = 7;
constexpr UINT kPing = WM_USER + 1;

const DialogTemplate kTemplate{50, 40, {{kChildId, Rect{5, 5, 15, 10}, true, true, u""}}};

// A control that counts its drawings and fills itself with one colour.
class CountingControl : public CStatic {
  public:
    void DrawItem(DRAWITEMSTRUCT* item) override {
        ++draws;
        lastItem = item->rcItem;
        item->hDC->FillSolidRect(item->rcItem, RGB(1, 2, 3));
    }
    std::atomic<int> draws{0};
    Rect lastItem;
};

class TestDialog : public CDialog {
  public:
    TestDialog() : CDialog(&kTemplate, nullptr) {}

    CountingControl control;
    int paints = 0;
    int erases = 0;
    int pings = 0;
    int destroys = 0;
    Rect lastPaint;
    std::vector<WPARAM> pingOrder;

  protected:
    void DoDataExchange(CDataExchange* pDX) override { DDX_Control(pDX, kChildId, control); }
    bool OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override {
        static const MessageEntry<TestDialog> kTable[] = {
            {WM_PAINT, &TestDialog::OnPaint},
            {WM_ERASEBKGND, &TestDialog::OnErase},
            {kPing, &TestDialog::OnPing},
            {WM_DESTROY, &TestDialog::OnDestroy},
        };
        return DispatchMessageTable(this, kTable, message, wParam, lParam, result) ||
               CDialog::OnWndMsg(message, wParam, lParam, result);
    }

  private:
    LRESULT OnPaint(WPARAM, LPARAM) {
        CPaintDC dc(this);
        ++paints;
        lastPaint = dc.PaintRect();
        Rect client;
        GetClientRect(&client);
        dc.FillSolidRect(client, RGB(9, 9, 9));
        return 0;
    }
    LRESULT OnErase(WPARAM, LPARAM) {
        ++erases;
        return 0;
    }
    LRESULT OnPing(WPARAM wParam, LPARAM) {
        pings += static_cast<int>(wParam);
        pingOrder.push_back(wParam);
        return 0;
    }
    LRESULT OnDestroy(WPARAM, LPARAM) {
        ++destroys;
        return 0;
    }
};

class WndTest : public ::testing::Test {
  protected:
    void SetUp() override { platform::SetCurrentPlatform(&m_platform); }
    void TearDown() override { platform::SetCurrentPlatform(nullptr); }
    platform::NullBackend& Backend() { return *m_platform.LastBackend(); }

    platform::NullPlatform m_platform;
};

TEST_F(WndTest, CreatesFromTemplateAndBindsControl) {
    TestDialog dlg;
    ASSERT_TRUE(dlg.CreateIndirect());
    Rect client;
    dlg.GetClientRect(&client);
    EXPECT_EQ(client, (Rect{0, 0, 100, 80}));
    ASSERT_TRUE(dlg.control.IsWindow());
    EXPECT_EQ(dlg.GetDlgItem(kChildId), &dlg.control);
    Rect r;
    dlg.control.GetWindowRect(&r);
    EXPECT_EQ(r, (Rect{10, 10, 30, 20}));
    dlg.DestroyWindow();
}

TEST_F(WndTest, MessageTableRoutesPostedMessages) {
    TestDialog dlg;
    ASSERT_TRUE(dlg.CreateIndirect());
    dlg.PostMessage(kPing, 2);
    dlg.PostMessage(kPing, 3);
    dlg.PumpMessages();
    EXPECT_EQ(dlg.pings, 5);
    dlg.DestroyWindow();
}

// Notices from another thread cost one wake-up event however many there are, and none is lost
// when the event queue is full: they arrive once each, in order, after what was queued.
TEST_F(WndTest, NoticesNeverOverflowTheEventQueue) {
    struct Case {
        const char* name;
        std::size_t queueCapacity;
        std::size_t queuedBefore;  // pings that fill the queue before one more is tried
        std::size_t pendingAfter;  // events queued once the notices are in
    };
    // With room: the one ping and one wake-up for every notice. Full: the wake-up was refused.
    const Case cases[] = {{"room in the queue", SIZE_MAX, 0, 2}, {"full queue", 3, 3, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestDialog dlg;
        ASSERT_TRUE(dlg.CreateIndirect());
        dlg.PumpMessages();
        Backend().queueCapacity = c.queueCapacity;
        for (std::size_t i = 0; i < c.queuedBefore; ++i) {
            ASSERT_TRUE(dlg.PostMessage(kPing, 0));
        }
        EXPECT_EQ(dlg.PostMessage(kPing, 0), c.queueCapacity == SIZE_MAX);
        std::thread device([&] {
            for (WPARAM i = 1; i <= 1000; ++i) {
                EXPECT_TRUE(dlg.PostNotice(kPing, i));
            }
        });
        device.join();
        EXPECT_EQ(Backend().Pending(), c.pendingAfter);
        dlg.PumpMessages();
        std::vector<WPARAM> expected(c.queuedBefore + (c.queueCapacity == SIZE_MAX ? 1 : 0), 0);
        for (WPARAM i = 1; i <= 1000; ++i) {
            expected.push_back(i);
        }
        EXPECT_EQ(dlg.pingOrder, expected);
        dlg.DestroyWindow();
        EXPECT_FALSE(dlg.PostNotice(kPing, 1));
    }
}

TEST_F(WndTest, InvalidationsFromAnotherThreadCoalesceIntoOnePaint) {
    TestDialog dlg;
    ASSERT_TRUE(dlg.CreateIndirect());
    dlg.SetWindowPos(0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    dlg.PumpMessages();
    const int paintsBefore = dlg.paints;
    const int drawsBefore = dlg.control.draws;

    std::thread worker([&] {
        for (int i = 0; i < 1000; ++i) {
            dlg.control.Invalidate(false);
        }
    });
    worker.join();
    EXPECT_EQ(Backend().Pending(), 1u);  // one paint request for the whole burst
    dlg.PumpMessages();
    EXPECT_EQ(dlg.control.draws, drawsBefore + 1);
    EXPECT_EQ(dlg.paints, paintsBefore);  // the parent is not painted for its control
    EXPECT_EQ(dlg.control.lastItem, (Rect{0, 0, 20, 10}));
    EXPECT_EQ(dlg.BackBuffer()->Pixel(10, 10), RGB(1, 2, 3));
    EXPECT_EQ(dlg.BackBuffer()->Pixel(30, 10), RGB(9, 9, 9));
    EXPECT_EQ(Backend().lastPresented.Bounds(), (Rect{10, 10, 30, 20}));
    dlg.DestroyWindow();
}

// The sanitizer build sees a race here if the window's size is changed outside the lock that
// invalidations from other threads take.
TEST_F(WndTest, InvalidatingFromAnotherThreadWhileTheWindowIsResized) {
    TestDialog dlg;
    ASSERT_TRUE(dlg.CreateIndirect());
    dlg.SetWindowPos(0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    std::atomic<bool> done{false};
    std::thread worker([&] {
        while (!done) {
            dlg.Invalidate(false);
        }
    });
    struct Step {
        int width, height;
    };
    const Step kSteps[] = {{150, 120}, {60, 40}, {100, 80}, {200, 30}, {100, 80}};
    for (int round = 0; round < 50; ++round) {
        for (const Step& s : kSteps) {
            dlg.SetWindowPos(0, 0, s.width, s.height, SWP_NOMOVE | SWP_NOZORDER);
        }
    }
    done = true;
    worker.join();
    dlg.PumpMessages();
    EXPECT_EQ(dlg.lastPaint, (Rect{0, 0, 100, 80}));
    dlg.DestroyWindow();
}

TEST_F(WndTest, PaintAfterShrinkingStaysInsideTheWindow) {
    struct Case {
        Rect invalid;
        int width, height;
        Rect painted;
    };
    const Case kCases[] = {
        {{0, 0, 150, 120}, 60, 40, {0, 0, 60, 40}},
        {{100, 90, 140, 110}, 60, 40, {0, 0, 60, 40}},
        {{10, 10, 20, 20}, 120, 90, {0, 0, 120, 90}},
    };
    for (const Case& c : kCases) {
        TestDialog dlg;
        ASSERT_TRUE(dlg.CreateIndirect());
        dlg.SetWindowPos(0, 0, 150, 120, SWP_NOMOVE | SWP_SHOWWINDOW);
        dlg.PumpMessages();
        dlg.InvalidateRect(&c.invalid, false);
        dlg.SetWindowPos(0, 0, c.width, c.height, SWP_NOMOVE | SWP_NOZORDER);
        dlg.PumpMessages();
        EXPECT_EQ(dlg.lastPaint, c.painted) << c.width << " x " << c.height;
        EXPECT_EQ(Backend().lastPresented.Bounds(), c.painted) << c.width << " x " << c.height;
        dlg.DestroyWindow();
    }
}

TEST_F(WndTest, PaintIsClippedToTheInvalidRectangle) {
    TestDialog dlg;
    ASSERT_TRUE(dlg.CreateIndirect());
    dlg.SetWindowPos(0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
    dlg.PumpMessages();
    const int erasesBefore = dlg.erases;
    Rect r{40, 40, 60, 50};
    dlg.InvalidateRect(&r, true);
    dlg.PumpMessages();
    EXPECT_EQ(dlg.lastPaint, r);
    EXPECT_EQ(dlg.erases, erasesBefore + 1);
    Rect noErase{0, 60, 5, 65};
    dlg.InvalidateRect(&noErase, false);
    dlg.PumpMessages();
    EXPECT_EQ(dlg.erases, erasesBefore + 1);
    dlg.DestroyWindow();
}

TEST_F(WndTest, DestroyedWindowTakesNoPostsOrInvalidations) {
    TestDialog dlg;
    ASSERT_TRUE(dlg.CreateIndirect());
    EXPECT_TRUE(dlg.DestroyWindow());
    EXPECT_EQ(dlg.destroys, 1);
    EXPECT_TRUE(Backend().destroyed);
    EXPECT_FALSE(dlg.IsWindow());
    EXPECT_FALSE(dlg.control.IsWindow());
    EXPECT_FALSE(dlg.PostMessage(kPing, 1));
    dlg.control.Invalidate(false);  // no window: nothing happens, nothing crashes
    EXPECT_FALSE(dlg.DestroyWindow());
}

TEST_F(WndTest, CloseRequestEndsTheModalRun) {
    TestDialog dlg;
    std::thread closer([&] {
        while (!dlg.IsWindow()) {
            std::this_thread::yield();
        }
        dlg.PostMessage(WM_CLOSE);
    });
    EXPECT_EQ(dlg.DoModal(), 2);
    closer.join();
    EXPECT_EQ(dlg.destroys, 1);
    EXPECT_TRUE(Backend().shown);
}

TEST_F(WndTest, CentresInsideTheWorkArea) {
    struct Case {
        Rect desktop, work;
        Point expected;
    };
    const Case kCases[] = {
        {{0, 0, 1000, 1000}, {0, 0, 1000, 1000}, {450, 460}},
        // A work area that ends above the centred window pushes it up.
        {{0, 0, 1000, 1000}, {0, 0, 1000, 500}, {450, 420}},
        // Left and top win when the window is larger than the work area.
        {{0, 0, 50, 50}, {10, 5, 60, 40}, {10, 5}},
    };
    for (const Case& c : kCases) {
        TestDialog dlg;
        ASSERT_TRUE(dlg.CreateIndirect());
        Backend().desktop = c.desktop;
        Backend().workArea = c.work;
        dlg.CenterWindow();
        Rect r;
        dlg.GetWindowRect(&r);
        EXPECT_EQ((Point{r.left, r.top}), c.expected) << c.desktop.right << "x" << c.desktop.bottom;
        EXPECT_EQ(Backend().bounds, r);
        dlg.DestroyWindow();
    }
}

TEST_F(WndTest, ResizingRemakesTheBackBufferAndRepaintsAll) {
    TestDialog dlg;
    ASSERT_TRUE(dlg.CreateIndirect());
    dlg.SetWindowPos(0, 0, 150, 120, SWP_SHOWWINDOW);
    EXPECT_EQ(dlg.BackBuffer()->Width(), 150);
    EXPECT_EQ(dlg.BackBuffer()->Height(), 120);
    dlg.PumpMessages();
    EXPECT_EQ(dlg.lastPaint, (Rect{0, 0, 150, 120}));
    EXPECT_GE(dlg.control.draws, 1);
    dlg.DestroyWindow();
}

// A backend that shows nothing (a run without a display) gets a window without a back buffer
// that is never painted, whatever invalidates it; one with a screen gets both, as before.
TEST_F(WndTest, WindowWithoutScreenKeepsNoBackBufferAndNeverPaints) {
    struct Case {
        bool hasScreen;
        bool backBuffer;
        bool painted;
    };
    for (const Case& c : {Case{true, true, true}, Case{false, false, false}}) {
        SCOPED_TRACE(c.hasScreen ? "with a screen" : "without a screen");
        m_platform.hasScreen = c.hasScreen;
        TestDialog dlg;
        ASSERT_TRUE(dlg.CreateIndirect());
        EXPECT_EQ(dlg.HasScreen(), c.hasScreen);
        EXPECT_EQ(!dlg.BackBuffer()->IsNull(), c.backBuffer);
        dlg.SetWindowPos(0, 0, 150, 120, SWP_SHOWWINDOW);
        EXPECT_EQ(!dlg.BackBuffer()->IsNull(), c.backBuffer);
        dlg.Invalidate(true);
        dlg.control.Invalidate(false);
        std::thread([&dlg] { dlg.control.Invalidate(false); }).join();
        dlg.PumpMessages();
        EXPECT_EQ(dlg.paints > 0, c.painted);
        EXPECT_EQ(dlg.control.draws > 0, c.painted);
        EXPECT_EQ(Backend().presents > 0, c.painted);
        // Posted messages still arrive.
        dlg.PostMessage(kPing, 1);
        dlg.PumpMessages();
        EXPECT_EQ(dlg.pings, 1);
        dlg.DestroyWindow();
    }
}

TEST_F(WndTest, CoordinatesCaptureAndCursor) {
    TestDialog dlg;
    ASSERT_TRUE(dlg.CreateIndirect());
    dlg.SetWindowPos(300, 200, 0, 0, SWP_NOSIZE);
    Point p{310, 205};
    dlg.ScreenToClient(&p);
    EXPECT_EQ(p, (Point{10, 5}));
    Rect child;
    dlg.control.GetWindowRect(&child);
    dlg.ScreenToClient(&child);
    EXPECT_EQ(child, (Rect{10, 10, 30, 20}));

    dlg.SetCapture();
    EXPECT_TRUE(Backend().captured);
    EXPECT_EQ(CWnd::GetCapture(), &dlg);
    CWnd::SetCursor(CursorKind::kCross);
    EXPECT_EQ(Backend().cursor, CursorKind::kCross);
    dlg.PostMessage(WM_MOUSEMOVE, 0, MAKELPARAM(1, 1));
    dlg.PumpMessages();
    EXPECT_EQ(Backend().cursor, CursorKind::kCross);  // kept while the capture is held
    CWnd::ReleaseCapture();
    EXPECT_FALSE(Backend().captured);
    EXPECT_EQ(CWnd::GetCapture(), nullptr);
    dlg.PostMessage(WM_MOUSEMOVE, 0, MAKELPARAM(1, 1));
    dlg.PumpMessages();
    EXPECT_EQ(Backend().cursor, CursorKind::kArrow);  // and back with the next move after it

    dlg.SetTimer(1, 480000);
    EXPECT_EQ(Backend().timers.at(1), 480000u);
    dlg.SetWindowText(u"Gr\u00FC\u00DFe");
    EXPECT_EQ(Backend().title,
              "Gr\xC3\xBC\xC3\x9F"
              "e");
    dlg.DestroyWindow();
}

TEST_F(WndTest, RaiseRequestFromAnotherThreadReachesTheWindowSystem) {
    TestDialog dlg;
    ASSERT_TRUE(dlg.CreateIndirect());
    std::thread other([&] { EXPECT_TRUE(dlg.PostMessage(WM_FW_RAISE)); });
    other.join();
    dlg.PumpMessages();
    EXPECT_EQ(Backend().raises, 1);
    dlg.DestroyWindow();
}

TEST_F(WndTest, NoBackendMeansNoWindow) {
    m_platform.failCreate = true;
    TestDialog dlg;
    EXPECT_EQ(dlg.DoModal(), -1);
    EXPECT_FALSE(dlg.IsWindow());
}

}  // namespace
