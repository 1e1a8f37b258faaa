/*
 * Sorts the command line in two passes. The first takes out the program's own long options and
 * gathers everything else, in order, in walkArgs; the second goes over walkArgs just to word the
 * warnings and leaves it as it is. An unusable option sets error and returns at once, so no
 * warnings come with an error.
 */
#include "app/ProgramOptions.h"

#include <cctype>

#include "link/LinkConstants.h"
#include "platform/Socket.h"

namespace {

std::string Lower(std::string text) {
    for (char& c : text) {
        // std::tolower is undefined for negative values other than EOF, and a plain char can be
        // negative, hence the cast.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// The scale option's walk: a parameter that starts with '-' or '/' is a flag.
bool IsFlag(const std::string& param) {
    return !param.empty() && (param[0] == '-' || param[0] == '/');
}

}  // namespace

bool ParseGatewayText(const std::string& text, uint32_t& address, uint16_t& port) {
    const std::size_t colon = text.find(':');
    uint16_t parsedPort = kGatewayPort;
    if (colon != std::string::npos && !platform::ParsePort(text.substr(colon + 1), parsedPort)) {
        return false;
    }
    if (!platform::ParseDottedIPv4(text.substr(0, colon), address)) {
        return false;
    }
    port = parsedPort;
    return true;
}

ProgramOptions ParseProgramOptions(int argc, const char* const* argv) {
    ProgramOptions options;
    if (argc > 0) {
        options.walkArgs.emplace_back(argv[0] != nullptr ? argv[0] : "");
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i] != nullptr ? argv[i] : "";
        std::string name = arg;
        std::string value;
        bool hasValue = false;
        if (arg.rfind("--", 0) == 0) {
            const std::size_t equals = arg.find('=');
            if (equals != std::string::npos) {
                name = arg.substr(0, equals);
                value = arg.substr(equals + 1);
                hasValue = true;
            }
        }
        const auto takeValue = [&]() -> bool {
            if (hasValue) {
                return true;
            }
            if (i + 1 < argc && argv[i + 1] != nullptr) {
                // Moves the outer loop's index on, so the value is not read again as an argument,
                // even when it starts with a dash.
                value = argv[++i];
                return true;
            }
            options.error = name + " needs a value; see --help";
            return false;
        };
        // With a value, as in --trace=1, this test fails and the argument lands in walkArgs, where
        // the second pass reports it as unknown.
        if (name == "--trace" && !hasValue) {
            options.trace = true;
        } else if (name == "--headless" && !hasValue) {
            options.headless = true;
        } else if (name == "--gateway") {
            if (!takeValue()) {
                return options;
            }
            if (!ParseGatewayText(value, options.gatewayAddress, options.gatewayPort)) {
                options.error = "--gateway \"" + value +
                                "\" is no IPv4 address with an optional port, such as "
                                "127.0.0.1 or 10.0.0.2:2502";
                return options;
            }
            options.hasGateway = true;
        } else if (name == "--capture") {
            if (!takeValue()) {
                return options;
            }
            if (value.empty()) {
                options.error = "--capture needs a file name";
                return options;
            }
            options.capturePath = value;
        } else {
            options.walkArgs.push_back(arg);
        }
    }

    // The walk keeps the factor that follows "-d" or "/d" (any case); the last one counts, and
    // everything else is ignored. Say so, one line per parameter, as its rules have it.
    bool armed = false;
    // Index 0 can stand for none because walkArgs[0] is the program name.
    std::size_t waitingFlag = 0;  // a "-d" that no factor has followed yet
    const auto noFactor = [&] {
        if (waitingFlag != 0) {
            options.warnings.push_back("ignoring \"" + options.walkArgs[waitingFlag] +
                                       "\": no factor follows it");
        }
    };
    for (std::size_t i = 1; i < options.walkArgs.size(); ++i) {
        const std::string& param = options.walkArgs[i];
        if (!IsFlag(param)) {
            // armed stays true from the first -d on. For "2 -d" both parameters are reported: the
            // 2 came before any -d, and the -d has nothing after it.
            if (armed) {
                waitingFlag = 0;
            } else {
                options.warnings.push_back("ignoring \"" + param + "\": only -d takes a value");
            }
        } else if (Lower(param.substr(1)) == "d") {
            noFactor();
            armed = true;
            waitingFlag = i;
        } else {
            options.warnings.push_back("ignoring the unknown option \"" + param + "\"; see --help");
        }
    }
    // A -d left waiting at the end has no later -d to trigger its warning.
    noFactor();
    return options;
}
