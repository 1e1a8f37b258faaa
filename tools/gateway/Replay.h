#pragma once
// quibb-gateway --replay: plays the gateway's side of a captured conversation back to a handset,
// so that what a real gateway once made the handset show or play can be seen again without it.
//
// The schedule holds the gateway's frames of one connection of the capture, each due at its
// captured distance from the handset's ConnectRequest, divided by the speed. The replay listens
// like the gateway, waits for a handset's ConnectRequest, sends the frames when they fall due
// and reports every frame the handset sends back. Nothing is answered: the frames go out as they
// were captured, sequence numbers included.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/CaptureReader.h"
#include "platform/Socket.h"
#include "tools/gateway/Options.h"

namespace gateway {

struct ReplayFrame {
    // After the handset's ConnectRequest, scaled by the speed; never earlier than the frame
    // before, so the order stays the captured one.
    uint64_t dueUs = 0;
    // The same distance as captured.
    uint64_t capturedUs = 0;
    // As the gateway wrote them, length word included.
    std::vector<uint8_t> bytes;
    // They begin with a length word that the handset refuses; the handset ends the connection
    // there, so this is the schedule's last frame.
    bool refused = false;
};

struct ReplaySchedule {
    uint32_t connection = 0;
    // Connections on the gateway port that the capture holds.
    uint32_t connections = 0;
    std::vector<ReplayFrame> frames;
    // False when the capture lacks the handset's ConnectRequest (it began later): the times then
    // count from the gateway's first frame.
    bool fromConnectRequest = false;
    // Gateway bytes that form no frame (one cut short by the capture's end); they are not sent.
    uint32_t unframedSkipped = 0;
};

enum class ScheduleResult {
    Built,
    NoConnection,      // no connection on the gateway port at all
    NoSuchConnection,  // the requested number is not among them
    NoGatewayFrame,    // the connection holds nothing the gateway sent
};

// speed: 1 the captured pace, 2 twice as fast, 0 every frame due at once.
ScheduleResult BuildReplaySchedule(const capture::CaptureContents& contents,
                                   std::optional<uint32_t> connection, double speed,
                                   ReplaySchedule& schedule);

enum class LoadResult { Loaded, Unreadable, TooLarge, NotACapture, NoSchedule };

// Reads options.replayPath and builds its schedule. message: why it cannot be replayed, or for
// a capture that can, a summary and what to know about it (cut short, gaps), one line each.
LoadResult LoadReplay(const Options& options, ReplaySchedule& schedule, std::string& message);

// The most a capture file may weigh; it is read whole.
inline constexpr uint64_t kMaxReplayFileBytes = 512ull * 1024 * 1024;
// Without --hold, how long the handset's answers to the last frames are still reported.
inline constexpr uint32_t kReplayDrainMs = 500;

enum class ReplayOutcome {
    Done,         // every frame was sent
    HandsetLeft,  // the handset closed the connection before the last frame
    Stopped,      // Stop was called
};

class Replay {
  public:
    // report: one line per event and per frame the handset sends (and, with options.trace, per
    // frame sent).
    Replay(const Options& options, ReplaySchedule schedule, std::FILE* report);

    // False, with the system's reason, when the address cannot be listened on.
    bool Listen(std::string& error);
    // Serves the first handset that sends a ConnectRequest; handsets that leave before that are
    // forgotten and the next one is awaited.
    ReplayOutcome Run();
    // From any thread: ends Run.
    void Stop();

  private:
    std::optional<ReplayOutcome> Serve(const std::shared_ptr<platform::TcpSocket>& socket);
    void ReportReceived(const std::vector<uint8_t>& message, uint64_t sinceUs);
    // Sends the frames due by elapsedUs from the ConnectRequest; false when a send failed.
    bool SendDue(platform::TcpSocket& socket, std::size_t& next, uint64_t elapsedUs,
                 uint64_t sinceUs);
    void RefuseOthers();
    __attribute__((format(printf, 2, 3))) void Log(const char* format, ...);

    const Options m_options;
    const ReplaySchedule m_schedule;
    std::FILE* const m_report;
    std::unique_ptr<platform::TcpListener> m_listener;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;  // guards m_current against Stop
    std::shared_ptr<platform::TcpSocket> m_current;
};

// The whole of --replay for main: load, listen, play. Returns the exit status.
int RunReplay(const Options& options);

}  // namespace gateway
