#pragma once
// The gateway's command line.

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Socket.h"

namespace gateway {

inline constexpr double kMinReplaySpeed = 0.01;
inline constexpr double kMaxReplaySpeed = 1000;

// A local date and time for --clock, as given.
struct FrozenClock {
    int year = 2027;
    int month = 1;  // 1..12
    int day = 4;    // 1..31
    int hour = 0;
    int minute = 0;
};

// "HH:MM" (on the fixed date 2027-01-04, a Monday) or "YYYY-MM-DDTHH:MM", with leading zeros,
// year 1970 to 2099, a day that the month has. False otherwise.
bool ParseClock(const std::string& text, FrozenClock& clock);
// The moment that shows as clock in the local time zone.
std::time_t FrozenTime(const FrozenClock& clock);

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
    // --ready-file: a JSON record written once listening (pid, version, address, port).
    std::string readyPath;
    // --exit-after: end after this many seconds (0: no limit).
    double exitAfter = 0;
    // --exit-with-parent: end when the process that started the gateway ends.
    bool exitWithParent = false;
    // --fresh: each connection starts on the home screen with the default settings.
    bool fresh = false;
    // --clock: the screens' clock frozen at this local time.
    std::optional<FrozenClock> clock;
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
