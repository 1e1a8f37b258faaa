// quibb-ctl: a client of the simulator's control channel. Its handle is its process id.

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "control/ControlCommands.h"
#include "platform/ControlChannel.h"

namespace {

using platform::ControlClient;
using Kind = ControlClient::Received::Kind;
using SteadyClock = std::chrono::steady_clock;

constexpr int kReplyTimeoutMs = 2000;
constexpr int kDisplaySide = 128;
constexpr std::size_t kDisplayBytes = control::kExportBytes;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: quibb-ctl COMMAND [ARGUMENT]\n"
    "Talks to a running simulator of the same user through its control channel.\n"
    "\n"
    "  register          register and print the simulator's handle\n"
    "  key MASK          press the keys of MASK (decimal or 0x hex)\n"
    "  listen [SECONDS]  register and print each key mask the simulator reports,\n"
    "                    for SECONDS or until interrupted\n"
    "  display OUT.ppm   register and save the screen as a binary PPM\n"
    "  --help            show this text\n";

int Fail(const std::string& message) {
    std::fprintf(stderr, "quibb-ctl: %s\n", message.c_str());
    return kExitFailure;
}

int UsageError(const std::string& message) {
    std::fprintf(stderr, "quibb-ctl: %s (see quibb-ctl --help)\n", message.c_str());
    return kExitUsage;
}

// Decimal, or hexadecimal after 0x; the whole text must be the number.
bool ParseNumber(const char* text, uint64_t& out) {
    int base = 10;
    const char* digits = text;
    if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits += 2;
    }
    // strtoull would take a sign or leading blanks.
    if (!std::isxdigit(static_cast<unsigned char>(digits[0]))) {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    out = std::strtoull(digits, &end, base);
    return errno == 0 && *end == '\0';
}

int MsLeft(SteadyClock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool Open(ControlClient& client) {
    std::string error;
    if (!client.Open(0, error)) {
        Fail(error);
        return false;
    }
    return true;
}

bool Send(ControlClient& client, uint32_t command, uint64_t argument) {
    if (!client.Send(command, argument)) {
        Fail("the simulator does not answer at " + platform::ControlDirectory() + "/simulator");
        return false;
    }
    return true;
}

// Registers and waits for the simulator's reply; its handle on success.
bool Register(ControlClient& client, uint64_t& simulatorHandle) {
    if (!Send(client, control::ControlRegister, client.Handle())) {
        return false;
    }
    const SteadyClock::time_point deadline =
        SteadyClock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
    for (;;) {
        const ControlClient::Received got = client.Receive(MsLeft(deadline));
        if (got.kind == Kind::kNothing) {
            Fail("no reply to the registration within 2 s");
            return false;
        }
        if (got.kind == Kind::kControl && got.control.command == control::ControlAcknowledge) {
            simulatorHandle = got.control.argument;
            return true;
        }
    }
}

int RunRegister() {
    ControlClient client;
    uint64_t simulatorHandle = 0;
    if (!Open(client) || !Register(client, simulatorHandle)) {
        return kExitFailure;
    }
    std::printf("registered %" PRIu64 "\n", simulatorHandle);
    return 0;
}

int RunKey(uint64_t mask) {
    ControlClient client;
    if (!Open(client) || !Send(client, control::ControlKeyMask, mask)) {
        return kExitFailure;
    }
    return 0;
}

// seconds < 0: until interrupted.
int RunListen(int64_t seconds) {
    ControlClient client;
    uint64_t simulatorHandle = 0;
    if (!Open(client) || !Register(client, simulatorHandle)) {
        return kExitFailure;
    }
    const SteadyClock::time_point deadline = SteadyClock::now() + std::chrono::seconds(seconds);
    for (;;) {
        const int waitMs = seconds < 0 ? -1 : MsLeft(deadline);
        if (waitMs == 0) {
            return 0;
        }
        const ControlClient::Received got = client.Receive(waitMs);
        if (got.kind == Kind::kNothing && waitMs < 0) {
            return Fail("the control channel failed");
        }
        if (got.kind == Kind::kControl && got.control.command == control::ControlKeyMask) {
            std::printf("key 0x%04" PRIx64 "\n", got.control.argument);
            // Each line reaches a pipe as it happens.
            std::fflush(stdout);
        }
    }
}

// The screen comes as rows bottom-up, four bytes a pixel: blue, green, red, unused.
bool WritePpm(const std::string& path, const std::string& pixels) {
    std::string out =
        "P6\n" + std::to_string(kDisplaySide) + " " + std::to_string(kDisplaySide) + "\n255\n";
    for (int y = kDisplaySide - 1; y >= 0; --y) {
        const char* row = pixels.data() + static_cast<std::size_t>(y) * kDisplaySide * 4;
        for (int x = 0; x < kDisplaySide; ++x) {
            const char* pixel = row + x * 4;
            out += pixel[2];
            out += pixel[1];
            out += pixel[0];
        }
    }
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        Fail("cannot write " + path + ": " + std::strerror(errno));
        return false;
    }
    const bool written = std::fwrite(out.data(), 1, out.size(), file) == out.size();
    if (std::fclose(file) != 0 || !written) {
        Fail("cannot write " + path + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

int RunDisplay(const std::string& path) {
    ControlClient client;
    uint64_t simulatorHandle = 0;
    if (!Open(client) || !Register(client, simulatorHandle) ||
        !Send(client, control::ControlSendDisplay, 0)) {
        return kExitFailure;
    }
    const SteadyClock::time_point deadline =
        SteadyClock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
    for (;;) {
        const ControlClient::Received got = client.Receive(MsLeft(deadline));
        if (got.kind == Kind::kNothing) {
            return Fail("no screen from the simulator within 2 s");
        }
        if (got.kind != Kind::kCopyData) {
            continue;
        }
        if (got.data.size() != kDisplayBytes) {
            return Fail("the screen came with " + std::to_string(got.data.size()) +
                        " bytes instead of " + std::to_string(kDisplayBytes));
        }
        return WritePpm(path, got.data) ? 0 : kExitFailure;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return UsageError("no command given");
    }
    const std::string command = argv[1];
    const int extra = argc - 2;
    if (command == "--help" || command == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command == "register") {
        return extra == 0 ? RunRegister() : UsageError("register takes no argument");
    }
    if (command == "key") {
        uint64_t mask = 0;
        if (extra != 1 || !ParseNumber(argv[2], mask)) {
            return UsageError("key needs one mask, decimal or 0x hex");
        }
        return RunKey(mask);
    }
    if (command == "listen") {
        uint64_t seconds = 0;
        if (extra > 1 || (extra == 1 && (!ParseNumber(argv[2], seconds) || seconds > INT32_MAX))) {
            return UsageError("listen takes at most a number of seconds");
        }
        return RunListen(extra == 1 ? static_cast<int64_t>(seconds) : -1);
    }
    if (command == "display") {
        if (extra != 1 || argv[2][0] == '\0') {
            return UsageError("display needs one output file");
        }
        return RunDisplay(argv[2]);
    }
    return UsageError("unknown command '" + command + "'");
}
