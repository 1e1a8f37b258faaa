#include "tools/gateway/Options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "link/LinkConstants.h"
#include "platform/Lifetime.h"
#include "platform/Socket.h"

namespace gateway {

namespace {

// "max" or 0 for no pauses; otherwise a plain decimal number (no signs, exponents or "inf").
// A hundredfold slower or a thousandfold faster is as far as a replay is of any use.
bool ParseSpeed(const std::string& text, double& speed) {
    // The word is tested first because the character filter below would refuse its letters.
    if (text == "max") {
        speed = 0;
        return true;
    }
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) {
        return false;
    }
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // The filter lets several points through, so the end pointer decides: "1.2.3" stops after 1.2
    // and "." converts nothing, and both are refused. A digit string too long for a double becomes
    // infinity and fails as well. Zero skips the range test because it stands for no pauses.
    if (end != text.c_str() + text.size() || !std::isfinite(value) ||
        (value != 0 && (value < kMinReplaySpeed || value > kMaxReplaySpeed))) {
        return false;
    }
    speed = value;
    return true;
}

// Nine digits at most keep the number at 999999999 or below, which fits 32 bits, so strtoul cannot
// overflow. As only digits get that far, its end pointer is not needed.
bool ParseConnection(const std::string& text, uint32_t& connection) {
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    connection = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
    return true;
}

bool Digits(const std::string& text, std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size()) {
        return false;
    }
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

bool ParseClock(const std::string& text, FrozenClock& clock) {
    FrozenClock parsed;
    std::string time = text;
    if (text.size() == 16) {
        if (text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
            !Digits(text, 0, 4, parsed.year) || !Digits(text, 5, 2, parsed.month) ||
            !Digits(text, 8, 2, parsed.day)) {
            return false;
        }
        time = text.substr(11);
    }
    if (time.size() != 5 || time[2] != ':' || !Digits(time, 0, 2, parsed.hour) ||
        !Digits(time, 3, 2, parsed.minute) || parsed.hour > 23 || parsed.minute > 59) {
        return false;
    }
    constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (parsed.year % 4 == 0 && parsed.year % 100 != 0) || parsed.year % 400 == 0;
    if (parsed.year < 1970 || parsed.year > 2099 || parsed.month < 1 || parsed.month > 12 ||
        parsed.day < 1 || parsed.day > kDays[parsed.month - 1] ||
        (parsed.month == 2 && parsed.day == 29 && !leap)) {
        return false;
    }
    clock = parsed;
    return true;
}

std::time_t FrozenTime(const FrozenClock& clock) {
    std::tm local{};
    local.tm_year = clock.year - 1900;
    local.tm_mon = clock.month - 1;
    local.tm_mday = clock.day;
    local.tm_hour = clock.hour;
    local.tm_min = clock.minute;
    local.tm_isdst = -1;
    return std::mktime(&local);
}

bool IsLoopback(uint32_t address) {
    return (address & platform::IPv4Address(255, 0, 0, 0)) == platform::IPv4Address(127, 0, 0, 0);
}

std::string Usage() {
    return "usage: quibb-gateway [--listen ADDR[:PORT]] [--silent] [--trace] [--fresh]\n"
           "                     [--clock [YYYY-MM-DDT]HH:MM] [--ready-file FILE]\n"
           "                     [--exit-after SECONDS] [--exit-with-parent]\n"
           "       quibb-gateway --replay FILE [--speed X] [--connection N] [--hold]\n"
           "                     [--listen ADDR[:PORT]] [--trace]\n"
           "       quibb-gateway --help | --version\n"
           "Serves the handset simulator a demo handset interface: home screen, menu, phone\n"
           "book, call list, settings, dialling and calls with a ring-back tone and an echo.\n"
           "  --listen ADDR[:PORT]  where to listen; default 127.0.0.1:2502; port 0 takes a\n"
           "                        free port (see --ready-file)\n"
           "  --fresh               each connection starts on the home screen with the\n"
           "                        default settings (otherwise a handset that comes back\n"
           "                        finds the screen it left)\n"
           "  --clock T             the clock frozen at T: HH:MM (on 2027-01-04) or\n"
           "                        YYYY-MM-DDTHH:MM, local time\n"
           "  --ready-file FILE     once listening, write {\"pid\",\"version\",\"address\",\n"
           "                        \"port\"} as JSON to FILE (whole, by rename); removed at\n"
           "                        the end\n"
           "  --exit-after SECONDS  end after that many seconds (above 0, at most 86400)\n"
           "  --exit-with-parent    end when the process that started it ends\n"
           "  --silent              no key tones (calls still sound)\n"
           "  --trace               every frame, both ways, as one line on stderr\n"
           "  --replay FILE         instead of the interface, play the gateway's frames of a\n"
           "                        capture (pcapng or pcap) to the handset that connects, at\n"
           "                        their captured spacing after its ConnectRequest; what the\n"
           "                        handset sends comes out on stderr, one line a frame\n"
           "  --speed X             X times the captured pace (0.01 to 1000); 0 or max: no\n"
           "                        pauses (default 1)\n"
           "  --connection N        the capture's connection N, from 0 (default 0, the first)\n"
           "  --hold                after the last frame stay connected until the handset\n"
           "                        leaves (default: close half a second after it)\n"
           "Exit status: 0 done, 1 cannot listen, 2 bad arguments, 3 the file cannot be\n"
           "replayed, 4 the handset left before the last frame.\n";
}

ParsedOptions ParseOptions(const std::vector<std::string>& args) {
    ParsedOptions parsed;
    Options& options = parsed.options;
    options.port = kGatewayPort;
    options.address = platform::IPv4Address(127, 0, 0, 1);
    bool speedGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--silent") {
            options.silent = true;
        } else if (arg == "--trace") {
            options.trace = true;
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--version") {
            options.version = true;
        } else if (arg == "--hold") {
            options.replayHold = true;
        } else if (arg == "--fresh") {
            options.fresh = true;
        } else if (arg == "--exit-with-parent") {
            options.exitWithParent = true;
        } else if (arg == "--ready-file" || arg == "--exit-after" || arg == "--clock") {
            if (i + 1 == args.size()) {
                parsed.error = arg + " needs a value";
                return parsed;
            }
            const std::string& value = args[++i];
            if (arg == "--ready-file") {
                if (value.empty()) {
                    parsed.error = "--ready-file needs a file name";
                    return parsed;
                }
                options.readyPath = value;
            } else if (arg == "--exit-after") {
                if (!platform::ParseExitAfter(value, options.exitAfter)) {
                    parsed.error = "not a number of seconds above 0 and at most 86400: " +
                                   platform::QuoteForError(value);
                    return parsed;
                }
            } else {
                FrozenClock clock;
                if (!ParseClock(value, clock)) {
                    parsed.error = "not a clock time (HH:MM or YYYY-MM-DDTHH:MM): " +
                                   platform::QuoteForError(value);
                    return parsed;
                }
                options.clock = clock;
            }
        } else if (arg == "--replay" || arg == "--speed" || arg == "--connection") {
            if (i + 1 == args.size()) {
                parsed.error = arg + " needs a value";
                return parsed;
            }
            const std::string& value = args[++i];
            if (arg == "--replay") {
                if (value.empty()) {
                    parsed.error = "--replay needs a file name";
                    return parsed;
                }
                options.replayPath = value;
            } else if (arg == "--speed") {
                if (!ParseSpeed(value, options.replaySpeed)) {
                    parsed.error = "not a speed (0.01 to 1000, or 0 or max): " +
                                   platform::QuoteForError(value);
                    return parsed;
                }
                speedGiven = true;
            } else {
                uint32_t connection = 0;
                if (!ParseConnection(value, connection)) {
                    parsed.error = "not a connection number: " + platform::QuoteForError(value);
                    return parsed;
                }
                options.replayConnection = connection;
            }
        } else if (arg == "--listen") {
            if (i + 1 == args.size()) {
                parsed.error = "--listen needs an address";
                return parsed;
            }
            const std::string value = args[++i];
            const std::size_t colon = value.find(':');
            const std::string host = value.substr(0, colon);
            switch (platform::ParseEndpoint(value, platform::EndpointUse::kListen, options.address,
                                            options.port)) {
                case platform::EndpointProblem::kNone:
                    break;
                case platform::EndpointProblem::kIPv6:
                    parsed.error = "not an IPv4 address (IPv6 is not supported): " +
                                   platform::QuoteForError(value);
                    return parsed;
                case platform::EndpointProblem::kNotAnAddress:
                    parsed.error = "not an IPv4 address: " + platform::QuoteForError(host);
                    return parsed;
                case platform::EndpointProblem::kNotAPort:
                    parsed.error =
                        "not a port: " + platform::QuoteForError(value.substr(colon + 1));
                    return parsed;
                case platform::EndpointProblem::kNotAHost:
                    parsed.error = "not an address to listen on (broadcast or multicast): " +
                                   platform::QuoteForError(host);
                    return parsed;
            }
            options.addressText = host;
        } else {
            parsed.error = "unknown argument: " + platform::QuoteForError(arg);
            return parsed;
        }
    }
    if (options.replayPath.empty()) {
        const char* alone = speedGiven                 ? "--speed"
                            : options.replayConnection ? "--connection"
                            : options.replayHold       ? "--hold"
                                                       : nullptr;
        if (alone != nullptr) {
            parsed.error = std::string(alone) + " needs --replay";
        }
    } else if (options.silent) {
        parsed.error =
            "--silent has no effect with --replay: the capture's sound is played as it is";
    } else if (options.fresh || options.clock || !options.readyPath.empty() ||
               options.exitAfter > 0) {
        parsed.error =
            "--fresh, --clock, --ready-file and --exit-after serve the demo interface, not "
            "--replay";
    }
    return parsed;
}

std::unique_ptr<platform::TcpListener> ListenAt(const Options& options, std::string& error) {
    // Cleared first, so that a value left by some earlier call is not reported as the reason for
    // this failure.
    errno = 0;
    auto listener = platform::TcpListener::Listen(options.address, options.port, 4);
    if (!listener) {
        // The listener keeps its reason to itself; errno still holds the call that failed.
        error = errno != 0 ? std::strerror(errno) : "the system refused";
    }
    return listener;
}

}  // namespace gateway
