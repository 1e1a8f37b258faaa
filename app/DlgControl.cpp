// The handset window's side of the control channel: registration, injected keys, key
// notifications and the framebuffer export. Everything here runs on the user-interface thread.

#include "app/CSIPPHONEDlg.h"

#include <cstring>
#include "control/ControlCommands.h"

using namespace control;

LRESULT CSIPPHONEDlg::OnControlMessage(WPARAM command, LPARAM argument) {
    // No sender travels with a command: each is acted on as it arrives.
    switch (command) {
        case ControlRegister:
            AttachClient(static_cast<uint64_t>(argument));
            return 1;
        case ControlKeyMask:
            // An injected mask goes to the gateway only, never back to the client.
            if (m_connected != 0) {
                m_link.SendKey(static_cast<uint16_t>(argument & 0xFFFF));
            }
            return 1;
        case ControlSendDisplay:
            SendDisplayToClient();
            return 1;
        default:
            return 0;
    }
}

void CSIPPHONEDlg::AttachClient(uint64_t clientWindow) {
    // An earlier client is replaced without being told.
    m_clientWindow = clientWindow;
    if (!m_controlServer.Post(clientWindow, ControlAcknowledge,
                              platform::ControlServer::OwnHandle())) {
        m_clientWindow = 0;
    }
}

void CSIPPHONEDlg::SendDisplayToClient() {
    if (m_clientWindow == 0) {
        return;
    }
    // A consistent copy, taken under the display's lock; the send may wait up to a second for
    // the client's answer, and the worker keeps writing lines meanwhile.
    m_display.WithFramebuffer([&](const uint8_t* framebuffer) {
        std::memcpy(m_exportCopy.data(), framebuffer, m_exportCopy.size());
    });
    m_exportRecord.dwData = kExportTag;
    m_exportRecord.cbData = kExportBytes;
    m_exportRecord.lpData = m_exportCopy.data();
    const LRESULT result = m_controlServer.SendCopyData(
        m_clientWindow, platform::ControlServer::OwnHandle(), m_exportRecord);
    if (result == 0) {
        m_clientWindow = 0;
    }
}

void CSIPPHONEDlg::NotifyClient(uint16_t mask) {
    if (m_clientWindow == 0) {
        return;
    }
    if (!m_controlServer.Post(m_clientWindow, ControlKeyMask, mask)) {
        m_clientWindow = 0;
    }
}
