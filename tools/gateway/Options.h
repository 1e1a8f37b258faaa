#pragma once
// The gateway's command line.

#include <cstdint>
#include <string>
#include <vector>

namespace gateway {

struct Options {
    uint32_t address = 0;  // network byte order
    uint16_t port = 0;
    std::string addressText = "127.0.0.1";
    bool silent = false;
    bool trace = false;
    bool help = false;
    bool version = false;
};

struct ParsedOptions {
    Options options;
    std::string error;  // empty when the command line was understood
};

// The arguments after the program's name. --listen takes ADDR or ADDR:PORT, ADDR in dotted
// form; the port defaults to the handset's 2502.
ParsedOptions ParseOptions(const std::vector<std::string>& args);

std::string Usage();

// Whether the address (network byte order) lies in 127.0.0.0/8.
bool IsLoopback(uint32_t address);

}  // namespace gateway
