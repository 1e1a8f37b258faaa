#include "app/ProgramOptions.h"

#include <cctype>

#include "link/LinkConstants.h"
#include "platform/Socket.h"

namespace {

std::string Lower(std::string text) {
    for (char& c : text) {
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
    uint16_t parsedPort = kGatewayPort;
    if (platform::ParseEndpoint(text, platform::EndpointUse::kDial, address, parsedPort) !=
        platform::EndpointProblem::kNone) {
        return false;
    }
    port = parsedPort;
    return true;
}

std::string GatewayTextError(const std::string& text) {
    uint32_t address = 0;
    uint16_t port = kGatewayPort;
    const std::string quoted = "--gateway \"" + platform::QuoteForError(text) + "\"";
    switch (platform::ParseEndpoint(text, platform::EndpointUse::kDial, address, port)) {
        case platform::EndpointProblem::kNone:
            return "";
        case platform::EndpointProblem::kIPv6:
            return quoted +
                   ": IPv6 addresses are not supported; give an IPv4 address such as "
                   "127.0.0.1 or 10.0.0.2:2502";
        case platform::EndpointProblem::kNotAHost:
            return quoted +
                   " names no single host to connect to (0.0.0.0, 255.255.255.255 and "
                   "multicast addresses cannot be dialled)";
        case platform::EndpointProblem::kNotAnAddress:
        case platform::EndpointProblem::kNotAPort:
            break;
    }
    return quoted +
           " is no IPv4 address with an optional port, such as 127.0.0.1 or "
           "10.0.0.2:2502";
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
                value = argv[++i];
                return true;
            }
            options.error = name + " needs a value; see --help";
            return false;
        };
        if (name == "--trace" && !hasValue) {
            options.trace = true;
        } else if (name == "--headless" && !hasValue) {
            options.headless = true;
        } else if (name == "--gateway") {
            if (!takeValue()) {
                return options;
            }
            if (!ParseGatewayText(value, options.gatewayAddress, options.gatewayPort)) {
                options.error = GatewayTextError(value);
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
    std::size_t waitingFlag = 0;  // a "-d" that no factor has followed yet
    const auto noFactor = [&] {
        if (waitingFlag != 0) {
            options.warnings.push_back("ignoring \"" +
                                       platform::QuoteForError(options.walkArgs[waitingFlag]) +
                                       "\": no factor follows it");
        }
    };
    for (std::size_t i = 1; i < options.walkArgs.size(); ++i) {
        const std::string& param = options.walkArgs[i];
        if (!IsFlag(param)) {
            if (armed) {
                waitingFlag = 0;
            } else {
                options.warnings.push_back("ignoring \"" + platform::QuoteForError(param) +
                                           "\": only -d takes a value");
            }
        } else if (Lower(param.substr(1)) == "d") {
            noFactor();
            armed = true;
            waitingFlag = i;
        } else {
            options.warnings.push_back("ignoring the unknown option \"" +
                                       platform::QuoteForError(param) + "\"; see --help");
        }
    }
    noFactor();
    return options;
}
