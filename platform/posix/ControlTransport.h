#pragma once
// What the control channel's two ends share: the directory, the sockets' names in it and the
// size of a receive buffer. ControlDirectory() itself is declared in platform/ControlChannel.h.

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ControlDatagram.h"

namespace platform {

// Room for the largest data copy and then some, so that MSG_TRUNC tells an over-long one apart.
inline constexpr std::size_t kControlReceiveBufferBytes =
    kCopyDataHeaderBytes + kMaxCopyDataBytes + 64;

// The directory must be the user's alone, mode 0700: anybody who could write there could stand
// in for either end. False with error set otherwise.
bool CheckControlDirectory(const std::string& dir, std::string& error);
// Makes the directory when it is missing, then checks it. dir is set to its path.
bool MakeControlDirectory(std::string& dir, std::string& error);

std::string ServerSocketPath(const std::string& dir);
std::string ClientSocketPath(const std::string& dir, uint64_t handle);

}  // namespace platform
