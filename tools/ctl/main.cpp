// quibb-ctl: drives a running simulator of the same user through its control channel, for
// people and for test scripts: presses keys, hears them, takes and compares screenshots.

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "control/ControlCommands.h"
#include "platform/RuntimeDirectory.h"
#include "tools/ctl/Channel.h"
#include "tools/ctl/Files.h"
#include "tools/ctl/Keys.h"
#include "tools/ctl/Picture.h"

namespace {

using ctl::Channel;
using ctl::Deadline;
using ctl::Picture;
using ctl::Region;
using SteadyClock = std::chrono::steady_clock;

// The statuses are part of the interface: scripts tell the failures apart by them.
enum ExitStatus : int {
    kExitOk = 0,
    kExitMismatch = 1,      // wait-screen: no match before the timeout
    kExitUsage = 2,         // bad command, key name or argument
    kExitNoSimulator = 3,   // no control channel, or no simulator behind it
    kExitNotAnswering = 4,  // a simulator is there but does not read or answer
    kExitBadReference = 5,  // wait-screen: the reference cannot be read
    kExitLocal = 6,         // the output cannot be written, or another failure of our own
    kExitDisplaced = 7,     // watch, listen: another client took the registration
    // 128 + 2, the status shells report for a process that SIGINT ended; ChannelFailure returns it
    // without printing a message.
    kExitInterrupted = 130,
};

constexpr auto kAnswerTime = std::chrono::milliseconds(2000);
constexpr auto kComparePause = std::chrono::milliseconds(50);
constexpr int kDefaultHoldMs = 50;
constexpr int kDefaultGapMs = 50;
constexpr int kMaxPauseMs = 60000;
constexpr int kMaxScale = 16;
constexpr double kDefaultScreenTimeoutS = 5.0;
constexpr double kMaxSeconds = 1e6;
constexpr int kMaxChannelValue = 255;
constexpr uint64_t kMaxMask = 0xFFFF;

const char kUsage[] =
    "usage: quibb-ctl [--runtime-dir DIR] COMMAND [ARGUMENTS]\n"
    "Drives a running simulator of the same user through its control channel\n"
    "($XDG_RUNTIME_DIR/7562DE6C-D6C1-4998-BA8F-D11F83DE9582/, or DIR/... with\n"
    "--runtime-dir DIR, the directory the simulator was given with its own --runtime-dir).\n"
    "\n"
    "  press KEY... [--hold MS] [--gap MS]\n"
    "        press and release each key in turn, as a click would (mask, then 0); waits\n"
    "        until the simulator took each message. Hold 50 ms, gap 50 ms by default.\n"
    "        KEY: 0-9, up, down, left, right, ok, soft1-soft4 (see `keys`).\n"
    "        example: quibb-ctl press 1 2 ok --hold 100\n"
    "  mask N\n"
    "        send one raw key mask of 16 bits (decimal or 0x hex); 0 releases.\n"
    "        example: quibb-ctl mask 0x0020\n"
    "  watch [--for S] [--count N]\n"
    "        print each key the simulator reports, one line each: a time stamp of the\n"
    "        monotonic clock in seconds, then `down KEY` or `up`. Ends after S seconds,\n"
    "        N keys or Ctrl-C, with status 0; with status 7 and a line on stderr when\n"
    "        another client takes the registration.\n"
    "        example: quibb-ctl watch --count 2\n"
    "  screenshot FILE.png [--scale N]\n"
    "        save the display as a PNG (`-` writes to stdout), N times as large with\n"
    "        nearest-neighbour scaling. Pictures go to regular files, written whole.\n"
    "        example: quibb-ctl screenshot idle.png --scale 2\n"
    "  wait-screen REF.png [--timeout S] [--region X,Y,W,H] [--tolerance T] [--diff FILE]\n"
    "        wait until the display matches REF (128 x 128) inside the region, each colour\n"
    "        channel within T (default 0). After S seconds (default 5) it fails with status\n"
    "        1, the number of differing pixels, and REF.diff.png (or FILE) with them marked\n"
    "        in magenta.\n"
    "        example: quibb-ctl wait-screen menu.png --timeout 3 --region 0,16,128,112\n"
    "  link set CONDITIONS | show | stall MS | drop | reset | roam MS | down | up\n"
    "        change the simulated WLAN between the simulator and its gateway. CONDITIONS\n"
    "        are added to the current ones, as quibb-mini --link takes them:\n"
    "        delay=80ms,jitter=20ms,rate=256k for each direction, up.* or down.* for one,\n"
    "        a preset (good, busy, edge), off for none. stall: nothing flows either way\n"
    "        for MS ms; drop: the connection ends as a lost link does (reset: with a\n"
    "        TCP reset); roam: it drops and no attempt succeeds for MS ms; down: out of\n"
    "        coverage until up. Prints what the simulator did, or what show shows.\n"
    "        example: quibb-ctl link set busy,up.rate=64k\n"
    "  record start [--scale N] [--limit S] FILE | stop | show\n"
    "        start a recording of the display and its sound into FILE (.mkv, .webm or\n"
    "        .mp4, as quibb-mini --record takes it), end it, or say whether one runs.\n"
    "        example: quibb-ctl record start failure.mkv --scale 2\n"
    "  register\n"
    "        register and print the simulator's handle.\n"
    "        example: quibb-ctl register\n"
    "  keys\n"
    "        list the key names and their masks.\n"
    "        example: quibb-ctl keys\n"
    "  key MASK, listen [SECONDS], display FILE.ppm\n"
    "        the older forms of mask, watch (lines `key 0xMMMM`) and screenshot (PPM).\n"
    "  --help, --version\n"
    "\n"
    "The simulator has one registered client at a time: watch, screenshot, wait-screen and\n"
    "register each take that place from any other. Keys reach the gateway only while it is\n"
    "connected and has drawn on the display.\n"
    "\n"
    "Exit status: 0 done; 1 no match in time (wait-screen); 2 bad command, key name or\n"
    "argument (an output that is not a regular file, or a link command the simulator\n"
    "refused, too); 3 no simulator running (or it\n"
    "ended); 4 the simulator does not answer; 5 the reference cannot be read; 6 the output\n"
    "cannot be written or another local failure; 7 another client took the registration\n"
    "(watch, listen).\n";

// Hands the status back so that a caller can report and leave in one return statement. Messages go
// to stderr because stdout may be carrying a PNG or the lines of watch.
int Fail(int status, const std::string& message) {
    std::fprintf(stderr, "quibb-ctl: %s\n", message.c_str());
    return status;
}

int UsageError(const std::string& message) {
    return Fail(kExitUsage, message + " (see quibb-ctl --help)");
}

int ChannelFailure(const ctl::Error& error) {
    if (ctl::Interrupted()) {
        return kExitInterrupted;
    }
    switch (error.failure) {
        case ctl::Failure::kNoSimulator:
            return Fail(kExitNoSimulator, error.message);
        case ctl::Failure::kNotAnswering:
            return Fail(kExitNotAnswering, error.message);
        case ctl::Failure::kDisplaced:
            return Fail(kExitDisplaced, error.message);
        case ctl::Failure::kLocal:
            break;
    }
    return Fail(kExitLocal, error.message);
}

// Call it in the argument list of the request it limits. A stored result would keep running during
// the sleeps and comparisons between requests.
Deadline AnswerDeadline() {
    return SteadyClock::now() + kAnswerTime;
}

// The words after the command: positional ones, and options as "--name VALUE" or
// "--name=VALUE" for the names a command knows.
struct Arguments {
    std::vector<std::string> words;
    // Keyed by the name with its dashes, such as "--hold". An option given twice keeps its last
    // value.
    std::map<std::string, std::string> options;
};

// Words and options may be mixed: `press 1 --hold=100 2` gives the words 1 and 2 and "--hold" =
// "100". On failure `out` may already be partly filled, so callers stop at a false result.
bool SplitArguments(int argc, char** argv, std::initializer_list<std::string_view> known,
                    Arguments& out, std::string& error) {
    // argv[0] is the program and argv[1] the command, which Dispatch reads itself.
    for (int i = 2; i < argc; ++i) {
        const std::string_view word = argv[i];
        // "-" names stdout; negative numbers are no option either, and get a clearer refusal.
        if (word.size() < 2 || word.substr(0, 2) != "--") {
            out.words.emplace_back(word);
            continue;
        }
        const std::size_t equals = word.find('=');
        // Without '=' the length is npos and substr takes the whole word.
        const std::string name(word.substr(0, equals));
        bool isKnown = false;
        for (std::string_view option : known) {
            isKnown = isKnown || option == name;
        }
        // A bare "--" ends up here too, as an option nobody knows; it does not mark the end of the
        // options.
        if (!isKnown) {
            error = "unknown option " + name + " for " + argv[1];
            return false;
        }
        // `--hold=` stores an empty value, which is left to the option's own parser to refuse.
        if (equals != std::string_view::npos) {
            out.options[name] = std::string(word.substr(equals + 1));
        } else if (i + 1 < argc) {
            // The next word is the value whatever it looks like, and the increment keeps it out of
            // `words`. `--hold --gap 5` makes "--gap" the value of --hold, which IntOption then
            // refuses.
            out.options[name] = argv[++i];
        } else {
            error = name + " needs a value";
            return false;
        }
    }
    return true;
}

enum class Parsed { kOk, kMalformed, kTooLarge };

// Decimal, or hexadecimal after 0x; the whole text must be the number.
Parsed ParseUnsigned(const std::string& text, uint64_t max, uint64_t& out) {
    int base = 10;
    std::size_t start = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        start = 2;
    }
    // strtoull would take a sign or leading blanks.
    if (start >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[start]))) {
        return Parsed::kMalformed;
    }
    errno = 0;
    char* end = nullptr;
    out = std::strtoull(text.c_str() + start, &end, base);
    if (*end != '\0') {
        return Parsed::kMalformed;
    }
    return errno == 0 && out <= max ? Parsed::kOk : Parsed::kTooLarge;
}

