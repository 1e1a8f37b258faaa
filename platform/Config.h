#pragma once
// The configuration file that stands in for the registry value written by the network scanner.
//
// The file is /etc/velk/VelkIGDCTRL.conf, or the file named by QUIBB_REGISTRY_FILE. A line
// "<name>=<text>" gives the value <name>; the text runs to the end of the line (a trailing
// carriage return is not part of it). The first line with the name counts.
//
// Only a regular file is read, opened without waiting and only as far as kMaxConfigBytes: a
// FIFO, a device or a directory in its place counts as no file.

#include <cstddef>
#include <string>

namespace platform {

inline constexpr const char* kDefaultConfigFile = "/etc/velk/VelkIGDCTRL.conf";
// The value is under 50 characters; the scanner's file is a few lines.
inline constexpr std::size_t kMaxConfigBytes = std::size_t{16} * 1024;

// QUIBB_REGISTRY_FILE if set and not empty, else kDefaultConfigFile.
std::string ConfigFilePath();

// Copies the value's text and a terminating 0 into buffer. False, leaving buffer alone, when
// the file or the value is missing or the text with its terminator does not fit size bytes.
bool ReadConfigValue(const char* name, char* buffer, std::size_t size);

// The same, from the file at path.
bool ReadConfigValueFrom(const char* path, const char* name, char* buffer, std::size_t size);

// The built-in gateway address: QUIBB_DEFAULT_GATEWAY if set, else "127.0.0.1".
std::string DefaultGatewayText();

}  // namespace platform
