#include <cstdio>

#include "app/CSIPPHONEApp.h"
#include "app/ProgramOptions.h"
#include "control/ControlCommands.h"
#include "platform/Platform.h"
#include "platform/framework/Audio.h"
#include "platform/headless/HeadlessPlatform.h"
#include "platform/sdl/SdlAudio.h"
#include "platform/sdl/SdlPlatform.h"

int main(int argc, char** argv) {
    const ProgramOptions options = ParseProgramOptions(argc, argv);
    switch (options.request) {
        case ProgramOptions::Request::kHelp:
            std::fputs(UsageText(), stdout);
            return 0;
        case ProgramOptions::Request::kVersion:
            std::printf("quibb-mini %s\n", QUIBB_VERSION);
            return 0;
        case ProgramOptions::Request::kRun:
            break;
    }
    platform::SetCurrentPlatform(options.headless ? &platform::TheHeadlessPlatform()
                                                  : &platform::SdlPlatform());
    platform::SetCurrentAudioDriver(&platform::SdlAudio());
    control::RegisterControlMessage();
    static CSIPPHONEApp theApp;
    theApp.SetCommandLine(options);
    theApp.InitInstance();
    return theApp.ExitCode();
}