bool ParseInt(const std::string& text, int min, int max, int& out) {
    uint64_t value = 0;
    if (ParseUnsigned(text, static_cast<uint64_t>(max), value) != Parsed::kOk ||
        value < uint64_t(min)) {
        return false;
    }
    out = static_cast<int>(value);
    return true;
}

// The check of the first character refuses what strtod would accept beyond plain numbers: signs,
// leading blanks, "inf" and "nan".
bool ParseSeconds(const std::string& text, double& out) {
    if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '.')) {
        return false;
    }
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    // "." converts nothing and leaves `end` on the dot; "1e400" overflows to infinity and fails
    // isfinite. Zero is allowed.
    return *end == '\0' && std::isfinite(out) && out >= 0 && out <= kMaxSeconds;
}

// `region` is overwritten before the last check, so its content counts only when the result is
// true.
bool ParseRegion(const std::string& text, Region& region) {
    int values[4];
    std::size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        const std::size_t comma = text.find(',', start);
        // The first three numbers must be followed by a comma and the fourth must not. "0,16,128"
        // fails at the third number, "0,16,128,112,5" at the fourth.
        if ((i < 3) != (comma != std::string::npos)) {
            return false;
        }
        const std::string part =
            text.substr(start, comma == std::string::npos ? comma : comma - start);
        // With each number at most 128, the sums below stay at 256 or less and cannot overflow.
        if (!ParseInt(part, 0, ctl::kDisplaySide, values[i])) {
            return false;
        }
        // After the fourth number `comma` is npos and the sum wraps to 0, which does no harm
        // because the loop ends there.
        start = comma + 1;
    }
    region = Region{values[0], values[1], values[2], values[3]};
    // An empty region would match at once, so both sides must be at least 1. 0,16,128,112 fits
    // because 16 + 112 is 128; 0,17,128,112 would reach 129.
    return region.width > 0 && region.height > 0 && region.x + region.width <= ctl::kDisplaySide &&
           region.y + region.height <= ctl::kDisplaySide;
}

