#include "app/CSIPPHONEApp.h"

#include <cstdio>
#include <memory>
#include <string>

#include "app/CSIPPHONEDlg.h"
#include "app/DlgConstants.h"
#include "app/LinkReport.h"
#include "app/ReadyFile.h"
#include "app/Resource.h"
#include "platform/ControlChannel.h"
#include "platform/InstanceLock.h"
#include "platform/Lifetime.h"
#include "platform/Platform.h"
#include "platform/RuntimeDirectory.h"
#include "platform/Socket.h"
#include "platform/framework/CommandLine.h"
#include "skin/Layout.h"

namespace {

constexpr int kExitStartFailed = 1;
// A command line that cannot be used: a bad factor or option value.
constexpr int kExitBadScale = 2;

}  // namespace

const char* UsageText() {
    return "usage: quibb-mini [-d factor] [--gateway ADDR[:PORT]] [--trace] [--capture FILE]\n"
           "                  [--ready-file FILE] [--headless] [--runtime-dir DIR]\n"
           "                  [--exit-after SECONDS] [--exit-with-parent]\n"
           "                  [--record FILE [--record-scale N] [--record-limit SECONDS]]\n"
           "                  [--link CONDITIONS]\n"
           "\n"
           "Shows the handset window and connects to the gateway on TCP port 2502.\n"
           "\n"
           "  -d factor, /d factor   scale the window by factor (default 1.0); the window\n"
           "                         must come out 1 to 16384 pixels on each side\n"
           "  --gateway ADDR[:PORT]  the gateway to use, ahead of the configuration file and\n"
           "                         the default (port 2502 unless given)\n"
           "  --trace                print every frame and connection event on stderr\n"
           "  --capture FILE         record the conversation as a pcapng capture file\n"
           "  --ready-file FILE      keep a JSON record of this simulator in FILE (its pid,\n"
           "                         version, control directory, gateway and connection\n"
           "                         state), rewritten on each change and removed at the end\n"
           "  --record FILE          record the display and the sound as a video: .mkv\n"
           "                         (FFV1, FLAC), .webm (VP9, Vorbis) or .mp4 (H.264, ALAC)\n"
           "  --record-scale N       N x N video pixels per display pixel (1 to 16)\n"
           "  --record-limit SECONDS end the recording after SECONDS\n"
           "  --link CONDITIONS      simulate a WLAN: delay=80ms,jitter=20ms,rate=256k in\n"
           "                         each direction, up.* or down.* for one, or a preset\n"
           "                         (good, busy, edge); quibb-ctl link changes them later\n"
           "  --headless             no display or window; drive it with quibb-ctl\n"
           "  --runtime-dir DIR      keep the instance lock and the control channel in DIR\n"
           "                         (made if missing, mode 0700; at most 47 characters)\n"
           "                         instead of $XDG_RUNTIME_DIR\n"
           "  --exit-after SECONDS   close after that many seconds (above 0, at most 86400)\n"
           "  --exit-with-parent     close when the process that started it ends\n"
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

    if (!options.runtimeDir.empty()) {
        platform::SetRuntimeDirectory(options.runtimeDir);
    }
    {
        std::string tooLong;
        if (!platform::CheckRuntimeDirectoryLength(platform::RuntimeDirectory(), tooLong)) {
            std::fprintf(stderr, "%s: %s\n", m_appName.c_str(), tooLong.c_str());
            m_exitCode = kExitBadScale;
            return false;
        }
    }

    platform::InstanceLock lock;
    switch (lock.Acquire(kInstanceLockName)) {
        case platform::InstanceLock::Result::kError:
            std::fprintf(stderr, "%s: cannot take the single-instance lock: %s\n",
                         m_appName.c_str(), lock.Error().c_str());
            m_exitCode = kExitStartFailed;
            return false;
        case platform::InstanceLock::Result::kHeldByOther: {
            // Another instance runs: ask it to come forward, and end without a window. One that
            // has no window, or a start that meant to be an instance of its own (headless or
            // with a ready file to wait for), is told so: nobody is there to see a window.
            const std::string note = platform::InstanceLock::ReadHolderNote(kInstanceLockName);
            const std::size_t space = note.find(' ');
            const std::string pid = note.substr(0, space);
            const bool holderHeadless =
                space != std::string::npos && note.substr(space + 1) == "headless";
            if (!holderHeadless) {
                platform::InstanceLock::SignalHolder(kInstanceLockName);
            }
            if (holderHeadless || options.headless || !options.readyPath.empty()) {
                std::fprintf(stderr, "%s: an instance already runs in %s (pid %s); %s\n",
                             m_appName.c_str(), platform::InstanceLock::LockDirectoryPath().c_str(),
                             pid.empty() ? "unknown" : pid.c_str(),
                             holderHeadless ? "it has no window to bring forward"
                                            : "its window was asked to come forward");
            }
            return false;
        }
        case platform::InstanceLock::Result::kAcquired:
            break;
    }
    lock.WriteHolderNote(std::to_string(platform::ControlServer::OwnHandle()) +
                         (options.headless ? " headless" : " window"));

    // The lock is let go before any message box: the box may live in a process of its own,
    // which would keep the lock from every later start.
    std::string error;
    if (!os.Start(error)) {
        lock.Release();
        os.MessageBox(error, m_appName);
        m_exitCode = kExitStartFailed;
        return false;
    }

    if (options.exitWithParent && !platform::EndWithParent(error)) {
        lock.Release();
        std::fprintf(stderr, "%s: %s\n", m_appName.c_str(), error.c_str());
        m_exitCode = kExitStartFailed;
        os.Stop();
        return false;
    }
    if (options.exitAfter > 0) {
        // A termination signal, which either platform turns into a close.
        platform::EndAfter(options.exitAfter);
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
        // Outlives the window too; placed in front of the report.
        std::unique_ptr<ReadyFile> ready;
        if (!options.readyPath.empty()) {
            ready = std::make_unique<ReadyFile>(
                options.readyPath,
                ReadyFile::Identity{platform::ControlServer::OwnHandle(), QUIBB_VERSION,
                                    platform::ControlDirectory()},
                &report);
            if (!ready->CheckWritable(error)) {
                lock.Release();
                std::fprintf(stderr, "%s: %s\n", m_appName.c_str(), error.c_str());
                m_exitCode = kExitBadScale;
                os.Stop();
                return false;
            }
        }
        LinkSettings linkSettings;
        linkSettings.observer = ready ? static_cast<ILinkObserver*>(ready.get()) : &report;
        linkSettings.hasGatewayOverride = options.hasGateway;
        linkSettings.gatewayOverrideAddress = options.gatewayAddress;
        linkSettings.gatewayOverridePort = options.gatewayPort;
        linkSettings.conditions = options.linkConditions;
        auto dlg = std::make_unique<CSIPPHONEDlg>(nullptr, scale, linkSettings,
                                                  DlgTimings{kSupervisorPauseMs, kTeardownPauseMs});
        if (ready) {
            dlg->SetKeysOpenHook([&ready] { ready->OnKeysOpen(); });
        }
        {
            record::RecordOptions defaults;
            defaults.traceOrigin = report.TraceStart();
            dlg->SetRecordDefaults(defaults);
        }
        if (!options.recordPath.empty()) {
            record::RecordOptions recordOptions;
            recordOptions.scale = options.recordScale;
            recordOptions.limitSeconds = options.recordLimitSeconds;
            recordOptions.traceOrigin = report.TraceStart();
            if (!dlg->Recorder().Start(options.recordPath, recordOptions, error)) {
                lock.Release();
                std::fprintf(stderr, "%s: %s\n", m_appName.c_str(), error.c_str());
                m_exitCode = kExitBadScale;
                dlg.reset();
                os.Stop();
                return false;
            }
        }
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
