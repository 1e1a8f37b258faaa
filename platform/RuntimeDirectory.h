#pragma once
// The runtime directory: where the single-instance lock and the control channel live. A program
// may name it for itself (quibb-mini --runtime-dir, quibb-ctl --runtime-dir); otherwise it is
// $XDG_RUNTIME_DIR, and "" when that is not set.
//
// The control channel binds Unix sockets in "<dir>/<channel name>/", and a socket's address
// holds at most 107 bytes of path. The longest names bound there take 22 characters: a Python
// client's "client-" and a handle of 13 digits, or the simulator's "copy-<pid>-<exchange>"
// through its first billion screen copies. A directory longer than kMaxRuntimeDirectoryLength
// leaves no room for them and is refused at start, with the limit named, rather than failing
// later at some bind.

#include <cstddef>
#include <string>

namespace platform {

inline constexpr std::size_t kMaxRuntimeDirectoryLength = 107 - 38 - 22;  // 47

// Call once, at start, before any thread runs. An empty dir goes back to XDG_RUNTIME_DIR.
void SetRuntimeDirectory(const std::string& dir);
// The named directory, else $XDG_RUNTIME_DIR, else "".
std::string RuntimeDirectory();
// True when SetRuntimeDirectory named one.
bool RuntimeDirectoryGiven();
// How to name the directory's origin in a message: "--runtime-dir" or "XDG_RUNTIME_DIR".
const char* RuntimeDirectorySource();
// A client that binds only "client-<process id>" (at most 14 characters) has room for more.
inline constexpr std::size_t kMaxClientRuntimeDirectoryLength = 107 - 38 - 14;  // 55

// False, with one line that names the directory, its length and the limit, when dir is longer
// than limit.
bool CheckRuntimeDirectoryLength(const std::string& dir, std::string& error,
                                 std::size_t limit = kMaxRuntimeDirectoryLength);

}  // namespace platform
