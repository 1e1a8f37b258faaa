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

// How the channel's directory stands. It must be the user's alone, mode 0700: anybody who
// could write there could stand in for either end.
struct DirectoryInspection {
    enum class State { kPrivate, kMissing, kUninspectable, kNotADirectory, kOtherUser, kOpen };
    State state = State::kMissing;
    unsigned mode = 0;  // the permission bits, as lstat gives them
    int error = 0;      // kUninspectable: errno
};
// lstat, so that a link is no directory.
DirectoryInspection InspectControlDirectory(const std::string& dir);
// False with error set unless the directory is private.
bool CheckControlDirectory(const std::string& dir, std::string& error);
// Makes the directory when it is missing, then checks it. dir is set to its path.
bool MakeControlDirectory(std::string& dir, std::string& error);

std::string ServerSocketPath(const std::string& dir);
std::string ClientSocketPath(const std::string& dir, uint64_t handle);

}  // namespace platform
