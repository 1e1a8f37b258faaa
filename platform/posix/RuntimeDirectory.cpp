#include "platform/RuntimeDirectory.h"

#include <cstdlib>

namespace platform {
namespace {

// Written once at start, before any thread; read afterwards.
std::string& Given() {
    static std::string dir;
    return dir;
}

}  // namespace

void SetRuntimeDirectory(const std::string& dir) {
    Given() = dir;
}

std::string RuntimeDirectory() {
    if (!Given().empty()) {
        return Given();
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime != nullptr ? std::string(runtime) : std::string();
}

bool RuntimeDirectoryGiven() {
    return !Given().empty();
}

const char* RuntimeDirectorySource() {
    return RuntimeDirectoryGiven() ? "--runtime-dir" : "XDG_RUNTIME_DIR";
}

bool CheckRuntimeDirectoryLength(const std::string& dir, std::string& error, std::size_t limit) {
    if (dir.size() <= limit) {
        return true;
    }
    error = "the runtime directory \"" + dir + "\" (" + RuntimeDirectorySource() + ") is " +
            std::to_string(dir.size()) + " characters long; the control channel's socket " +
            "addresses leave room for at most " + std::to_string(limit) + ": use a shorter one";
    return false;
}

}  // namespace platform
