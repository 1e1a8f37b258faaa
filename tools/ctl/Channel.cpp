#include "tools/ctl/Channel.h"

#include <algorithm>
#include <chrono>
#include <functional>

#include "control/ControlCommands.h"

namespace ctl {
namespace {

using SteadyClock = std::chrono::steady_clock;
using platform::ControlClient;
using platform::ControlFailure;

// A copy comes within milliseconds; after this long another client has likely taken our place.
constexpr auto kCopyWait = std::chrono::milliseconds(250);
// How often a watcher looks whether the simulator is still there.
constexpr auto kEndedCheckPeriod = std::chrono::milliseconds(500);

const char kStartHint[] =
    "start quibb-mini, or set XDG_RUNTIME_DIR to the one the simulator runs with";
const char kStoppedHint[] = "is it stopped (kill -CONT) or hung?";

Error NoSimulator(const std::string& message) {
    return Error{Failure::kNoSimulator, message};
}

Error NotAnswering(const std::string& message) {
    return Error{Failure::kNotAnswering, message};
}

// The platform's failure as the exit statuses group them, with what to do where it helps.
Error FromPlatform(const platform::ControlError& error) {
    switch (error.failure) {
        case ControlFailure::kNotRunning:
            return NoSimulator(error.message + "; " + kStartHint);
        case ControlFailure::kNoChannel:
        case ControlFailure::kEnded:
        case ControlFailure::kUnreachable:
            return NoSimulator(error.message);
        case ControlFailure::kQueueFull:
        case ControlFailure::kNotRead:
            return NotAnswering(error.message + "; " + kStoppedHint);
        case ControlFailure::kInterrupted:
        case ControlFailure::kLocal:
            break;
    }
    return Error{Failure::kLocal, error.message};
}

Channel::Wait FromPlatform(ControlClient::Wait wait) {
    switch (wait) {
        case ControlClient::Wait::kGot:
            return Channel::Wait::kGot;
        case ControlClient::Wait::kTimeout:
            return Channel::Wait::kTimeout;
        case ControlClient::Wait::kInterrupted:
            return Channel::Wait::kInterrupted;
        case ControlClient::Wait::kFailed:
            break;
    }
    return Channel::Wait::kFailed;
}

}  // namespace

void CatchInterrupts() {
    ControlClient::CatchInterrupts();
}

bool Interrupted() {
    return ControlClient::Interrupted();
}

bool Channel::Connect(Error& error) {
    platform::ControlError failure;
    if (!m_client.Connect(failure)) {
        error = FromPlatform(failure);
        return false;
    }
    return true;
}

bool Channel::Send(uint32_t command, uint64_t argument, Deadline deadline, Error& error) {
    platform::ControlError failure;
    if (!m_client.SendAndWait(command, argument, deadline, failure)) {
        error = FromPlatform(failure);
        return false;
    }
    return true;
}

bool Channel::Register(Deadline deadline, uint64_t& simulatorHandle, Error& error) {
    platform::ControlError failure;
    // Bound once: the handle is the process id, and another registration reuses the socket.
    if (m_client.Handle() == 0 && !m_client.Open(0, failure)) {
        error = FromPlatform(failure);
        return false;
    }
    if (!Send(control::ControlRegister, m_client.Handle(), deadline, error)) {
        return false;
    }
    ControlClient::Received reply;
    if (!AwaitReply(
            deadline, "did not acknowledge the registration",
            [](const ControlClient::Received& r) {
                return r.kind == ControlClient::Received::Kind::kControl &&
                       r.control.command == control::ControlAcknowledge;
            },
            reply, error)) {
        return false;
    }
    simulatorHandle = reply.control.argument;
    return true;
}

bool Channel::FetchDisplay(Deadline deadline, std::vector<uint8_t>& framebuffer, Error& error) {
    // The copy goes to whichever client is registered, and another may register between our
    // registration and our request: then the copy does not come, and we try again.
    for (;;) {
        const Deadline attemptDeadline = std::min(deadline, SteadyClock::now() + kCopyWait);
        uint64_t simulatorHandle = 0;
        if (!Register(deadline, simulatorHandle, error) ||
            !Send(control::ControlSendDisplay, 0, deadline, error)) {
            return false;
        }
        for (;;) {
            ControlClient::Received copy;
            platform::ControlError failure;
            const ControlClient::Wait wait =
                m_client.Receive(false, attemptDeadline, copy, failure);
            if (wait == ControlClient::Wait::kTimeout) {
                break;
            }
            if (wait != ControlClient::Wait::kGot) {
                error = FromPlatform(failure);
                return false;
            }
            if (copy.kind == ControlClient::Received::Kind::kCopyData &&
                copy.dwData == control::kExportTag && copy.data.size() == control::kExportBytes) {
                framebuffer.assign(copy.data.begin(), copy.data.end());
                return true;
            }
        }
        if (SteadyClock::now() >= deadline) {
            error = NotAnswering("no screen came from the simulator at " +
                                 m_client.SimulatorPath() + "; " + kStoppedHint);
            return false;
        }
    }
}

bool Channel::RunText(const std::string& command, Deadline deadline, std::string& answer,
                      Error& error) {
    platform::ControlError failure;
    if ((m_client.Handle() == 0 && !m_client.Open(0, failure)) ||
        !m_client.SendText(command, deadline, failure)) {
        error = FromPlatform(failure);
        return false;
    }
    ControlClient::Received reply;
    if (!AwaitReply(
            deadline, "did not answer the command",
            [](const ControlClient::Received& r) {
                return r.kind == ControlClient::Received::Kind::kCopyData &&
                       r.dwData == platform::kTextAnswerTag;
            },
            reply, error)) {
        return false;
    }
    answer = reply.data;
    return true;
}

bool Channel::AwaitReply(Deadline deadline, const char* silence,
                         const std::function<bool(const ControlClient::Received&)>& wanted,
                         ControlClient::Received& reply, Error& error) {
    platform::ControlError failure;
    for (;;) {
        switch (m_client.Receive(false, deadline, reply, failure)) {
            case ControlClient::Wait::kGot:
                break;
            case ControlClient::Wait::kTimeout:
                error = NotAnswering("the simulator at " + m_client.SimulatorPath() + " " +
                                     silence + "; " + kStoppedHint);
                return false;
            case ControlClient::Wait::kInterrupted:
            case ControlClient::Wait::kFailed:
                error = FromPlatform(failure);
                return false;
        }
        // Anything else that comes meanwhile (a key mask, a stale copy) is passed over.
        if (reply.fromSimulator && wanted(reply)) {
            return true;
        }
    }
}

Channel::Wait Channel::NextKeyMask(bool forever, Deadline deadline, uint64_t& mask, Error& error) {
    for (;;) {
        // A simulator that ends sends no word: it is looked for between short waits.
        const Deadline slice = SteadyClock::now() + kEndedCheckPeriod;
        ControlClient::Received message;
        platform::ControlError failure;
        const ControlClient::Wait wait =
            m_client.Receive(false, forever ? slice : std::min(deadline, slice), message, failure);
        if (wait == ControlClient::Wait::kTimeout && (forever || SteadyClock::now() < deadline)) {
            if (m_client.SimulatorEnded()) {
                error = NoSimulator("the simulator at " + m_client.SimulatorPath() + " has ended");
                return Wait::kFailed;
            }
            continue;
        }
        if (wait != ControlClient::Wait::kGot) {
            if (wait == ControlClient::Wait::kFailed) {
                error = FromPlatform(failure);
            }
            return FromPlatform(wait);
        }
        if (message.kind != ControlClient::Received::Kind::kControl || !message.fromSimulator) {
            continue;
        }
        if (message.control.command == control::ControlKeyMask) {
            mask = message.control.argument;
            return Wait::kGot;
        }
        if (message.control.command == control::ControlDisplaced) {
            error = Error{Failure::kDisplaced,
                          "another client took the registration with the simulator at " +
                              m_client.SimulatorPath() + "; no more keys come here"};
            return Wait::kFailed;
        }
    }
}

}  // namespace ctl
