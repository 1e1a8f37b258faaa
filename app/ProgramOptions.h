#pragma once
// The program's command line, read once, by main, before anything starts: the requests that end
// the program at once, the choice of platform, the program's own long options, and the scale
// option's walk (CFrontendCmdLine) over what they leave, with a warning for each parameter
// that walk ignores.
//
//   --help, --version      the usage text or the version, and no run
//   --headless             no display and no window: main starts the headless platform
//   --gateway ADDR[:PORT]  the gateway to use, ahead of the configuration file and the default
//   --trace                every frame and connection event on stderr
//   --capture FILE         the conversation as a capture file
//   --ready-file FILE      a record of the running simulator and its link's state (ReadyFile)
//   --runtime-dir DIR      the lock and the control channel there, ahead of XDG_RUNTIME_DIR
//   --exit-after SECONDS   close as SIGTERM would after that long
//   --exit-with-parent     close when the process that started it ends
//   --record FILE          the display and the sound as a video file (record/)
//   --record-scale N       the video's pixels per display pixel, 1 to 16
//   --record-limit SECONDS the recording ends by itself after this long
//   --link CONDITIONS      link conditions from the start (link/LinkConditions.h)
//   -d FACTOR, /d FACTOR   the window's scale (CFrontendCmdLine)
// A value may also follow an '=' (--gateway=10.0.0.2).

#include <cstdint>
#include <string>
#include <vector>

#include "link/LinkConditions.h"

struct ProgramOptions {
    // --help or --version anywhere on the line, even where an option's value is due: the first
    // of them counts, and nothing else is read.
    enum class Request { kRun, kHelp, kVersion };
    Request request = Request::kRun;
    // --headless anywhere on the line, even where an option's value is due: it is taken out
    // before the other options are read. main picks the platform by it, before the program
    // object exists; nothing else decides it.
    bool headless = false;

    bool hasGateway = false;
    uint32_t gatewayAddress = 0;  // network byte order
    uint16_t gatewayPort = 0;
    bool trace = false;
    std::string capturePath;
    std::string readyPath;
    std::string runtimeDir;
    double exitAfter = 0;  // 0: no limit
    bool exitWithParent = false;
    // The extension and the file are checked when the recording starts.
    std::string recordPath;
    int recordScale = 1;
    double recordLimitSeconds = 0;  // 0: no limit
    // --link: applied on top of none; a later --link on top of an earlier one.
    LinkConditions linkConditions;

    // What is left for the scale option's walk, the program's path (argv[0]) first.
    std::vector<std::string> walkArgs;
    // What the walk gives: the factor, and the parameter it was read from (empty while the
    // factor is the default 1.0). The factor is not checked here.
    double scale = 1.0;
    std::u16string scaleText;
    // One line each (without the program name) for parameters that have no effect.
    std::vector<std::string> warnings;
    // Set when an option is unusable; the program then ends with this line.
    std::string error;
};

ProgramOptions ParseProgramOptions(int argc, const char* const* argv);

// "ADDR" or "ADDR:PORT": a plain four-part dotted IPv4 address and a port of 1 to 65535 (2502
// when none is given). False otherwise.
bool ParseGatewayText(const std::string& text, uint32_t& address, uint16_t& port);
// The one line that says why ParseGatewayText refused a text; empty when it did not.
std::string GatewayTextError(const std::string& text);
