#include <cstdio>
#include <cstring>

#include "app/CSIPPHONEApp.h"
#include "control/ControlCommands.h"
#include "platform/Audio.h"
#include "platform/Platform.h"
#include "platform/sdl/SdlAudio.h"
#include "platform/sdl/SdlPlatform.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(UsageText(), stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("quibb-mini %s\n", QUIBB_VERSION);
            return 0;
        }
    }
    platform::SetCurrentPlatform(&platform::SdlPlatform());
    platform::SetCurrentAudioDriver(&platform::SdlAudio());
    control::RegisterControlMessage();
    static CSIPPHONEApp theApp;
    theApp.SetCommandLine(argc, argv);
    theApp.InitInstance();
    return theApp.ExitCode();
}
