// quibb-gateway: a demo gateway for the handset simulator. It serves one handset at a time a
// small handset interface (home screen, menu, phone book, call list, settings, diagnostics,
// dialling, calls with a ring-back tone and a microphone echo), or plays a captured gateway's
// frames back (--replay); see Usage() for the options.

#include <cstdio>
#include <string>
#include <vector>

#include "platform/Lifetime.h"
#include "tools/gateway/Options.h"
#include "tools/gateway/Replay.h"
#include "tools/gateway/Session.h"

namespace {

// Writes the record to path.tmp and renames it over path, so a reader finds it whole or not at
// all.
bool WriteReadyFile(const std::string& path, const std::string& record) {
    const std::string temp = path + ".tmp";
    std::FILE* file = std::fopen(temp.c_str(), "w");
    if (file == nullptr) {
        return false;
    }
    const bool written = std::fwrite(record.data(), 1, record.size(), file) == record.size();
    if (std::fclose(file) != 0 || !written) {
        std::remove(temp.c_str());
        return false;
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        std::remove(temp.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const gateway::ParsedOptions parsed =
        gateway::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "quibb-gateway: %s\n%s", parsed.error.c_str(),
                     gateway::Usage().c_str());
        return 2;
    }
    const gateway::Options& options = parsed.options;
    if (options.help) {
        std::printf("%s", gateway::Usage().c_str());
        return 0;
    }
    if (options.version) {
        std::printf("quibb-gateway %s\n", QUIBB_VERSION);
        return 0;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!options.replayPath.empty()) {
        std::string error;
        if (options.exitWithParent && !platform::EndWithParent(error)) {
            std::fprintf(stderr, "quibb-gateway: %s\n", error.c_str());
            return 1;
        }
        return gateway::RunReplay(options);
    }
    gateway::Clocks clocks = gateway::SystemClocks();
    if (options.clock) {
        const std::time_t frozen = gateway::FrozenTime(*options.clock);
        clocks.wall = [frozen] { return frozen; };
    }
    gateway::Gateway server(options, stdout, options.trace ? stderr : nullptr, clocks);
    // Before any thread: SIGTERM, SIGINT and SIGHUP (and the time limit) end Run, so the ready
    // file goes with the gateway.
    platform::EndWatch ending(options.exitAfter, [&server](const char* why) {
        std::fprintf(stderr, "quibb-gateway: ending: %s\n", why);
        server.Stop();
    });
    std::string error;
    if (options.exitWithParent && !platform::EndWithParent(error)) {
        std::fprintf(stderr, "quibb-gateway: %s\n", error.c_str());
        return 1;
    }
    if (!server.Listen(error)) {
        std::fprintf(stderr, "quibb-gateway: cannot listen on %s:%u: %s\n",
                     options.addressText.c_str(), options.port, error.c_str());
        return 1;
    }
    const unsigned port = server.Port();
    std::printf("listening on %s:%u\n", options.addressText.c_str(), port);
    if (!gateway::IsLoopback(options.address)) {
        // The link has no authentication: whoever reaches this address drives the handset.
        std::printf("note: %s is not a loopback address; anyone who can reach it can connect\n",
                    options.addressText.c_str());
    }
    if (!options.readyPath.empty()) {
        const std::string record = "{\"pid\":" + std::to_string(platform::ProcessId()) +
                                   ",\"version\":\"" + QUIBB_VERSION + "\",\"address\":\"" +
                                   options.addressText + "\",\"port\":" + std::to_string(port) +
                                   "}\n";
        if (!WriteReadyFile(options.readyPath, record)) {
            std::fprintf(stderr, "quibb-gateway: cannot write the ready file \"%s\"\n",
                         options.readyPath.c_str());
            return 2;
        }
    }
    server.Run();
    if (!options.readyPath.empty()) {
        std::remove(options.readyPath.c_str());
    }
    return 0;
}
