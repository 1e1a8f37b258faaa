#pragma once
// The socket side of the demo gateway: listens, serves one handset at a time and carries the
// Phone's state to it and its keys, status and microphone to the Phone. The Phone outlives each
// connection, so a handset that comes back finds the screen it left.
//
// A connection counts as a handset once its ConnectRequest has come. Until then up to
// Limits::maxWaiting connections wait side by side, a newer one in place of the oldest, and each
// is closed when its ConnectRequest is late, so a connection that says nothing keeps nobody out;
// the first to send it is served and the others are refused. Nothing waits for the handset:
// what it does not take at once stays in an outbox, and a handset that takes none of it, or too
// little for its sound, is dropped, as is one that stops in the middle of a frame or falls
// silent for longer than its keep-alive allows (Limits.h has the bounds).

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
#include "tools/gateway/Limits.h"
#include "tools/gateway/LogLimiter.h"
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
    // log: one line per event (connections, keys, calls), repeats summarised (LogLimiter);
    // trace: every frame, or null. Tests may shorten the limits.
    Gateway(const Options& options, std::FILE* log, std::FILE* trace, Clocks clocks,
            const Limits& limits = {});

    // False, with the system's reason, when the address cannot be listened on.
    bool Listen(std::string& error);
    // The port listened on (the system's pick for port 0), after Listen.
    uint16_t Port() const;
    // Serves handsets one after another until Stop.
    void Run();
    // From any thread: ends Run, and the connection being served.
    void Stop();

  private:
    class Connection;
    struct Waiting;
    using WaitingList = std::vector<std::unique_ptr<Waiting>>;

    // The first of the waiting connections to send its ConnectRequest; null after Stop.
    std::unique_ptr<Waiting> Admit(WaitingList& waiting);
    enum class Heard { Waits, ConnectRequest, Gone };
    // Reads what a waiting connection sent; Gone (said in the log) when it is to be closed.
    Heard Hear(Waiting& waiting, uint64_t nowMs);
    void Serve(std::unique_ptr<Waiting> handset);
    void TraceIn(const std::vector<uint8_t>& message) const;
    // The compiler checks each call's arguments against its format.
    __attribute__((format(printf, 2, 3))) void Log(const char* format, ...);

    const Options m_options;
    std::FILE* const m_log;
    std::FILE* const m_trace;
    const Clocks m_clocks;
    const Limits m_limits;
    LogLimiter m_lines;
    std::unique_ptr<platform::TcpListener> m_listener;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;  // guards m_current, and the setting of m_listener, against Stop
    std::shared_ptr<platform::TcpSocket> m_current;
    Phone m_phone;
};

}  // namespace gateway
