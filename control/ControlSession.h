#pragma once
// The simulator's side of the control channel: the channel's server, the one registered client,
// and the framebuffer export. A client registers its handle, injects key masks, hears of the
// masks the keypad sends and asks for a copy of the framebuffer; at most one is registered, the
// one a new registration replaces is told so, and every failed post or send to it forgets it. Any
// client may also send text commands, which the table of TextCommands.h dispatches by their first
// word; each is answered to the client that sent it, registered or not, without waiting.
//
// Everything here runs on the user-interface thread; only the server's receiver has a thread of
// its own, which posts each control message to the window given to Open.

#include <array>
#include <cstdint>
#include <string>

#include "control/ControlCommands.h"
#include "control/SessionHost.h"
#include "control/TextCommands.h"
#include "platform/ControlChannel.h"
#include "platform/framework/Messages.h"

class CWnd;

namespace control {

class ControlSession {
  public:
    // host must outlive the session.
    explicit ControlSession(SessionHost& host) : m_host(host) {}
    ControlSession(const ControlSession&) = delete;
    ControlSession& operator=(const ControlSession&) = delete;

    // Opens the channel; its control messages are posted to window, which hands each to
    // TakeMessage and then OnControlMessage. True without opening anything when the program
    // registered no control message. False with the reason in error when the channel cannot be
    // opened; the session then works on, but no client can reach it.
    bool Open(CWnd* window, std::string& error);
    // Stops the receiver and removes the channel's socket. Safe to call twice.
    void Close();

    // True when message is the control message. It then counts as taken from the window's event
    // queue, which makes room for the receiver's next post.
    bool TakeMessage(UINT message);

    // A control message: 1 for the commands it knows (register, key mask, send display, a text
    // command waiting), 0 for the others, which change nothing.
    LRESULT OnControlMessage(WPARAM command, LPARAM argument);
    // Adds a text command, named by its first word (see TextCommandTable::Register).
    bool RegisterTextCommand(const std::string& word, TextHandler handler) {
        return m_textCommands.Register(word, std::move(handler));
    }
    // Registers clientWindow and acknowledges it with the simulator's handle. An earlier,
    // different client is first posted ControlDisplaced with clientWindow, at best effort: it is
    // replaced whether or not that reaches it. A handle the acknowledgement cannot reach leaves
    // no client.
    void AttachClient(uint64_t clientWindow);
    // The framebuffer to the registered client, waiting up to a second for its answer; an answer
    // of 0, or none, forgets it. Nothing happens with no client.
    void SendDisplayToClient();
    // A key mask the keypad sent, posted to the registered client.
    void NotifyClient(uint16_t mask);

    // The registered client's handle; 0 for none.
    uint64_t ClientWindow() const { return m_clientWindow; }
    const platform::ControlServer& Server() const { return m_server; }

  private:
    SessionHost& m_host;
    platform::ControlServer m_server;
    void RunTextCommand();

    uint64_t m_clientWindow = 0;
    TextCommandTable m_textCommands;
    COPYDATASTRUCT m_exportRecord;
    // The framebuffer as the last export took it, so that the display's lock is not held while
    // the client answers.
    std::array<uint8_t, kExportBytes> m_exportCopy{};
};

}  // namespace control
