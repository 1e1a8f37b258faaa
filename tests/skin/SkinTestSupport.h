#pragma once
// A handset window on the null platform for the skin's tests, with pictures of the tests' own
// and, where keys must reach a gateway, a fake gateway on a loopback address.
//
// Addresses: the skin's tests use 127.27.0.0/16, one address per test; tests added later use
// 127.30.2.0/24.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/CSIPPHONEDlg.h"
#include "app/Resource.h"
#include "link/WireFormat.h"
#include "platform/null/NullPlatform.h"
#include "skin/KeyCodes.h"
#include "skin/SyntheticSkin.h"
#include "support/DlgTestAccess.h"
#include "support/FakeGateway.h"

namespace skintest {

using Access = CSIPPHONEDlgTestAccess;

inline Rect ChildRect(CWnd& dlg, int id) {
    Rect r;
    dlg.GetDlgItem(id)->GetWindowRect(&r);
    dlg.ScreenToClient(&r);
    return r;
}

class SkinWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::SetCurrentPlatform(&m_platform);
        CSIPPHONEDlg::ResetInitGuardForTests();
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& c : name) {
            if (c == '/') {
                c = '_';
            }
        }
        m_configPath = testing::TempDir() + "quibb_skin_" + name + ".conf";
    }

    void TearDown() override {
        Close();
        platform::SetCurrentPlatform(nullptr);
        std::remove(m_configPath.c_str());
    }

    // A window at scale whose link goes to gateway. With synthetic set, the pictures are the
    // tests' own (MakeHitMap, MakePicture(1) as skin, MakePicture(2) as lit skin). The first
    // paint has run when this returns. A window open before is closed first.
    CSIPPHONEDlg& Open(double scale, const std::string& gateway, bool synthetic = true) {
        Close();
        CSIPPHONEDlg::ResetInitGuardForTests();
        std::ofstream(m_configPath) << "FoundQuibbBoxes=" << gateway << "\n";
        LinkSettings settings;
        settings.configFile = m_configPath;
        settings.linkEndPauseMs = 20;
        settings.refusedAttemptPauseMs = 20;
        settings.defaultGateway = "127.27.255.254";
        m_dlg = std::make_unique<CSIPPHONEDlg>(nullptr, scale, settings, DlgTimings{20, 0});
        EXPECT_TRUE(m_dlg->CreateIndirect());
        if (synthetic) {
            Access::HitMap(*m_dlg) = MakeHitMap();
            Access::Skin(*m_dlg) = MakePicture(1);
            Access::SkinLit(*m_dlg) = MakePicture(2);
        }
        m_dlg->PumpMessages();
        return *m_dlg;
    }

    // Destroys the window, then the object (which waits for its worker).
    void Close() {
        if (m_dlg) {
            if (m_dlg->IsWindow()) {
                m_dlg->DestroyWindow();
            }
            m_dlg.reset();
        }
    }

    platform::NullBackend& Backend() { return *m_platform.LastBackend(); }

    void Down(int x, int y) { m_dlg->SendMessage(WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, y)); }
    void DoubleClick(int x, int y) {
        m_dlg->SendMessage(WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(x, y));
    }
    void Up(int x, int y) { m_dlg->SendMessage(WM_LBUTTONUP, 0, MAKELPARAM(x, y)); }
    // The pointer goes to client (x, y) on the screen first: the window system keeps up.
    void Move(int x, int y) {
        Backend().cursorPos = Point{Backend().bounds.left + x, Backend().bounds.top + y};
        m_dlg->SendMessage(WM_MOUSEMOVE, 0, MAKELPARAM(x, y));
    }
    void KeyDown(WPARAM key, bool repeat = false) {
        m_dlg->SendMessage(WM_KEYDOWN, key, repeat ? kKeyRepeatBit : 0);
    }
    void KeyUp(WPARAM key) { m_dlg->SendMessage(WM_KEYUP, key, 0); }

    // Pumps the window's messages until done() holds or a few seconds pass.
    bool PumpUntil(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            m_dlg->PumpMessages();
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // Takes the window's connection and sends one display line, which lets keys through.
    void Connect(testsupport::FakeGateway& gateway) {
        ASSERT_TRUE(gateway.IsListening());
        ASSERT_TRUE(gateway.Accept());
        const testsupport::Bytes request = gateway.ReadFrame();
        ASSERT_GT(request.size(), 2 + wire::kKindOffset);
        ASSERT_EQ(request[2 + wire::kKindOffset], wire::kKindConnect);
        ASSERT_TRUE(gateway.Write(testsupport::DisplayLinesFrame(20, testsupport::Bytes(256, 0))));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (Access::Connected(*m_dlg) == 0 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(Access::Connected(*m_dlg), 1);
    }

    // The key masks that reached the gateway since the last call. A marker mask sent straight
    // through the link ends the reading, so nothing has to wait for silence.
    std::vector<uint16_t> SentKeys(testsupport::FakeGateway& gateway) {
        constexpr uint16_t kMarker = 0x8000;  // no key's code has this bit
        Access::Link(*m_dlg).SendKey(kMarker);
        std::vector<uint16_t> masks;
        for (;;) {
            const testsupport::Bytes frame = gateway.ReadFrame();
            if (frame.empty()) {
                ADD_FAILURE() << "the marker did not arrive";
                return masks;
            }
            if (frame.size() < 2 + wire::kHeaderSize ||
                frame[2 + wire::kKindOffset] != wire::kKindKey) {
                continue;
            }
            const uint16_t mask = testsupport::FrameU16(frame, wire::kValueOffset);
            if (mask == kMarker) {
                return masks;
            }
            masks.push_back(mask);
        }
    }

    platform::NullPlatform m_platform;
    std::unique_ptr<CSIPPHONEDlg> m_dlg;
    std::string m_configPath;
};

}  // namespace skintest
