#pragma once
// The program's own long options, taken out of the command line before the scale option's walk
// sees it, and the warnings for parameters that walk ignores.
//
//   --gateway ADDR[:PORT]  the gateway to use, ahead of the configuration file and the default
//   --trace                every frame and connection event on stderr
//   --capture FILE         the conversation as a capture file
//   --headless             no display and no window (chosen by main before the platform starts)
// A value may also follow an '=' (--gateway=10.0.0.2). --help and --version are main's.

#include <cstdint>
#include <string>
#include <vector>

struct ProgramOptions {
    bool hasGateway = false;
    uint32_t gatewayAddress = 0;  // network byte order
    uint16_t gatewayPort = 0;
    bool trace = false;
    std::string capturePath;
    bool headless = false;

    // What is left for the scale option's walk, the program name first.
    std::vector<std::string> walkArgs;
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
