#pragma once
// Time: a millisecond tick count and sleeping.

#include <cstdint>

namespace platform {

// Milliseconds since an arbitrary start, monotonic; wraps after 2^32 ms.
uint32_t TickCountMs();
void SleepMs(uint32_t ms);

}  // namespace platform
