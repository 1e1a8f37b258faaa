#include "app/ProgramOptions.h"

#include <cctype>
#include <cstdlib>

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
    std::string host = text;
    port = kGatewayPort;
    const std::size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        const std::string digits = text.substr(colon + 1);
        if (digits.empty() || digits.size() > 5 ||
            digits.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        const long value = std::strtol(digits.c_str(), nullptr, 10);
        if (value < 1 || value > 65535) {
            return false;
        }
        port = static_cast<uint16_t>(value);
    }
    // Four decimal parts only: a name or a shorthand would be a guess.
    uint8_t parts[4] = {};
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= host.size() || host[at] != '.') {
                return false;
            }
            ++at;
        }
        const std::size_t start = at;
        int value = 0;
        while (at < host.size() && at - start < 3 &&
               std::isdigit(static_cast<unsigned char>(host[at]))) {
            value = value * 10 + (host[at] - '0');
            ++at;
        }
        if (at == start || value > 255) {
            return false;
        }
        parts[part] = static_cast<uint8_t>(value);
    }
    if (at != host.size()) {
        return false;
    }
    address = platform::IPv4Address(parts[0], parts[1], parts[2], parts[3]);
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
    noFactor();
    return options;
}
