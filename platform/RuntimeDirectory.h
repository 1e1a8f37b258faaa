#pragma once
// The runtime directory: where the single-instance lock and the control channel live. A program
// may name it for itself (quibb-mini --runtime-dir, quibb-ctl --runtime-dir); otherwise it is
// $XDG_RUNTIME_DIR, and "" when that is not set.
//
// The control channel binds Unix sockets in "<dir>/<channel name>/", and a socket's address
// holds at most 107 bytes of path, so a directory longer than kMaxRuntimeDirectoryLength leaves
// no room for the longest of them ("client-" and a 20-digit handle). Such a directory is refused
// at start, with the limit named, rather than failing later at some bind.

#include <cstddef>
#include <string>

namespace platform {

inline constexpr std::size_t kMaxRuntimeDirectoryLength = 42;

// Call once, at start, before any thread runs. An empty dir goes back to XDG_RUNTIME_DIR.
void SetRuntimeDirectory(const std::string& dir);
// The named directory, else $XDG_RUNTIME_DIR, else "".
std::string RuntimeDirectory();
// True when SetRuntimeDirectory named one.
bool RuntimeDirectoryGiven();
// How to name the directory's origin in a message: "--runtime-dir" or "XDG_RUNTIME_DIR".
const char* RuntimeDirectorySource();
// False, with one line that names the directory, its length and the limit, when dir is too long
// for the control channel's socket addresses.
bool CheckRuntimeDirectoryLength(const std::string& dir, std::string& error);

}  // namespace platform
