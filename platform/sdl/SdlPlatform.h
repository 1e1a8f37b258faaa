#pragma once
// The platform of the program: SDL2 video and timers on X11.

#include "platform/Platform.h"

namespace platform {

// The process-wide SDL platform; install it with SetCurrentPlatform.
IPlatform& SdlPlatform();

}  // namespace platform
