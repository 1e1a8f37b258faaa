#pragma once
// quibb-ctl's exchanges with the simulator, on the platform's control client
// (platform/ControlChannel.h): sending and waiting until the simulator has read, registering,
// fetching the display and hearing key masks, each failure in the words and kinds the
// program's exit statuses tell apart, and the text commands with their answers.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/ControlChannel.h"

namespace ctl {

enum class Failure {
    kNoSimulator,   // no channel, no socket, or one left by a simulator that has ended
    kNotAnswering,  // the socket is there but nothing reads it or nothing comes back
    kLocal,         // this program could not make or bind its own socket
    kDisplaced,     // another client's registration took this one's place
};

struct Error {
    Failure failure = Failure::kLocal;
    std::string message;  // one line: the cause and, where there is one, what to do
};

using Deadline = platform::ControlClient::Deadline;

// From this call on, SIGINT and SIGTERM only make waits of the channel end early (Wait::
// kInterrupted) instead of ending the program, so that the client socket is removed on the way
// out. A closed stdout then gives EPIPE rather than SIGPIPE.
void CatchInterrupts();
bool Interrupted();

class Channel {
  public:
    // Checks the channel's directory and connects a sender to the simulator's socket.
    bool Connect(Error& error);

    // Sends one control message and returns once the simulator's receiver has read it, or fails
    // with kNotAnswering at the deadline. A full queue is waited out until then.
    bool Send(uint32_t command, uint64_t argument, Deadline deadline, Error& error);

    // Binds client-<process id>, registers it and waits for the acknowledgement. The simulator
    // has one client at a time: this ends the registration of any other.
    bool Register(Deadline deadline, uint64_t& simulatorHandle, Error& error);

    // Registers, asks for the framebuffer and waits for the copy (65536 bytes, as the
    // simulator lays them out); registers and asks again while another client takes the copy.
    bool FetchDisplay(Deadline deadline, std::vector<uint8_t>& framebuffer, Error& error);

    // Sends one text command from client-<process id> (bound here once) and waits for its
    // answer: "ok ...", or "error: ..." when the simulator refused it. Registers nothing.
    bool RunText(const std::string& command, Deadline deadline, std::string& answer, Error& error);

    enum class Wait { kGot, kTimeout, kInterrupted, kFailed };
    // Waits for the next key mask that the simulator reports (forever when `forever`). Needs
    // Register first. Fails with kNoSimulator within a second once the simulator has ended, and
    // with kDisplaced when the simulator says another client has registered: the masks that
    // came before that have all been returned.
    Wait NextKeyMask(bool forever, Deadline deadline, uint64_t& mask, Error& error);

  private:
    // Receives until a message from the simulator that wanted() takes; passes others over.
    // Fails with "the simulator at PATH <silence>" when none comes in time.
    bool AwaitReply(Deadline deadline, const char* silence,
                    const std::function<bool(const platform::ControlClient::Received&)>& wanted,
                    platform::ControlClient::Received& reply, Error& error);

    platform::ControlClient m_client;
};

}  // namespace ctl
