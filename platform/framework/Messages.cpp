#include "platform/framework/Messages.h"

#include <map>
#include <mutex>
#include <string>

namespace platform {
namespace {

// Registered numbers end where the message range ends.
constexpr UINT kRegisteredLast = 0xFFFF;

}  // namespace

UINT RegisterWindowMessage(const char* name) {
    if (name == nullptr || name[0] == '\0') {
        return 0;
    }
    static std::mutex lock;
    static std::map<std::string, UINT> numbers;
    std::lock_guard<std::mutex> guard(lock);
    const auto found = numbers.find(name);
    if (found != numbers.end()) {
        return found->second;
    }
    const UINT next = WM_REGISTERED_FIRST + static_cast<UINT>(numbers.size());
    if (next > kRegisteredLast) {
        return 0;
    }
    numbers.emplace(name, next);
    return next;
}

}  // namespace platform
