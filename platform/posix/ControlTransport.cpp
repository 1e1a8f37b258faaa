/*
 * Places the control channel's sockets in a per-user directory and refuses that directory unless
 * it belongs to this user alone. MakeControlDirectory takes the path from ControlDirectory,
 * creates the directory if needed and passes it to CheckControlDirectory; the two path functions
 * then name the sockets inside it. Failures come back as false with a message in error.
 */
#include "platform/posix/ControlTransport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/ControlChannel.h"
#include "platform/posix/UnixDatagram.h"

namespace platform {

std::string ControlDirectory() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] == '\0') {
        return "";
    }
    return std::string(runtime) + "/" + kControlChannelName;
}

bool CheckControlDirectory(const std::string& dir, std::string& error) {
    struct stat info {};
    // lstat does not follow links, so a symbolic link here is judged as itself and fails the
    // directory test below.
    if (lstat(dir.c_str(), &info) != 0) {
        error = ErrnoText("cannot inspect", dir);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        error = dir + " is not a directory";
        return false;
    }
    if (info.st_uid != getuid()) {
        error = dir + " belongs to another user";
        return false;
    }
    // Any group or other bit is enough to refuse: 0750 & 0077 leaves 0050, and the message reports
    // mode 0750.
    if ((info.st_mode & 0077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        error = dir + " is open to other users (mode " + mode + ")";
        return false;
    }
    return true;
}

bool MakeControlDirectory(std::string& dir, std::string& error) {
    dir = ControlDirectory();
    if (dir.empty()) {
        error = "XDG_RUNTIME_DIR is not set";
        return false;
    }
    if (mkdir(dir.c_str(), 0700) == 0) {
        // The umask may have taken bits we need; the mode is ours to set on a fresh directory.
        if (chmod(dir.c_str(), 0700) != 0) {
            error = ErrnoText("cannot set the mode of", dir);
            return false;
        }
    } else if (errno != EEXIST) {
        error = ErrnoText("cannot create", dir);
        return false;
    }
    // A directory that already existed arrives here with its mode untouched, so it is tested, not
    // repaired.
    return CheckControlDirectory(dir, error);
}

std::string ServerSocketPath(const std::string& dir) {
    return dir + "/simulator";
}

std::string ClientSocketPath(const std::string& dir, uint64_t handle) {
    return dir + "/client-" + std::to_string(handle);
}

}  // namespace platform
