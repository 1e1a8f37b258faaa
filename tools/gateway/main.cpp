// quibb-gateway: a demo gateway for the handset simulator. It serves one handset at a time a
// small handset interface (home screen, menu, phone book, call list, settings, diagnostics,
// dialling, calls with a ring-back tone and a microphone echo), or plays a captured gateway's
// frames back (--replay); see Usage() for the options.

#include <cstdio>
#include <string>
#include <vector>

#include "tools/gateway/Options.h"
#include "tools/gateway/Replay.h"
#include "tools/gateway/Session.h"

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
        return gateway::RunReplay(options);
    }
    gateway::Gateway server(options, stdout, options.trace ? stderr : nullptr,
                            gateway::SystemClocks());
    std::string error;
    if (!server.Listen(error)) {
        std::fprintf(stderr, "quibb-gateway: cannot listen on %s:%u: %s\n",
                     options.addressText.c_str(), options.port, error.c_str());
        return 1;
    }
    std::printf("listening on %s:%u\n", options.addressText.c_str(), options.port);
    if (!gateway::IsLoopback(options.address)) {
        // The link has no authentication: whoever reaches this address drives the handset.
        std::printf("note: %s is not a loopback address; anyone who can reach it can connect\n",
                    options.addressText.c_str());
    }
    server.Run();
    return 0;
}
