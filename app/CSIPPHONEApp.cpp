#include "app/CSIPPHONEApp.h"

#include <cstdio>
#include <memory>
#include <string>

#include "app/CFrontendCmdLine.h"
#include "app/CSIPPHONEDlg.h"
#include "app/Resource.h"
#include "platform/InstanceLock.h"
#include "platform/Platform.h"
#include "skin/Layout.h"

namespace {

constexpr int kExitStartFailed = 1;
constexpr int kExitBadScale = 2;

}  // namespace

const char* UsageText() {
    return "usage: quibb-mini [-d factor]\n"
           "\n"
           "Shows the handset window and connects to the gateway on TCP port 2502.\n"
           "\n"
           "  -d factor, /d factor   scale the window by factor (default 1.0); the window\n"
           "                         must come out 1 to 16384 pixels on each side\n"
           "  --help                 show this text\n"
           "  --version              show the version\n"
           "\n"
           "Mouse: click a key to press it; drag anywhere else to move the window; the\n"
           "button in the top right corner closes it.\n"
           "Keyboard: 0-9 (main row or keypad) the digit keys; arrow keys the ring\n"
           "(up 2, left 4, right 6, down 8); Enter OK (5); F1-F4 the soft keys 1-4.\n"
           "\n"
           "The gateway's address is the first comma-separated item of the line\n"
           "FoundQuibbBoxes=<addresses> in /etc/velk/VelkIGDCTRL.conf (or the file named by\n"
           "QUIBB_REGISTRY_FILE); otherwise QUIBB_DEFAULT_GATEWAY, or 127.0.0.1.\n";
}

void CSIPPHONEApp::SetCommandLine(int argc, const char* const* argv) {
    m_argc = argc;
    m_argv = argv;
    if (argc > 0 && argv[0] != nullptr) {
        std::string path = argv[0];
        std::size_t slash = path.find_last_of('/');
        std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        std::size_t dot = base.find_last_of('.');
        if (dot != std::string::npos && dot > 0) {
            base = base.substr(0, dot);
        }
        if (!base.empty()) {
            m_appName = base;
        }
    }
}

bool CSIPPHONEApp::InitInstance() {
    platform::IPlatform& os = platform::CurrentPlatform();

    platform::InstanceLock lock;
    switch (lock.Acquire(kInstanceLockName)) {
        case platform::InstanceLock::Result::kError:
            std::fprintf(stderr, "%s: cannot take the single-instance lock: %s\n",
                         m_appName.c_str(), lock.Error().c_str());
            m_exitCode = kExitStartFailed;
            return false;
        case platform::InstanceLock::Result::kHeldByOther:
            // Another instance runs: ask it to come forward, and end without a window.
            platform::InstanceLock::SignalHolder(kInstanceLockName);
            return false;
        case platform::InstanceLock::Result::kAcquired:
            break;
    }

    // The lock is let go before any message box: the box may live in a process of its own,
    // which would keep the lock from every later start.
    std::string error;
    if (!os.Start(error)) {
        lock.Release();
        os.MessageBox(error, m_appName);
        m_exitCode = kExitStartFailed;
        return false;
    }

    {
        CFrontendCmdLine cmdInfo;
        ParseCommandLine(cmdInfo, m_argc, m_argv);
        const double scale = cmdInfo.GetScale();
        if (!IsUsableScale(scale)) {
            lock.Release();
            os.MessageBox("the scale factor \"" + Utf16ToUtf8(cmdInfo.ScaleText()) +
                              "\" gives no usable window; use a number from 0.0045 to 28.6",
                          m_appName);
            m_exitCode = kExitBadScale;
            os.Stop();
            return false;
        }

        auto dlg = std::make_unique<CSIPPHONEDlg>(nullptr, scale);
        lock.ListenForRaise([&dlg] { dlg->PostMessage(WM_FW_RAISE); });
        const bool shown = dlg->DoModal() >= 0;
        // The lock goes before the window object, so a new start can run while this one is
        // still waiting for its worker thread.
        lock.Release();
        if (!shown) {
            os.MessageBox("cannot create the window", m_appName);
            m_exitCode = kExitStartFailed;
        }
        dlg.reset();
    }
    os.Stop();
    return false;
}
