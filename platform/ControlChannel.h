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
// - A text command is a data copy tagged kTextCommandTag that client-N sends with N as its
//   sender; the simulator answers with a data copy tagged kTextAnswerTag to client-N, from its
//   own socket, and waits for nothing. Neither end answers these with a result.
// - Every datagram is checked for the sender's credentials; one from another user is dropped.
// The layouts are coded in ControlDatagram.h; posix/ carries them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/ControlDatagram.h"
#include "platform/framework/Messages.h"

class CWnd;

namespace platform {

inline constexpr char kControlChannelName[] = "7562DE6C-D6C1-4998-BA8F-D11F83DE9582";
inline constexpr uint32_t kCopyDataTimeoutMs = 1000;
// The command of the control message by which the receiver tells the window that a text
// command waits in TakeText. No client's control datagram may carry it: such are dropped.
inline constexpr uint32_t kTextCommandPosted = WM_COPYDATA;

// The channel's directory for the current user ($XDG_RUNTIME_DIR/<name>), or "" when
// XDG_RUNTIME_DIR is not set.
std::string ControlDirectory();

// The simulator's end. Open makes the directory (refusing one that is not the user's own with
// mode 0700), binds `simulator` (a socket left by a dead instance is replaced: the caller holds
// the single-instance lock) and starts a receiver thread that posts each valid control message
// to `window` as `message` with wParam the command and lParam the argument. A text command that
// came from client-N with sender N is kept for TakeText and posted as kTextCommandPosted with
// lParam N. Invalid datagrams and those of other users are dropped. At most kMaxPostsInFlight
// messages wait in the window's event queue at a time (text commands count too): the window
// calls OnMessageTaken as it takes each, and datagrams beyond the bound are dropped and
// counted, so a flood cannot fill the queue that other notices share.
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

    // User-interface thread, at a kTextCommandPosted message: the oldest text command that
    // waits, with its client's handle. False when none does.
    bool TakeText(uint64_t& handle, std::string& text);
    // A text answer to client-<handle>, sent as a data copy tagged kTextAnswerTag from the
    // channel's own socket; non-blocking, waits for nothing. False on any failure, for more
    // than kMaxTextBytes included.
    bool SendText(uint64_t handle, uint64_t sender, const std::string& text);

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

// Why a client's exchange with the simulator failed; each kind asks something else of the user.
enum class ControlFailure {
    kNoChannel,    // XDG_RUNTIME_DIR is not set, or the directory is not this user's alone
    kNotRunning,   // no simulator: its directory or socket is missing, or left by one that ended
    kEnded,        // the simulator went away while the client was talking to it
    kUnreachable,  // the simulator's socket refused for another reason
    kQueueFull,    // the simulator's queue stayed full until the deadline
    kNotRead,      // the simulator had not read the message by the deadline
    kInterrupted,  // SIGINT or SIGTERM ended a wait (ControlClient::CatchInterrupts)
    kLocal,        // this side failed: a socket could not be made, bound or waited on
};

struct ControlError {
    ControlFailure failure = ControlFailure::kLocal;
    std::string message;  // one line: what failed and where, with the system's reason
};

// A client's end, used by tools and tests. It sends in one of two ways: Connect and
// SendAndWait through a sender of its own connected to the simulator's socket, which sees
// when the simulator has read a message and tells a missing simulator from a stopped one; or
// Open and Send from client-<handle>, the socket it binds in the channel's directory for what
// the simulator sends back.
class ControlClient {
  public:
    using Deadline = std::chrono::steady_clock::time_point;

    ControlClient();
    ~ControlClient();
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    // Checks the channel's directory and connects the sender. Binds nothing.
    bool Connect(ControlError& error);
    // Sends one control message through the sender and returns once the simulator's receiver
    // has read it: a datagram stays charged to its sender until then. A full queue is waited
    // out until the deadline (kQueueFull after it); kNotRead when the simulator has not read
    // the message by then, kEnded when it has gone.
    bool SendAndWait(uint32_t command, uint64_t argument, Deadline deadline, ControlError& error);
    // Whether the simulator's socket has lost its simulator (a file nobody holds) or is gone.
    // Sends nothing. False before Connect or Open.
    bool SimulatorEnded() const;
    // The simulator's socket; "" before Connect or Open.
    std::string SimulatorPath() const;

    // Binds client-<handle> after checking the directory; handle 0 picks the process id.
    bool Open(uint64_t handle, ControlError& error);
    bool Open(uint64_t handle, std::string& error);
    // Closes the sender and the bound socket, removing its file.
    void Close();
    uint64_t Handle() const;

    // Sends a control message to the simulator from the bound socket without waiting. False
    // when it cannot be delivered.
    bool Send(uint32_t command, uint64_t argument);
    // Sends a text command (at most kMaxTextBytes) from the bound socket, waiting out a full
    // queue until the deadline; its answer comes to Receive as a data copy tagged
    // kTextAnswerTag from the simulator.
    bool SendText(const std::string& text, Deadline deadline, ControlError& error);

    // What arrives at the client.
    struct Received {
        enum class Kind { kNothing, kControl, kCopyData } kind = Kind::kNothing;
        ControlDatagram control;
        bool fromSimulator = false;  // sent from the simulator's own socket
        uint64_t sender = 0;         // data copy: the sender handle
        uint32_t dwData = 0;
        std::string data;  // data copy: the bytes
    };
    enum class Wait { kGot, kTimeout, kInterrupted, kFailed };
    // Waits on the bound socket until the deadline (for ever when `forever`) for one datagram
    // from the same user: a control message or a data copy; others are dropped. A data copy is
    // answered with `copyResult` before this returns (0 makes the simulator forget the client),
    // unless it came from the simulator's own socket (a text answer), where nobody waits.
    // kFailed with error set when the socket cannot be waited on or read.
    Wait Receive(bool forever, Deadline deadline, Received& received, ControlError& error,
                 uint64_t copyResult = 1);
    // The same for up to `timeoutMs` (-1: no limit); kNothing unless something came.
    Received Receive(int timeoutMs, uint64_t copyResult = 1);

    // From this call on SIGINT and SIGTERM no longer end the program: they end every client's
    // waits early (kInterrupted), so that the caller can remove its socket on the way out.
    // Outside the waits they are blocked, so none slips in between a check and a wait. A
    // closed pipe then gives EPIPE rather than SIGPIPE.
    static void CatchInterrupts();
    static bool Interrupted();

  private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace platform
