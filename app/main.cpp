/*
 * Answers --help and --version before any platform is chosen, then takes --headless out of argv,
 * sets the platform and the audio driver, and runs the application object, whose exit code becomes
 * the program's.
 */
#include <cstdio>
#include <cstring>

#include "app/CSIPPHONEApp.h"
#include "control/ControlCommands.h"
#include "platform/Audio.h"
#include "platform/Platform.h"
#include "platform/headless/HeadlessPlatform.h"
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
    // --headless picks the platform without a display; the rest of the command line never
    // sees it.
    bool headless = false;
    int kept = argc > 0 ? 1 : 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--headless") == 0) {
            headless = true;
        } else {
            // Compacts argv in place; kept never passes i, so no unread entry is overwritten. For
            // "prog --headless -d 2" it ends at 3.
            argv[kept++] = argv[i];
        }
    }
    argv[kept] = nullptr;
    argc = kept;
    platform::SetCurrentPlatform(headless ? &platform::TheHeadlessPlatform()
                                          : &platform::SdlPlatform());
    platform::SetCurrentAudioDriver(&platform::SdlAudio());
    control::RegisterControlMessage();
    // A local static is constructed when control gets here, thus after the platform and audio
    // driver are set.
    static CSIPPHONEApp theApp;
    theApp.SetCommandLine(argc, argv);
    theApp.InitInstance();
    return theApp.ExitCode();
}
