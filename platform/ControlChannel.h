#pragma once
// The control channel between the simulator and another local program of the same user.
//
// Transport (fixed; other programs speak it):
// - Directory $XDG_RUNTIME_DIR/7562DE6C-D6C1-4998-BA8F-D11F83DE9582/, mode 0700, made by the
//   simulator. The simulator's Unix datagram socket there is `simulator`; a client with handle N
//   binds `client-N` (N in decimal). The simulator's own handle is its process id.
// - A control message is one 16-byte datagram, little-endian: u32 command, u32 0, u64 argument.
// - The data-copy message is 24 + cbData bytes: u32 0x004A, u32 0, u64 sender handle,
//   u32 dwData, u32 cbData, then the bytes. It is sent from a socket bound for that one exchange;
//   the client answers with one 8-byte datagram (u64 result) to that socket's address.
// - Every datagram is checked for the sender's credentials; one from another user is dropped.
// The layouts are coded in ControlDatagram.h; posix/ carries them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/ControlDatagram.h"
#include "platform/Messages.h"

class CWnd;

namespace platform {

inline constexpr char kControlChannelName[] = "7562DE6C-D6C1-4998-BA8F-D11F83DE9582";
inline constexpr uint32_t kCopyDataTimeoutMs = 1000;

// The channel's directory for the current user ($XDG_RUNTIME_DIR/<name>), or "" when
// XDG_RUNTIME_DIR is not set.
std::string ControlDirectory();

// The simulator's end. Open makes the directory (refusing one that is not the user's own with
// mode 0700), binds `simulator` (a socket left by a dead instance is replaced: the caller holds
// the single-instance lock) and starts a receiver thread that posts each valid control message
// to `window` as `message` with wParam the command and lParam the argument. Invalid datagrams and
// those of other users are dropped. At most kMaxPostsInFlight messages wait in the window's event
// queue at a time: the window calls OnMessageTaken as it takes each, and datagrams beyond the
// bound are dropped and counted, so a flood cannot fill the queue that other notices share.
class ControlServer {
  public:
    ControlServer();
    ~ControlServer();  // Close()
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    bool Open(CWnd* window, UINT message, std::string& error);
    // Stops the receiver, joins it and removes the socket. Safe to call twice.
    void Close();

    // Posts a control message to client-<handle>; non-blocking. False on any failure (handle 0,
    // no such socket, refused, queue full, channel not open).
    bool Post(uint64_t handle, uint32_t command, uint64_t argument);
    // Sends the data-copy message to client-<handle> and waits up to `timeoutMs` for its answer.
    // Returns the client's result; 0 when the send fails or no answer comes in time.
    LRESULT SendCopyData(uint64_t handle, uint64_t sender, const COPYDATASTRUCT& record,
                         uint32_t timeoutMs = kCopyDataTimeoutMs);

    // The simulator's own handle: the process id.
    static uint64_t OwnHandle();

    static constexpr int kMaxPostsInFlight = 64;
    // User-interface thread: one posted control message has been taken from the queue.
    void OnMessageTaken();
    // Valid control datagrams dropped because too many were waiting or the post failed.
    uint64_t DroppedMessages() const;

  private:
    struct State;
    std::unique_ptr<State> m_state;
};

// A client's end, used by tools and tests. Binds client-<handle> in the channel's directory.
class ControlClient {
  public:
    ControlClient();
    ~ControlClient();
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    // Handle 0 picks the process id.
    bool Open(uint64_t handle, std::string& error);
    void Close();
    uint64_t Handle() const;

    // Sends a control message to the simulator. False when it cannot be delivered.
    bool Send(uint32_t command, uint64_t argument);

    // What arrives at the client.
    struct Received {
        enum class Kind { kNothing, kControl, kCopyData } kind = Kind::kNothing;
        ControlDatagram control;
        uint64_t sender = 0;  // data copy: the sender handle
        uint32_t dwData = 0;
        std::string data;  // data copy: the bytes
    };
    // Waits up to `timeoutMs` (-1: no limit) for one datagram from the same user. A data copy is
    // answered with `copyResult` before this returns (0 makes the simulator forget the client).
    Received Receive(int timeoutMs, uint64_t copyResult = 1);

  private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace platform