// Reads an integer option; `out` keeps its default when the option is absent.
bool IntOption(const Arguments& args, const std::string& name, int min, int max, int& out,
               std::string& error) {
    const auto found = args.options.find(name);
    if (found == args.options.end()) {
        return true;
    }
    if (!ParseInt(found->second, min, max, out)) {
        error = name + " takes a whole number from " + std::to_string(min) + " to " +
                std::to_string(max) + ", not '" + found->second + "'";
        return false;
    }
    return true;
}

// Same contract as IntOption. As ParseSeconds refuses negative numbers, a default of -1 in `out`
// still means afterwards that the option was absent, which differs from a typed 0.
bool SecondsOption(const Arguments& args, const std::string& name, double& out,
                   std::string& error) {
    const auto found = args.options.find(name);
    if (found == args.options.end()) {
        return true;
    }
    if (!ParseSeconds(found->second, out)) {
        error = name + " takes a number of seconds such as 2 or 0.5, not '" + found->second + "'";
        return false;
    }
    return true;
}

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Dispatch has turned all names into masks by now, so a misspelt key is reported before anything
// is pressed. The hold time runs from the return of the first Send; two keys with the defaults
// sleep 50 + 50 + 50 = 150 ms, plus the time for sending.
int RunPress(const std::vector<uint16_t>& masks, int holdMs, int gapMs) {
    Channel channel;
    ctl::Error error;
    // Calls the channel directly and not through Connect below, so no interrupt handler is
    // installed and Ctrl-C keeps its usual effect, even during a sleep.
    if (!channel.Connect(error)) {
        return ChannelFailure(error);
    }
    for (std::size_t i = 0; i < masks.size(); ++i) {
        // The gap lies between keys only, not before the first or after the last.
        if (i > 0) {
            SleepMs(gapMs);
        }
        if (!channel.Send(control::ControlKeyMask, masks[i], AnswerDeadline(), error)) {
            return ChannelFailure(error);
        }
        SleepMs(holdMs);
        if (!channel.Send(control::ControlKeyMask, 0, AnswerDeadline(), error)) {
            return ChannelFailure(error);
        }
    }
    return kExitOk;
}

