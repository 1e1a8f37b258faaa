#pragma once
// The address of a Unix socket at a path, for the POSIX services that bind or reach one.

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <string>

namespace platform {

// False when the path does not fit the address.
inline bool MakeUnixAddress(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

}  // namespace platform
