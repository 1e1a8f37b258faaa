#pragma once
// One frame as one line of text, for traces of the link in either program. Pure.

#include <cstddef>
#include <cstdint>
#include <string>

#include "link/MessageTable.h"

namespace wire {

// message: the frame's bytes after its length word; size: their count. The line names the
// direction ("gw>hs" or "hs>gw"), the kind and sub-kind letters and the message's name for that
// direction (kMessages), then sequence number, value and length word; a message with display
// pixels adds its line and pixel count, one with PCM its byte count. For example:
//   gw>hs d/f DisplayLines seq=0 value=16 len=526 line=16 pixels=256
// A message too short for its header fields says so instead of reading past its end.
std::string DescribeFrame(FrameDirection direction, const uint8_t* message, std::size_t size);

}  // namespace wire
