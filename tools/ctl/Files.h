#pragma once
// The files quibb-ctl reads and writes. Only regular files: opening a FIFO waits for its other
// end for ever, and a device or a directory holds no picture. What is written goes to a
// temporary file beside the target and is renamed into place once it is whole, so that a full
// disk leaves the target as it was and nothing beside it.

#include <cstdint>
#include <string>
#include <vector>

namespace ctl {

// False, with error "cannot read PATH: it is a FIFO, not a regular file" and the like, for a
// path that names something other than a regular file (links followed). A missing or
// inaccessible path passes: opening it gives the reason.
bool CheckInputFile(const std::string& path, std::string& error);

// The same for a file to be written: a missing path passes, it will be made.
bool CheckOutputFile(const std::string& path, std::string& error);

// Writes bytes as the whole new content of path (through links to their target). An existing
// file keeps its mode; one that may not be written stays refused. False with "cannot write
// PATH: reason" otherwise, the file as it was and no temporary file left.
bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error);

// Writes bytes to stdout and flushes it. False with a one-line reason.
bool WriteStdout(const std::vector<uint8_t>& bytes, std::string& error);

}  // namespace ctl