// Sends the mask as given and no release after it; the caller follows with `mask 0` when the key
// is to come up.
int RunMask(uint64_t mask) {
    Channel channel;
    ctl::Error error;
    if (!channel.Connect(error) ||
        !channel.Send(control::ControlKeyMask, mask, AnswerDeadline(), error)) {
        return ChannelFailure(error);
    }
    return kExitOk;
}

// For the commands that bind a socket of their own: Ctrl-C lets them remove it on the way out.
bool Connect(Channel& channel, ctl::Error& error) {
    // Must precede connecting, so that a Ctrl-C during the connection or the registration is
    // already caught.
    ctl::CatchInterrupts();
    return channel.Connect(error);
}

// The answer deadline is computed only once Connect has succeeded, so the time spent connecting is
// not taken from the registration.
bool Register(Channel& channel, uint64_t& simulatorHandle, ctl::Error& error) {
    return Connect(channel, error) && channel.Register(AnswerDeadline(), simulatorHandle, error);
}

int RunRegister() {
    Channel channel;
    ctl::Error error;
    uint64_t simulatorHandle = 0;
    if (!Register(channel, simulatorHandle, error)) {
        return ChannelFailure(error);
    }
    std::printf("registered %" PRIu64 "\n", simulatorHandle);
    return kExitOk;
}

enum class WatchFormat { kNames, kMasks };

