#pragma once
// What the control session needs of the window it serves: the connected flag and the way to the
// gateway for injected key masks, and a picture of the display for the export. The handset
// window implements it; the session's tests record it. Every call runs on the user-interface
// thread.

#include <cstdint>
#include <span>

#include "control/ControlCommands.h"

namespace control {

class SessionHost {
  public:
    virtual ~SessionHost() = default;

    // Injected masks reach the gateway only while this holds; it may change between any two
    // calls.
    virtual bool IsConnected() const = 0;
    // A key mask for the gateway. The result is not the session's concern.
    virtual void SendKey(uint16_t mask) = 0;
    // Fills out with the framebuffer as it is now, one consistent picture: kExportBytes bytes,
    // bottom-up rows, blue, green, red, 0 for each pixel.
    virtual void CopyFramebuffer(std::span<uint8_t, kExportBytes> out) = 0;
};

}  // namespace control
