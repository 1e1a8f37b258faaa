#pragma once
// The socket side of the demo gateway: listens, serves one handset at a time and carries the
// Phone's state to it and its keys, status and microphone to the Phone. The Phone outlives each
// connection, so a handset that comes back finds the screen it left.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/Socket.h"
#include "tools/gateway/Display.h"
#include "tools/gateway/Frames.h"
#include "tools/gateway/Options.h"
#include "tools/gateway/Phone.h"
#include "tools/gateway/Screens.h"
#include "tools/gateway/Sound.h"

namespace gateway {

struct Clocks {
    std::function<uint64_t()> steadyMs;  // monotonic
    std::function<std::time_t()> wall;   // for the clock on the screens
};
Clocks SystemClocks();

class Gateway {
  public:
    // log: one line per event (connections, keys, calls); trace: every frame, or null.
    Gateway(const Options& options, std::FILE* log, std::FILE* trace, Clocks clocks);

    // False, with the system's reason, when the address cannot be listened on.
    bool Listen(std::string& error);
    // Serves handsets one after another until Stop.
    void Run();
    // From any thread: ends Run, and the connection being served.
    void Stop();

  private:
    class Connection;

    void Serve(const std::shared_ptr<platform::TcpSocket>& socket);

    const Options m_options;
    std::FILE* const m_log;
    std::FILE* const m_trace;
    const Clocks m_clocks;
    std::unique_ptr<platform::TcpListener> m_listener;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;  // guards m_current against Stop
    std::shared_ptr<platform::TcpSocket> m_current;
    Phone m_phone;
};

}  // namespace gateway
