#pragma once
// quibb-ctl's end of the simulator's control channel. It speaks the datagrams itself (the
// layouts come from platform/ControlChannel.h) because it needs two things the platform's
// client hides: knowing when the simulator has read a datagram, and telling "no simulator"
// apart from "a simulator that does not answer".

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace ctl {

enum class Failure {
    kNoSimulator,   // no channel, no socket, or one left by a simulator that has ended
    kNotAnswering,  // the socket is there but nothing reads it or nothing comes back
    kLocal,         // this program could not make or bind its own socket
};

struct Error {
    Failure failure = Failure::kLocal;
    std::string message;  // one line: the cause and, where there is one, what to do
};

using Deadline = std::chrono::steady_clock::time_point;

// From this call on, SIGINT and SIGTERM only make waits of the channel end early (Wait::
// kInterrupted) instead of ending the program, so that the client socket is removed on the way
// out. A closed stdout then gives EPIPE rather than SIGPIPE.
void CatchInterrupts();
bool Interrupted();

class Channel {
  public:
    Channel() = default;
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Checks the channel's directory and connects a sender to the simulator's socket.
    bool Connect(Error& error);

    // Sends one control message and returns once the simulator's receiver has read it, or fails
    // with kNotAnswering at the deadline. A full queue is waited out until then. Its socket's
    // queue shows what the simulator has not read yet.
    bool Send(uint32_t command, uint64_t argument, Deadline deadline, Error& error);

    // Binds client-<process id>, registers it and waits for the acknowledgement. The simulator
    // has one client at a time: this ends the registration of any other.
    bool Register(Deadline deadline, uint64_t& simulatorHandle, Error& error);

    // Registers, asks for the framebuffer and waits for the copy (65536 bytes, as the
    // simulator lays them out); registers and asks again while another client takes the copy.
    bool FetchDisplay(Deadline deadline, std::vector<uint8_t>& framebuffer, Error& error);

    enum class Wait { kGot, kTimeout, kInterrupted, kFailed };
    // Waits for the next key mask that the simulator reports (forever when `forever`). Needs
    // Register first. Fails with kNoSimulator within a second once the simulator has ended.
    Wait NextKeyMask(bool forever, Deadline deadline, uint64_t& mask, Error& error);

    const std::string& SimulatorPath() const { return m_simulatorPath; }

  private:
    struct Incoming {
        std::vector<uint8_t> bytes;
        std::string fromPath;
    };
    Wait Receive(bool forever, Deadline deadline, Incoming& incoming, Error& error);
    bool Bind(Error& error);
    bool WaitUntilRead(Deadline deadline, Error& error);
    // Waits until the simulator's queue has room or `until`; false on an interruption.
    bool WaitForRoom(Deadline until, Error& error);
    // Whether the simulator's socket is left without the simulator, or gone.
    bool SimulatorEnded() const;

    std::string m_directory;
    std::string m_simulatorPath;
    int m_sender = -1;
    int m_receiver = -1;
    std::string m_boundPath;
    uint64_t m_boundInode = 0;
};

}  // namespace ctl
