/*
 * Registers the control channel's name as a window message and keeps its number in an atomic for
 * later readers.
 */
#include "control/ControlCommands.h"

#include <atomic>

#include "platform/ControlChannel.h"

namespace control {

namespace {
std::atomic<UINT> g_controlMessage{0};
}  // namespace

UINT RegisterControlMessage() {
    g_controlMessage = platform::RegisterWindowMessage(platform::kControlChannelName);
    return g_controlMessage;
}

UINT ControlMessage() {
    return g_controlMessage;
}

}  // namespace control
