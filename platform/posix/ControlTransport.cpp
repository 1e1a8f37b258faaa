#include "platform/posix/ControlTransport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/ControlChannel.h"
#include "platform/RuntimeDirectory.h"
#include "platform/posix/UnixDatagram.h"

namespace platform {

std::string ControlDirectory() {
    const std::string runtime = RuntimeDirectory();
    if (runtime.empty()) {
        return "";
    }
    return runtime + "/" + kControlChannelName;
}

DirectoryInspection InspectControlDirectory(const std::string& dir) {
    using State = DirectoryInspection::State;
    DirectoryInspection inspection;
    struct stat info {};
    if (lstat(dir.c_str(), &info) != 0) {
        inspection.error = errno;
        inspection.state = errno == ENOENT ? State::kMissing : State::kUninspectable;
        return inspection;
    }
    inspection.mode = static_cast<unsigned>(info.st_mode & 07777);
    if (!S_ISDIR(info.st_mode)) {
        inspection.state = State::kNotADirectory;
    } else if (info.st_uid != getuid()) {
        inspection.state = State::kOtherUser;
    } else if ((info.st_mode & 0077) != 0) {
        inspection.state = State::kOpen;
    } else {
        inspection.state = State::kPrivate;
    }
    return inspection;
}

bool CheckControlDirectory(const std::string& dir, std::string& error) {
    using State = DirectoryInspection::State;
    const DirectoryInspection inspection = InspectControlDirectory(dir);
    switch (inspection.state) {
        case State::kPrivate:
            return true;
        case State::kMissing:
        case State::kUninspectable:
            errno = inspection.error;
            error = ErrnoText("cannot inspect", dir);
            return false;
        case State::kNotADirectory:
            error = dir + " is not a directory";
            return false;
        case State::kOtherUser:
            error = dir + " belongs to another user";
            return false;
        case State::kOpen:
            break;
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", inspection.mode);
    error = dir + " is open to other users (mode " + mode + ")";
    return false;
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
