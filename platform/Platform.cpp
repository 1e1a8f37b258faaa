/*
 * Keeps one unowned pointer to the installed platform, which must be set before CurrentPlatform
 * and outlive its use.
 */
#include "platform/Platform.h"

#include <cassert>

namespace platform {
namespace {
IPlatform* g_platform = nullptr;
}

IPlatform& CurrentPlatform() {
    assert(g_platform != nullptr && "SetCurrentPlatform first");
    return *g_platform;
}

void SetCurrentPlatform(IPlatform* platform) {
    g_platform = platform;
}

}  // namespace platform