// seconds < 0: no time limit; count 0: no count limit.
int RunWatch(double seconds, uint64_t count, WatchFormat format) {
    Channel channel;
    ctl::Error error;
    uint64_t simulatorHandle = 0;
    if (!Register(channel, simulatorHandle, error)) {
        return ChannelFailure(error);
    }
    // Dispatch passes -1 when no time was given; `--for 0` is a real limit that has already
    // expired.
    const bool forever = seconds < 0;
    // Starts after the registration, whose duration is therefore not part of the S seconds. The
    // cast is needed because a count of seconds in double does not convert implicitly to the
    // clock's integer ticks. Without a limit the deadline is a filler, and `forever` tells
    // NextKeyMask so.
    const Deadline deadline =
        SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                 std::chrono::duration<double>(forever ? 0 : seconds));
    // `seen` counts printed lines, whatever mask they carry.
    for (uint64_t seen = 0; count == 0 || seen < count; ++seen) {
        uint64_t mask = 0;
        switch (channel.NextKeyMask(forever, deadline, mask, error)) {
            case Channel::Wait::kGot:
                break;
            case Channel::Wait::kTimeout:
            // Running out of time and Ctrl-C are the normal ways to end a watch, hence status 0
            // here and not the 130 of ChannelFailure.
            case Channel::Wait::kInterrupted:
                return kExitOk;
            case Channel::Wait::kFailed:
                return ChannelFailure(error);
        }
        if (format == WatchFormat::kMasks) {
            // At least four digits: mask 32 prints as `key 0x0020`. A wider mask appears in full,
            // while the named format below passes only its low 16 bits to DescribeMask.
            std::printf("key 0x%04" PRIx64 "\n", mask);
        } else {
            // The steady clock has no fixed starting point, so the stamps serve to measure
            // distances between events and not to tell the time of day.
            const double now =
                std::chrono::duration<double>(SteadyClock::now().time_since_epoch()).count();
            std::printf("%.3f %s\n", now, ctl::DescribeMask(static_cast<uint16_t>(mask)).c_str());
        }
        // Each line reaches a pipe as it happens.
        if (std::fflush(stdout) != 0) {
            // Whoever read the lines has seen enough.
            return errno == EPIPE ? kExitOk
                                  : Fail(kExitLocal, std::string("cannot write to stdout: ") +
                                                         std::strerror(errno));
        }
    }
    return kExitOk;
}

// `picture` changes only on success. PictureFromFramebuffer reads 128 * 128 * 4 = 65536 bytes
// without being told a size, so the fetched buffer has to hold that many.
bool FetchPicture(Channel& channel, Picture& picture, ctl::Error& error) {
    std::vector<uint8_t> framebuffer;
    if (!channel.FetchDisplay(AnswerDeadline(), framebuffer, error)) {
        return false;
    }
    picture = ctl::PictureFromFramebuffer(framebuffer.data());
    return true;
}

enum class PictureFormat { kPng, kPpm };

// `scale` affects the PNG form only; `display` passes 1.
int RunScreenshot(const std::string& path, int scale, PictureFormat format) {
    Channel channel;
    ctl::Error error;
    Picture picture;
    // The picture is fetched completely before the output is opened, so a simulator that does not
    // answer leaves an existing file as it was.
    if (!Connect(channel, error) || !FetchPicture(channel, picture, error)) {
        return ChannelFailure(error);
    }
    std::string writeError;
    const bool written = format == PictureFormat::kPng
                             ? ctl::WritePng(path, ctl::Scaled(picture, scale), writeError)
                             : ctl::WritePpm(path, picture, writeError);
    return written ? kExitOk : Fail(kExitLocal, writeError);
}

