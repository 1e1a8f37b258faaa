#include "control/ControlSession.h"

namespace control {

bool ControlSession::Open(CWnd* window, std::string& error) {
    if (ControlMessage() == 0) {
        return true;
    }
    return m_server.Open(window, ControlMessage(), error);
}

void ControlSession::Close() {
    m_server.Close();
}

bool ControlSession::TakeMessage(UINT message) {
    // The number is handed out at run time; 0 is no message at all.
    if (message == 0 || message != ControlMessage()) {
        return false;
    }
    m_server.OnMessageTaken();
    return true;
}

LRESULT ControlSession::OnControlMessage(WPARAM command, LPARAM argument) {
    // No sender travels with a command: each is acted on as it arrives.
    switch (command) {
        case ControlRegister:
            AttachClient(static_cast<uint64_t>(argument));
            return 1;
        case ControlKeyMask:
            // An injected mask goes to the gateway only, never back to the client.
            if (m_host.IsConnected()) {
                m_host.SendKey(static_cast<uint16_t>(argument & 0xFFFF));
            }
            return 1;
        case ControlSendDisplay:
            SendDisplayToClient();
            return 1;
        case platform::kTextCommandPosted:
            RunTextCommand();
            return 1;
        default:
            return 0;
    }
}

void ControlSession::RunTextCommand() {
    uint64_t handle = 0;
    std::string command;
    if (!m_server.TakeText(handle, command)) {
        return;
    }
    // A client that has gone misses its answer; nothing else depends on it.
    m_server.SendText(handle, platform::ControlServer::OwnHandle(), m_textCommands.Run(command));
}

void ControlSession::AttachClient(uint64_t clientWindow) {
    // The client that loses its place hears so first. One that cannot be told is replaced all
    // the same.
    if (m_clientWindow != 0 && m_clientWindow != clientWindow) {
        static_cast<void>(m_server.Post(m_clientWindow, ControlDisplaced, clientWindow));
    }
    m_clientWindow = clientWindow;
    if (!m_server.Post(clientWindow, ControlAcknowledge, platform::ControlServer::OwnHandle())) {
        m_clientWindow = 0;
    }
}

void ControlSession::SendDisplayToClient() {
    if (m_clientWindow == 0) {
        return;
    }
    // The send may wait up to a second for the client's answer, and the worker keeps writing
    // lines meanwhile: the client gets the copy taken now.
    m_host.CopyFramebuffer(m_exportCopy);
    m_exportRecord.dwData = kExportTag;
    m_exportRecord.cbData = kExportBytes;
    m_exportRecord.lpData = m_exportCopy.data();
    const LRESULT result =
        m_server.SendCopyData(m_clientWindow, platform::ControlServer::OwnHandle(), m_exportRecord);
    if (result == 0) {
        m_clientWindow = 0;
    }
}

void ControlSession::NotifyClient(uint16_t mask) {
    if (m_clientWindow == 0) {
        return;
    }
    if (!m_server.Post(m_clientWindow, ControlKeyMask, mask)) {
        m_clientWindow = 0;
    }
}

}  // namespace control
