#include "app/ProgramOptions.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "app/CFrontendCmdLine.h"
#include "link/LinkConstants.h"
#include "platform/Lifetime.h"
#include "platform/Socket.h"
#include "record/Recorder.h"

namespace {

bool Is(const char* arg, const char* name) {
    return arg != nullptr && std::strcmp(arg, name) == 0;
}

// The scale option's walk, which also names each parameter it leaves without effect, as the
// parameter was given.
class WarningWalk final : public CFrontendCmdLine {
  public:
    // args: the walk's parameters, the program's path first.
    WarningWalk(const std::vector<std::string>& args, std::vector<std::string>& warnings)
        : m_args(args), m_warnings(warnings) {}

    using CFrontendCmdLine::ParseParam;
    void ParseParam(const char16_t* param, bool flag, bool last) override {
        // The walk hands the parameters over one by one, in order.
        const std::size_t index = ++m_index;
        const std::string& given = m_args[index];
        if (flag && m_waitingFlag != 0 && IsNegativeNumber(given)) {
            // "-d -1": the walk sees a flag, but the scale option waits for its factor, and a
            // negative factor is to be refused as such, not read as an unknown option.
            m_waitingFlag = 0;
            m_negative = given;
            return;
        }
        if (flag && IsScaleFlag(param)) {
            WarnIfNoFactor();
            m_waitingFlag = index;
        } else if (flag) {
            m_warnings.push_back("ignoring the unknown option \"" + platform::QuoteForError(given) +
                                 "\"; see --help");
        } else if (ScaleArmed()) {
            m_waitingFlag = 0;
            m_negative.clear();
        } else {
            m_warnings.push_back("ignoring \"" + platform::QuoteForError(given) +
                                 "\": only -d takes a value");
        }
        CFrontendCmdLine::ParseParam(param, flag, last);
    }

    // A scale option that no factor has followed yet, once the walk has ended or another one
    // comes.
    void WarnIfNoFactor() {
        if (m_waitingFlag != 0) {
            m_warnings.push_back("ignoring \"" + platform::QuoteForError(m_args[m_waitingFlag]) +
                                 "\": no factor follows it");
            m_waitingFlag = 0;
        }
    }

    // The negative factor that came last, as given; empty when a later factor replaced it.
    const std::string& NegativeFactor() const { return m_negative; }

  private:
    static bool IsNegativeNumber(const std::string& text) {
        return text.size() > 1 && text[0] == '-' &&
               ((text[1] >= '0' && text[1] <= '9') || text[1] == '.');
    }

