#pragma once
// The gateway's command line.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Socket.h"

namespace gateway {

inline constexpr double kMinReplaySpeed = 0.01;
inline constexpr double kMaxReplaySpeed = 1000;

struct Options {
    uint32_t address = 0;  // network byte order
    uint16_t port = 0;
    std::string addressText = "127.0.0.1";
    bool silent = false;
    bool trace = false;
    // --replay: the capture whose gateway side is played back instead of the demo interface.
    std::string replayPath;
    // 1 the captured pace, 2 twice as fast; 0 every frame as soon as the one before is sent.
    double replaySpeed = 1.0;
    // The capture's connection to play, counted from 0; the first when not given.
    std::optional<uint32_t> replayConnection;
    // After the last frame, stay connected until the handset leaves instead of closing.
    bool replayHold = false;
    bool help = false;
    bool version = false;
};

struct ParsedOptions {
    Options options;
    std::string error;  // empty when the command line was understood
};

// The arguments after the program's name. --listen takes ADDR or ADDR:PORT, ADDR in dotted
// form; the port defaults to the handset's 2502. --speed, --connection and --hold need
// --replay; --silent has nothing to act on with it.
ParsedOptions ParseOptions(const std::vector<std::string>& args);

std::string Usage();

// Whether the address (network byte order) lies in 127.0.0.0/8.
bool IsLoopback(uint32_t address);

// A listener on the --listen address; null with the system's reason when it cannot listen.
std::unique_ptr<platform::TcpListener> ListenAt(const Options& options, std::string& error);

}  // namespace gateway
