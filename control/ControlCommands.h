#pragma once
// The commands of the control message and the program-wide number of that message.

#include <cstdint>

#include "platform/framework/Messages.h"

namespace control {

enum ControlCommand : uint32_t {
    ControlRegister = 0,     // client to simulator: the client's window handle
    ControlAcknowledge = 1,  // simulator to client: the simulator's window handle
    ControlKeyMask = 2,      // both ways: a key mask in the low 16 bits
    ControlSendDisplay = 3,  // client to simulator: asks for the framebuffer
    // Simulator to client: another registration has taken this client's place; the handle that
    // registered (0 for none). A client that registers again with its own handle hears nothing
    // of it. The simulator takes it from no client (result 0).
    ControlDisplaced = 4,
};

inline constexpr uint32_t kExportTag = 0;
inline constexpr uint32_t kExportBytes = 65536;

// Registers the control message's name once, at program start before any window exists; the
// number stays for the life of the program. 0 until then.
UINT RegisterControlMessage();
UINT ControlMessage();

}  // namespace control