// "menu.png" becomes "menu.diff.png". The comparison is case-sensitive and wants a name before the
// suffix, so "menu.PNG" becomes "menu.PNG.diff.png" and ".png" becomes ".png.diff.png".
std::string DiffPathFor(const std::string& reference) {
    const std::string suffix = ".png";
    if (reference.size() > suffix.size() &&
        reference.compare(reference.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return reference.substr(0, reference.size() - suffix.size()) + ".diff.png";
    }
    return reference + ".diff.png";
}

// Filled by Dispatch; what the command line leaves out keeps these defaults, with the region
// covering the whole display.
struct ScreenWait {
    std::string referencePath;
    std::string diffPath;
    double timeoutS = kDefaultScreenTimeoutS;
    Region region;
    int tolerance = 0;
};

// The reference is read before the channel is opened, so an unreadable file gives status 5 even
// when no simulator runs.
int RunWaitScreen(const ScreenWait& wait) {
    Picture reference;
    std::string readError;
    if (!ctl::ReadPng(wait.referencePath, ctl::kDisplaySide, ctl::kDisplaySide, reference,
                      readError)) {
        return Fail(kExitBadReference, readError);
    }
    Channel channel;
    ctl::Error error;
    if (!Connect(channel, error)) {
        return ChannelFailure(error);
    }
    // Set once, after connecting, and shared by all rounds, unlike the answer deadline that
    // FetchPicture renews for each fetch.
    const Deadline deadline =
        SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                 std::chrono::duration<double>(wait.timeoutS));
    for (;;) {
        Picture screen;
        // A failed fetch ends the wait with the channel's own status; only a differing picture is
        // tried again.
        if (!FetchPicture(channel, screen, error)) {
            return ChannelFailure(error);
        }
        const int differing = ctl::CountDifferences(screen, reference, wait.region, wait.tolerance);
        if (differing == 0) {
            return kExitOk;
        }
        // Checked after the comparison, so `--timeout 0` still compares once and a match found
        // just past the deadline still counts.
        if (SteadyClock::now() >= deadline) {
            std::string writeError;
            // Failing to write the diff picture changes only the message. The status stays 1,
            // because scripts need to learn that the screen did not match.
            const std::string marked =
                ctl::WritePng(wait.diffPath,
                              ctl::DiffPicture(screen, reference, wait.region, wait.tolerance),
                              writeError)
                    ? "marked in " + wait.diffPath
                    : "no diff picture: " + writeError;
            char seconds[32];
            // %g prints 5 as "5" and 0.5 as "0.5", where std::to_string would add zeros up to six
            // decimals.
            std::snprintf(seconds, sizeof seconds, "%g", wait.timeoutS);
            return Fail(kExitMismatch, "the screen did not match " + wait.referencePath +
                                           " within " + seconds +
                                           " s: " + std::to_string(differing) + " of " +
                                           std::to_string(wait.region.width * wait.region.height) +
                                           " pixels differ; " + marked);
        }
        // With 20 ms left it sleeps 20 ms instead of 50, and one last comparison follows. If the
        // deadline passes between the check above and this line the difference is negative and
        // sleep_for returns at once.
        std::this_thread::sleep_for(
            std::min<SteadyClock::duration>(kComparePause, deadline - SteadyClock::now()));
    }
}

// A text command: what the simulator answers after "ok" goes to stdout; a refusal is a bad
// argument.
int RunText(const std::string& command) {
    Channel channel;
    ctl::Error error;
    std::string answer;
    if (!Connect(channel, error) || !channel.RunText(command, AnswerDeadline(), answer, error)) {
        return ChannelFailure(error);
    }
    if (answer == "ok" || answer.rfind("ok ", 0) == 0) {
        if (answer.size() > 3) {
            std::printf("%s\n", answer.c_str() + 3);
        }
        return kExitOk;
    }
    const std::string refusal = "error: ";
    if (answer.rfind(refusal, 0) == 0) {
        return Fail(kExitUsage, answer.substr(refusal.size()));
    }
    return Fail(kExitLocal, "the simulator gave an answer that is neither ok nor error: " +
                                answer.substr(0, 64));
}

// Needs no channel, so it works without a simulator.
int RunKeys() {
    for (const ctl::NamedKey& key : ctl::KeyNames()) {
        std::printf("%-6s 0x%04x\n", key.name.c_str(), static_cast<unsigned>(key.mask));
    }
    return kExitOk;
}

std::string KeyNameList() {
    std::string list;
    for (const ctl::NamedKey& key : ctl::KeyNames()) {
        list += (list.empty() ? "" : " ") + key.name;
    }
    return list;
}

