#include "app/CSIPPHONEApp.h"

#include <cstdio>
#include <memory>
#include <string>

#include "app/CSIPPHONEDlg.h"
#include "app/DlgConstants.h"
#include "app/LinkReport.h"
#include "app/Resource.h"
#include "platform/CommandLine.h"
#include "platform/InstanceLock.h"
#include "platform/Platform.h"
#include "platform/Socket.h"
#include "skin/Layout.h"

namespace {

constexpr int kExitStartFailed = 1;
// A command line that cannot be used: a bad factor or option value.
constexpr int kExitBadScale = 2;

}  // namespace

const char* UsageText() {
    return "usage: quibb-mini [-d factor] [--gateway ADDR[:PORT]] [--trace] [--capture FILE]\n"
           "                  [--link CONDITIONS] [--headless]\n"
           "\n"
           "Shows the handset window and connects to the gateway on TCP port 2502.\n"
           "\n"
           "  -d factor, /d factor   scale the window by factor (default 1.0); the window\n"
           "                         must come out 1 to 16384 pixels on each side\n"
           "  --gateway ADDR[:PORT]  the gateway to use, ahead of the configuration file and\n"
           "                         the default (port 2502 unless given)\n"
           "  --trace                print every frame and connection event on stderr\n"
           "  --capture FILE         record the conversation as a pcapng capture file\n"
           "  --link CONDITIONS      simulate a WLAN: delay=80ms,jitter=20ms,rate=256k in\n"
           "                         each direction, up.* or down.* for one, or a preset\n"
           "                         (good, busy, edge); quibb-ctl link changes them later\n"
           "  --headless             no display or window; drive it with quibb-ctl\n"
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
    SetCommandLine(ParseProgramOptions(argc, argv));
}

void CSIPPHONEApp::SetCommandLine(const ProgramOptions& options) {
    m_options = options;
    if (!options.walkArgs.empty()) {
        const std::string& path = options.walkArgs.front();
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

    const ProgramOptions& options = m_options;
    if (!options.error.empty()) {
        std::fprintf(stderr, "%s: %s\n", m_appName.c_str(), options.error.c_str());
        m_exitCode = kExitBadScale;
        return false;
    }
    for (const std::string& warning : options.warnings) {
        std::fprintf(stderr, "%s: %s\n", m_appName.c_str(), warning.c_str());
    }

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
        const double scale = options.scale;
        if (!IsUsableScale(scale)) {
            lock.Release();
            os.MessageBox("the scale factor \"" +
                              platform::QuoteForError(Utf16ToUtf8(options.scaleText)) +
                              "\" gives no usable window; use a number from 0.0045 to 28.6",
                          m_appName);
            m_exitCode = kExitBadScale;
            os.Stop();
            return false;
        }

        // Outlives the window, whose worker reports to it until it is joined.
        LinkReport report(m_appName, options.trace);
        if (!options.capturePath.empty() && !report.OpenCapture(options.capturePath, error)) {
            lock.Release();
            std::fprintf(stderr, "%s: %s\n", m_appName.c_str(), error.c_str());
            m_exitCode = kExitBadScale;
            os.Stop();
            return false;
        }
        LinkSettings linkSettings;
        linkSettings.observer = &report;
        linkSettings.hasGatewayOverride = options.hasGateway;
        linkSettings.gatewayOverrideAddress = options.gatewayAddress;
        linkSettings.gatewayOverridePort = options.gatewayPort;
        linkSettings.conditions = options.linkConditions;
        auto dlg = std::make_unique<CSIPPHONEDlg>(nullptr, scale, linkSettings,
                                                  DlgTimings{kSupervisorPauseMs, kTeardownPauseMs});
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
