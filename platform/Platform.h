#pragma once
// What the program takes from the platform as a whole: starting it, its windows, message boxes.
// The program installs the SDL implementation; tests install the null one (platform/null).

#include <memory>
#include <string>

#include "platform/framework/Wnd.h"

namespace platform {

class IPlatform {
  public:
    virtual ~IPlatform() = default;
    // Readies what the program needs before any window: writes that never raise SIGPIPE and the
    // connection to the display. False with a one-line reason.
    virtual bool Start(std::string& error) = 0;
    virtual void Stop() = 0;
    virtual std::unique_ptr<IWindowBackend> CreateWindowBackend() = 0;
    // A message box with an OK button and a warning icon; returns when it was closed. Writes the
    // text to stderr as well, so it is seen where no box can be shown.
    virtual void MessageBox(const std::string& text, const std::string& caption) = 0;
};

IPlatform& CurrentPlatform();
void SetCurrentPlatform(IPlatform* platform);

}  // namespace platform