int Dispatch(int argc, char** argv) {
    const std::string command = argv[1];
    Arguments args;
    std::string error;
    const auto split = [&](std::initializer_list<std::string_view> known) {
        return SplitArguments(argc, argv, known, args, error);
    };

    if (command == "press") {
        int holdMs = kDefaultHoldMs;
        int gapMs = kDefaultGapMs;
        if (!split({"--hold", "--gap"}) ||
            !IntOption(args, "--hold", 0, kMaxPauseMs, holdMs, error) ||
            !IntOption(args, "--gap", 0, kMaxPauseMs, gapMs, error)) {
            return UsageError(error);
        }
        if (args.words.empty()) {
            return UsageError("press needs at least one key: " + KeyNameList());
        }
        std::vector<uint16_t> masks;
        for (const std::string& name : args.words) {
            uint16_t mask = 0;
            if (!ctl::MaskForKeyName(name, mask)) {
                return UsageError("unknown key '" + name + "'; the keys are " + KeyNameList());
            }
            masks.push_back(mask);
        }
        return RunPress(masks, holdMs, gapMs);
    }
    if (command == "mask" || command == "key") {
        uint64_t mask = 0;
        if (!split({})) {
            return UsageError(error);
        }
        const Parsed parsed = args.words.size() == 1 ? ParseUnsigned(args.words[0], kMaxMask, mask)
                                                     : Parsed::kMalformed;
        if (parsed == Parsed::kTooLarge) {
            return UsageError("a key mask has 16 bits, 0 to 0xffff, not '" + args.words[0] + "'");
        }
        if (parsed != Parsed::kOk) {
            return UsageError(command + " needs one mask, decimal or 0x hex");
        }
        return RunMask(mask);
    }
    if (command == "watch") {
        double seconds = -1;
        int count = 0;
        if (!split({"--for", "--count"}) || !SecondsOption(args, "--for", seconds, error) ||
            !IntOption(args, "--count", 1, INT32_MAX, count, error)) {
            return UsageError(error);
        }
        if (!args.words.empty()) {
            return UsageError("watch takes only --for and --count");
        }
        return RunWatch(seconds, static_cast<uint64_t>(count), WatchFormat::kNames);
    }
    if (command == "listen") {
        double seconds = -1;
        if (!split({}) || args.words.size() > 1 ||
            (args.words.size() == 1 && !ParseSeconds(args.words[0], seconds))) {
            return UsageError("listen takes at most a number of seconds");
        }
        return RunWatch(seconds, 0, WatchFormat::kMasks);
    }
    if (command == "screenshot") {
        int scale = 1;
        if (!split({"--scale"}) || !IntOption(args, "--scale", 1, kMaxScale, scale, error)) {
            return UsageError(error);
        }
        if (args.words.size() != 1 || args.words[0].empty()) {
            return UsageError("screenshot needs one output file (- for stdout)");
        }
        if (args.words[0] != "-" && !ctl::CheckOutputFile(args.words[0], error)) {
            return UsageError(error);
        }
        return RunScreenshot(args.words[0], scale, PictureFormat::kPng);
    }
    if (command == "display") {
        if (!split({}) || args.words.size() != 1 || args.words[0].empty()) {
            return UsageError("display needs one output file");
        }
        if (!ctl::CheckOutputFile(args.words[0], error)) {
            return UsageError(error);
        }
        return RunScreenshot(args.words[0], 1, PictureFormat::kPpm);
    }
    if (command == "wait-screen") {
        ScreenWait wait;
        if (!split({"--timeout", "--region", "--tolerance", "--diff"}) ||
            !SecondsOption(args, "--timeout", wait.timeoutS, error) ||
            !IntOption(args, "--tolerance", 0, kMaxChannelValue, wait.tolerance, error)) {
            return UsageError(error);
        }
        const auto region = args.options.find("--region");
        if (region != args.options.end() && !ParseRegion(region->second, wait.region)) {
            return UsageError("--region takes X,Y,W,H inside the 128 x 128 display, not '" +
                              region->second + "'");
        }
        if (args.words.size() != 1 || args.words[0].empty()) {
            return UsageError("wait-screen needs one reference picture");
        }
        wait.referencePath = args.words[0];
        const auto diff = args.options.find("--diff");
        wait.diffPath = diff != args.options.end() ? diff->second : DiffPathFor(wait.referencePath);
        // Found out now rather than when the time is up.
        if (wait.diffPath != "-" && !ctl::CheckOutputFile(wait.diffPath, error)) {
            return UsageError(error);
        }
        return RunWaitScreen(wait);
    }
    if (command == "link") {
        if (argc < 3) {
            return UsageError(
                "link needs a subcommand: set, show, stall, drop, reset, roam, "
                "down, up");
        }
        std::string text = command;
        for (int i = 2; i < argc; ++i) {
            text += std::string(" ") + argv[i];
        }
        if (text.size() > platform::kMaxTextBytes) {
            return UsageError("the command is longer than the " +
                              std::to_string(platform::kMaxTextBytes) +
                              " bytes the control channel carries");
        }
        return RunText(text);
    }
    if (command == "record") {
        // record start [--scale N] [--limit S] FILE, record stop, record show. The file is named
        // absolutely: the simulator opens it from its own working directory.
        std::string text = "record";
        int i = 2;
        const std::string verb = argc > 2 ? argv[2] : "";
        if (verb != "start" && verb != "stop" && verb != "show") {
            return UsageError("record needs start FILE, stop or show");
        }
        text += " " + verb;
        for (i = 3; verb == "start" && i + 1 < argc; i += 2) {
            const std::string option = argv[i];
            if (option != "--scale" && option != "--limit") {
                break;
            }
            text += std::string(" ") + (option == "--scale" ? "scale=" : "limit=") + argv[i + 1];
        }
        if (verb == "start") {
            if (i + 1 != argc) {
                return UsageError("record start takes [--scale N] [--limit SECONDS] FILE");
            }
            std::error_code failed;
            const std::filesystem::path file = std::filesystem::absolute(argv[i], failed);
            if (failed) {
                return UsageError("cannot name " + std::string(argv[i]) + ": " + failed.message());
            }
            text += " " + file.string();
        } else if (argc != 3) {
            return UsageError("record " + verb + " takes nothing more");
        }
        if (text.size() > platform::kMaxTextBytes) {
            return UsageError("the command is longer than the " +
                              std::to_string(platform::kMaxTextBytes) +
                              " bytes the control channel carries");
        }
        return RunText(text);
    }
    if (command == "register" || command == "keys") {
        if (!split({}) || !args.words.empty()) {
            return UsageError(command + " takes no argument");
        }
        return command == "register" ? RunRegister() : RunKeys();
    }
    return UsageError("unknown command '" + command + "'");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return UsageError("no command given");
    }
    const std::string first = argv[1];
    if (first == "--help" || first == "-h" || first == "help") {
        std::fputs(kUsage, stdout);
        return kExitOk;
    }
    if (first == "--version") {
        std::printf("quibb-ctl %s\n", QUIBB_VERSION);
        return kExitOk;
    }
    if (first == "--runtime-dir" || first.rfind("--runtime-dir=", 0) == 0) {
        // The simulator's runtime directory, ahead of XDG_RUNTIME_DIR; the command follows.
        const bool joined = first != "--runtime-dir";
        if (!joined && argc < 3) {
            return UsageError("--runtime-dir needs a directory");
        }
        const std::string dir = joined ? first.substr(std::strlen("--runtime-dir=")) : argv[2];
        if (dir.empty()) {
            return UsageError("--runtime-dir needs a directory");
        }
        platform::SetRuntimeDirectory(dir);
        const int used = joined ? 1 : 2;
        argv[used] = argv[0];
        argc -= used;
        argv += used;
        if (argc < 2) {
            return UsageError("no command given");
        }
    }
    std::string tooLong;
    // quibb-ctl binds only client-<pid>, so it has a little more room than the simulator needs.
    if (!platform::CheckRuntimeDirectoryLength(platform::RuntimeDirectory(), tooLong,
                                               platform::kMaxClientRuntimeDirectoryLength)) {
        return Fail(kExitNoSimulator, tooLong);
    }
    return Dispatch(argc, argv);
}
