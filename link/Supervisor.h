#pragma once
// The worker thread's loop that keeps the gateway link going, one connection after another.

#include <atomic>
#include <cstdint>

#include "link/LinkConstants.h"

class CVelkSocketKeyDisp;

// Until stopFlag is set: clear connectedFlag, run one connection, pause pauseMs. The pause runs
// to its end even when stopFlag is set during it; the loop then returns. A pending attempt or
// receive ends when the window stops and closes the link. Returns 0.
int RunSupervisorLoop(const std::atomic<uint8_t>& stopFlag, std::atomic<uint8_t>& connectedFlag,
                      CVelkSocketKeyDisp& link, uint32_t pauseMs = kSupervisorPauseMs);