    const std::vector<std::string>& m_args;
    std::string m_negative;
    std::vector<std::string>& m_warnings;
    std::size_t m_index = 0;
    std::size_t m_waitingFlag = 0;
};

using record::kMaxScale;

// A whole number of 1 to kMaxScale in plain decimal digits.
bool ParseRecordScale(const std::string& text, int& scale) {
    if (text.empty() || text.size() > 2 ||
        text.find_first_not_of("0123456789") != std::string::npos || text[0] == '0') {
        return false;
    }
    const int value = std::stoi(text);
    if (value > kMaxScale) {
        return false;
    }
    scale = value;
    return true;
}

// A decimal number of seconds above 0 (a fraction is allowed), at most about 31 years.
bool ParseRecordLimit(const std::string& text, double& seconds) {
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) {
        return false;
    }
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !(value > 0) || value > 1e9) {
        return false;
    }
    seconds = value;
    return true;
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
        if (Is(argv[i], "--help")) {
            options.request = ProgramOptions::Request::kHelp;
            return options;
        }
        if (Is(argv[i], "--version")) {
            options.request = ProgramOptions::Request::kVersion;
            return options;
        }
    }
    bool scaleGiven = false;
    bool limitGiven = false;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (Is(argv[i], "--headless")) {
            options.headless = true;
        } else {
            args.emplace_back(argv[i] != nullptr ? argv[i] : "");
        }
    }

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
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
            if (i + 1 < args.size()) {
                value = args[++i];
                return true;
            }
            options.error = name + " needs a value; see --help";
            return false;
        };
        if (name == "--trace" && !hasValue) {
            options.trace = true;
        } else if (name == "--gateway") {
            if (!takeValue()) {
                return options;
            }
            if (!ParseGatewayText(value, options.gatewayAddress, options.gatewayPort)) {
                options.error = GatewayTextError(value);
                return options;
            }
            options.hasGateway = true;
        } else if (name == "--link") {
            if (!takeValue()) {
                return options;
            }
            std::string error;
            if (!ParseLinkConditions(value, options.linkConditions, error)) {
                options.error = "--link: " + error;
                return options;
            }
        } else if (name == "--capture") {
            if (!takeValue()) {
                return options;
            }
            if (value.empty()) {
                options.error = "--capture needs a file name";
                return options;
            }
            options.capturePath = value;
        } else if (name == "--exit-with-parent" && !hasValue) {
            options.exitWithParent = true;
        } else if (name == "--runtime-dir") {
            if (!takeValue()) {
                return options;
            }
            if (value.empty()) {
                options.error = "--runtime-dir needs a directory";
                return options;
            }
            options.runtimeDir = value;
        } else if (name == "--exit-after") {
            if (!takeValue()) {
                return options;
            }
            if (!platform::ParseExitAfter(value, options.exitAfter)) {
                options.error = "--exit-after \"" + platform::QuoteForError(value) +
                                "\" is no number of seconds above 0 and at most 86400";
                return options;
            }
        } else if (name == "--ready-file") {
            if (!takeValue()) {
                return options;
            }
            if (value.empty()) {
                options.error = "--ready-file needs a file name";
                return options;
            }
            options.readyPath = value;
        } else if (name == "--record") {
            if (!takeValue()) {
                return options;
            }
            if (value.empty()) {
                options.error = "--record needs a file name";
                return options;
            }
            options.recordPath = value;
        } else if (name == "--record-scale") {
            if (!takeValue()) {
                return options;
            }
            if (!ParseRecordScale(value, options.recordScale)) {
                options.error = "--record-scale \"" + platform::QuoteForError(value) +
                                "\" is no whole number from 1 to " + std::to_string(kMaxScale);
                return options;
            }
            scaleGiven = true;
        } else if (name == "--record-limit") {
            if (!takeValue()) {
                return options;
            }
            if (!ParseRecordLimit(value, options.recordLimitSeconds)) {
                options.error = "--record-limit \"" + platform::QuoteForError(value) +
                                "\" is no number of seconds above 0";
                return options;
            }
            limitGiven = true;
        } else {
            options.walkArgs.push_back(arg);
        }
    }
    if (options.recordPath.empty()) {
        for (const auto& [given, option] :
             {std::pair{scaleGiven, "--record-scale"}, std::pair{limitGiven, "--record-limit"}}) {
            if (given) {
                options.warnings.push_back(std::string("ignoring ") + option +
                                           ": there is no --record");
            }
        }
    }

    // The walk keeps the factor that follows "-d" or "/d" (any case); the last one counts, and
    // everything else is without effect, which earns one line per parameter.
    WarningWalk walk(options.walkArgs, options.warnings);
    std::vector<const char*> walkArgv;
    for (const std::string& arg : options.walkArgs) {
        walkArgv.push_back(arg.c_str());
    }
    ParseCommandLine(walk, static_cast<int>(walkArgv.size()), walkArgv.data());
    walk.WarnIfNoFactor();
    options.scale = walk.GetScale();
    options.scaleText = walk.ScaleText();
    if (!walk.NegativeFactor().empty()) {
        const std::u16string text(walk.NegativeFactor().begin(), walk.NegativeFactor().end());
        options.scale = DecimalPrefixToDouble(text.c_str());
        options.scaleText = text;
    }
    return options;
}
