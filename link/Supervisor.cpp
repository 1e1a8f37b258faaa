/*
 * Runs connections in a loop on the calling thread, testing the stop flag around each blocking
 * step.
 */
#include "link/Supervisor.h"

#include "link/CVelkSocketKeyDisp.h"
#include "platform/Clock.h"

int RunSupervisorLoop(const std::atomic<uint8_t>& stopFlag, std::atomic<uint8_t>& connectedFlag,
                      CVelkSocketKeyDisp& link, uint32_t pauseMs) {
    if (stopFlag.load() != 0) {
        return 0;
    }
    for (;;) {
        connectedFlag.store(0);
        if (stopFlag.load() == 0) {
            link.Run();
        }
        // Tested again because the flag may be set while Run is busy; the pause is then skipped.
        if (stopFlag.load() == 0) {
            link.ReportPause(pauseMs);
            platform::SleepMs(pauseMs);
        }
        if (stopFlag.load() != 0) {
            return 0;
        }
    }
}
