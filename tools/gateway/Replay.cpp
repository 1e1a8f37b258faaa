#include "tools/gateway/Replay.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <set>

#include "link/FrameText.h"
#include "link/WireFormat.h"
#include "platform/framework/File.h"
#include "tools/gateway/Frames.h"

namespace gateway {

namespace {

using capture::CaptureEvent;
using capture::Direction;
using Kind = CaptureEvent::Kind;

// Upper bound on one wait in Serve, so a quiet connection still gets its stop flag and waiting
// handsets looked at about ten times a second.
constexpr int32_t kIdleWaitMs = 100;
// Frames that fell due together go out in sends of about this size, so that the handset's
// answers are read in between even when a fast replay sends everything at once.
constexpr std::size_t kSendBatchBytes = 64 * 1024;

// Captured bytes still carry their length word, so the kind sits kLengthWordSize further in than
// in a message from StreamReader. The size test comes first because a short frame has no byte at
// that index.
bool IsConnectRequest(const CaptureEvent& event) {
    return event.kind == Kind::Frame && event.direction == Direction::Sent &&
           event.bytes.size() > wire::kLengthWordSize + wire::kKindOffset &&
           event.bytes[wire::kLengthWordSize + wire::kKindOffset] == wire::kKindConnect;
}

// Converts a captured distance to a replay distance: 1,500,000 us becomes 750,000 at speed 2 and
// 3,000,000 at speed 0.5. Speed 0 is handled apart because it means "at once" and cannot be a
// divisor.
uint64_t Scaled(uint64_t us, double speed) {
    if (speed == 0) {
        return 0;
    }
    const double scaled = std::round(static_cast<double>(us) / speed);
    // Beyond this a double no longer converts; such a pause outlasts anyone watching anyway.
    return scaled >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(scaled);
}

// The steady clock does not jump when the system time is set. Its origin is arbitrary, so these
// values only mean something as differences from one another.
uint64_t NowUs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

double Seconds(uint64_t us) {
    return static_cast<double>(us) / 1e6;
}

}  // namespace

// Works in three passes: collect the connection numbers, find the time origin, then gather the
// received frames. The schedule is cleared first, and its connection count is filled in even on
// failure because LoadReplay quotes it in its messages.
ScheduleResult BuildReplaySchedule(const capture::CaptureContents& contents,
                                   std::optional<uint32_t> connection, double speed,
                                   ReplaySchedule& schedule) {
    schedule = ReplaySchedule{};
    std::set<uint32_t> seen;
    for (const CaptureEvent& event : contents.events) {
        seen.insert(event.connection);
    }
    schedule.connections = static_cast<uint32_t>(seen.size());
    if (seen.empty()) {
        return ScheduleResult::NoConnection;
    }
    // Without a requested number the lowest one present is taken, since the set is ordered.
    schedule.connection = connection.value_or(*seen.begin());
    if (seen.count(schedule.connection) == 0) {
        return ScheduleResult::NoSuchConnection;
    }

    // The origin is searched for before any frame is collected, so that gateway frames captured
    // ahead of the ConnectRequest can be recognised and given distance 0. Only the first request
    // on the connection counts.
    std::optional<uint64_t> startUs;
    for (const CaptureEvent& event : contents.events) {
        if (event.connection == schedule.connection && IsConnectRequest(event)) {
            startUs = event.timeUs;
            schedule.fromConnectRequest = true;
            break;
        }
    }
    uint64_t lastDueUs = 0;
    for (const CaptureEvent& event : contents.events) {
        if (event.connection != schedule.connection || event.direction != Direction::Received) {
            continue;
        }
        if (event.kind == Kind::Unframed) {
            ++schedule.unframedSkipped;
            continue;
        }
        if (event.kind != Kind::Frame && event.kind != Kind::Refused) {
            continue;
        }
        // With no ConnectRequest, the first usable gateway frame becomes the origin and so gets
        // distance 0 itself.
        if (!startUs) {
            startUs = event.timeUs;
        }
        ReplayFrame frame;
        // A gateway that spoke before the handset asked gets its frames sent at once.
        frame.capturedUs = event.timeUs > *startUs ? event.timeUs - *startUs : 0;
        // The maximum keeps due times from going backwards when capture times do. At speed 1,
        // frames captured at 2.0 s and then 1.9 s are both due at 2.0 s; SendDue relies on this,
        // as it stops at the first frame not yet due.
        frame.dueUs = std::max(lastDueUs, Scaled(frame.capturedUs, speed));
        frame.bytes = event.bytes;
        frame.refused = event.kind == Kind::Refused;
        lastDueUs = frame.dueUs;
        schedule.frames.push_back(std::move(frame));
        // The local frame has been moved from, so the flag is read from the stored copy.
        if (schedule.frames.back().refused) {
            break;
        }
    }
    return schedule.frames.empty() ? ScheduleResult::NoGatewayFrame : ScheduleResult::Built;
}

LoadResult LoadReplay(const Options& options, ReplaySchedule& schedule, std::string& message) {
    const std::string& path = options.replayPath;
    CFile file;
    if (!file.Open(path.c_str(), CFile::modeRead)) {
        message = path + ": cannot be read (missing, not a regular file, or not readable)";
        return LoadResult::Unreadable;
    }
    const uint64_t length = file.GetLength();
    if (length > kMaxReplayFileBytes) {
        message = path + ": " + std::to_string(length) + " bytes; a replay reads at most " +
                  std::to_string(kMaxReplayFileBytes) + " (cut the capture with editcap)";
        return LoadResult::TooLarge;
    }
    std::vector<uint8_t> data(static_cast<std::size_t>(length));
    if (length > 0 && file.Read(data.data(), static_cast<UINT>(length)) != length) {
        message = path + ": reading it failed";
        return LoadResult::Unreadable;
    }
    capture::CaptureContents contents;
    if (capture::ReadCapture(data.data(), data.size(), contents) != capture::ReadResult::Read) {
        message = path + ": not a capture file (neither pcapng nor pcap)";
        return LoadResult::NotACapture;
    }
    const ScheduleResult built =
        BuildReplaySchedule(contents, options.replayConnection, options.replaySpeed, schedule);
    // Where a damaged file stops being read, and why.
    const std::string damage = contents.truncated ? "the file is damaged at byte " +
                                                        std::to_string(contents.damageOffset) +
                                                        " (" + contents.damage + ")"
                                                  : std::string();
    char text[256];
    switch (built) {
        case ScheduleResult::Built:
            break;
        case ScheduleResult::NoConnection:
            // A file damaged before its first packet is no empty capture.
            message = contents.truncated ? path + ": " + damage + "; no connection before that"
                                         : path + ": holds no connection on TCP port " +
                                               std::to_string(kGatewayPort);
            return LoadResult::NoSchedule;
        case ScheduleResult::NoSuchConnection:
            std::snprintf(text, sizeof text, ": no connection %u; it holds %u, numbered from 0",
                          options.replayConnection.value_or(0), schedule.connections);
            message = path + text;
            if (contents.truncated) {
                message += "; " + damage;
            }
            return LoadResult::NoSchedule;
        case ScheduleResult::NoGatewayFrame:
            std::snprintf(text, sizeof text,
                          ": connection %u holds no frame of the gateway's (%u connection%s, "
                          "numbered from 0; --connection N picks another)",
                          schedule.connection, schedule.connections,
                          schedule.connections == 1 ? "" : "s");
            message = path + text;
            if (contents.truncated) {
                message += "; " + damage;
            }
            return LoadResult::NoSchedule;
    }
    const ReplayFrame& last = schedule.frames.back();
    std::snprintf(text, sizeof text,
                  "replay: %s: connection %u of %u, %zu frames of the gateway's over %.3f s",
                  path.c_str(), schedule.connection, schedule.connections, schedule.frames.size(),
                  Seconds(last.capturedUs));
    message = text;
    if (options.replaySpeed != 1) {
        std::snprintf(text, sizeof text, ", played in %.3f s", Seconds(last.dueUs));
        message += text;
    }
    if (contents.truncated && contents.cutShort) {
        message +=
            "\nreplay: the file ends inside a block (a capture cut short): what it holds "
            "before that is played";
    } else if (contents.truncated) {
        message += "\nreplay: " + damage + ": what it holds before that is played";
    }
    if (contents.gaps > 0) {
        message +=
            "\nreplay: the capture lacks parts of a stream; what followed a gap is not "
            "played";
    }
    if (!schedule.fromConnectRequest) {
        message +=
            "\nreplay: the capture lacks the handset's ConnectRequest: times count from "
            "the gateway's first frame";
    }
    if (schedule.unframedSkipped > 0) {
        message += "\nreplay: the gateway's last bytes form no whole frame; they are not sent";
    }
    if (last.refused) {
        message +=
            "\nreplay: the last frame has a length word the handset refuses; the handset "
            "ends the connection there";
    }
    return LoadResult::Loaded;
}

// The schedule is moved in and then stays constant, while the position in it is local to Serve. A
// handset that leaves early therefore does not use up frames meant for the next one.
Replay::Replay(const Options& options, ReplaySchedule schedule, std::FILE* report)
    : m_options(options), m_schedule(std::move(schedule)), m_report(report) {}

// Adds the newline itself, so formats come without one. Flushing after each line lets the report
// be followed live even when it goes to a file or pipe.
void Replay::Log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vfprintf(m_report, format, args);
    va_end(args);
    std::fputc('\n', m_report);
    std::fflush(m_report);
}

// Has to succeed before Run, which uses m_listener without testing it.
bool Replay::Listen(std::string& error) {
    m_listener = ListenAt(m_options, error);
    return m_listener != nullptr;
}

ReplayOutcome Replay::Run() {
    while (!m_stop.load()) {
        // A null socket only leads back to the stop test, so a failed accept does not end Run by
        // itself.
        std::shared_ptr<platform::TcpSocket> socket = m_listener->Accept(-1);
        if (!socket) {
            continue;
        }
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_current = socket;
        }
        // The flag is tested again after m_current is published. If Stop took the lock before
        // that, it found no socket to shut down, but it had already set the flag, which is seen
        // here.
        const std::optional<ReplayOutcome> outcome =
            m_stop.load() ? ReplayOutcome::Stopped : Serve(socket);
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_current.reset();
        }
        // An empty outcome means that the handset left before its ConnectRequest, and the loop
        // accepts another.
        if (outcome) {
            return *outcome;
        }
    }
    return ReplayOutcome::Stopped;
}

void Replay::Stop() {
    // Set before the sockets are shut down, so that a thread woken by the shutdown finds the flag
    // and reports Stopped instead of a departed handset.
    m_stop.store(true);
    if (m_listener) {
        m_listener->Shutdown();
    }
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_current) {
        m_current->Shutdown();
    }
}

// sinceUs is the moment the handset was accepted, so printed times count from there and not from
// the ConnectRequest.
void Replay::ReportReceived(const std::vector<uint8_t>& message, uint64_t sinceUs) {
    Log("%10.3f %s", Seconds(NowUs() - sinceUs),
        wire::DescribeFrame(wire::FrameDirection::FromHandset, message.data(), message.size())
            .c_str());
}

// Gathers due frames into one buffer and sends them together, advancing next as each is added. The
// size limit is tested before adding, so a batch of 65,535 bytes still takes one more whole frame.
// Having nothing due counts as success.
bool Replay::SendDue(platform::TcpSocket& socket, std::size_t& next, uint64_t elapsedUs,
                     uint64_t sinceUs) {
    const std::vector<ReplayFrame>& frames = m_schedule.frames;
    std::vector<uint8_t> batch;
    while (next < frames.size() && frames[next].dueUs <= elapsedUs &&
           batch.size() < kSendBatchBytes) {
        const ReplayFrame& frame = frames[next++];
        batch.insert(batch.end(), frame.bytes.begin(), frame.bytes.end());
        if (m_options.trace) {
            // A refused length word cannot delimit a message to describe, so its raw value and the
            // byte count are printed. Other frames are described without their length word, as
            // DescribeFrame is also given received messages.
            const std::string line =
                frame.refused ? "gw>hs refused length word " +
                                    std::to_string(wire::GetU16(frame.bytes.data())) + ", " +
                                    std::to_string(frame.bytes.size()) + " bytes"
                              : wire::DescribeFrame(wire::FrameDirection::ToHandset,
                                                    frame.bytes.data() + wire::kLengthWordSize,
                                                    frame.bytes.size() - wire::kLengthWordSize);
            Log("%10.3f %s", Seconds(NowUs() - sinceUs), line.c_str());
        }
    }
    return batch.empty() || socket.SendAll(batch.data(), batch.size());
}

// Two clocks run here: startUs, set by the ConnectRequest, times the sending, and acceptedUs times
// the report. With the request 0.2 s after the accept, a frame due at 0.5 s is reported at about
// 0.7 s. The result is empty only if the handset leaves before its request.
std::optional<ReplayOutcome> Replay::Serve(const std::shared_ptr<platform::TcpSocket>& socket) {
    const uint64_t acceptedUs = NowUs();
    const std::size_t total = m_schedule.frames.size();
    Log("replay: a handset connected; waiting for its ConnectRequest");
    StreamReader reader;
    std::optional<uint64_t> startUs;
    std::optional<uint64_t> closeUs;
    std::size_t next = 0;
    for (;;) {
        RefuseOthers();
        if (m_stop.load()) {
            return ReplayOutcome::Stopped;
        }
        uint64_t nowUs = NowUs();
        if (startUs && next < total) {
            if (!SendDue(*socket, next, nowUs - *startUs, acceptedUs)) {
                Log("replay: the handset left after %zu of %zu frames (a send failed)", next,
                    total);
                return ReplayOutcome::HandsetLeft;
            }
            if (next == total) {
                if (m_options.replayHold) {
                    Log("replay: all %zu frames sent; holding the connection until the handset "
                        "leaves",
                        total);
                } else {
                    Log("replay: all %zu frames sent; closing in %u ms", total, kReplayDrainMs);
                    // Read afresh, so that time spent in the last send does not shorten the drain.
                    closeUs = NowUs() + uint64_t{kReplayDrainMs} * 1000;
                }
            }
        }
        nowUs = NowUs();
        if (closeUs && nowUs >= *closeUs) {
            socket->Shutdown();
            Log("replay: done; connection closed");
            return ReplayOutcome::Done;
        }
        uint64_t waitUs = uint64_t{kIdleWaitMs} * 1000;
        if (startUs && next < total) {
            const uint64_t dueUs = *startUs + m_schedule.frames[next].dueUs;
            // A frame already overdue gives a wait of 0. When a batch limit left due frames
            // behind, input is thus polled once and the next batch follows immediately.
            waitUs = std::min(waitUs, dueUs > nowUs ? dueUs - nowUs : 0);
        } else if (closeUs) {
            // Cannot go below zero: the deadline test above has returned if nowUs had reached
            // closeUs.
            waitUs = std::min(waitUs, *closeUs - nowUs);
        }
        // Round up, so that a frame a fraction of a millisecond ahead is not polled for in a
        // busy loop.
        if (!socket->WaitReadable(static_cast<int32_t>((waitUs + 999) / 1000))) {
            continue;
        }
        uint8_t buffer[4096];
        const int32_t got = socket->Receive(buffer, sizeof buffer);
        // A close and a receive error are treated alike. The stop flag is looked at first because
        // Stop shuts this same socket down.
        if (got <= 0) {
            if (m_stop.load()) {
                return ReplayOutcome::Stopped;
            }
            if (!startUs) {
                Log("replay: the handset left before its ConnectRequest; waiting for another");
                return std::nullopt;
            }
            // The usual end when the connection is held, and also reached when the handset closes
            // during the drain.
            if (next == total) {
                Log("replay: done; the handset closed the connection");
                return ReplayOutcome::Done;
            }
            Log("replay: the handset left after %zu of %zu frames", next, total);
            return ReplayOutcome::HandsetLeft;
        }
        reader.Push(buffer, static_cast<std::size_t>(got));
        // One receive can complete several messages or none, so the reader is emptied before more
        // is read. Only the first ConnectRequest starts the clock; later ones are merely reported.
        while (auto message = reader.Next()) {
            ReportReceived(*message, acceptedUs);
            if (!startUs && message->size() > wire::kKindOffset &&
                (*message)[wire::kKindOffset] == wire::kKindConnect) {
                startUs = NowUs();
                Log("replay: playing %zu frames", total);
            }
        }
        if (reader.Broken()) {
            Log("replay: the handset sent a length word below 12; its stream cannot be read on");
            socket->Shutdown();
            // Once every frame has gone out the replay counts as done, even if the handset's own
            // stream breaks during the drain or hold.
            return next == total ? ReplayOutcome::Done : ReplayOutcome::HandsetLeft;
        }
    }
}

// Called on each pass of Serve. The zero timeout keeps it from delaying the frames, and the loop
// clears every handset waiting at that moment.
void Replay::RefuseOthers() {
    while (std::shared_ptr<platform::TcpSocket> other = m_listener->Accept(0)) {
        Log("replay: refused a second handset: one is being served");
        other->Shutdown();
    }
}

// Exit status 3 means the capture could not be loaded, 1 that listening failed, 4 that the handset
// left early, and 0 that the replay finished or was stopped. The summary and event report go to
// stderr, the listening address to stdout.
int RunReplay(const Options& options) {
    ReplaySchedule schedule;
    std::string message;
    if (LoadReplay(options, schedule, message) != LoadResult::Loaded) {
        std::fprintf(stderr, "quibb-gateway: %s\n", message.c_str());
        return 3;
    }
    std::fprintf(stderr, "%s\n", message.c_str());
    Replay replay(options, std::move(schedule), stderr);
    std::string error;
    if (!replay.Listen(error)) {
        std::fprintf(stderr, "quibb-gateway: cannot listen on %s:%u: %s\n",
                     options.addressText.c_str(), options.port, error.c_str());
        return 1;
    }
    std::printf("listening on %s:%u\n", options.addressText.c_str(), options.port);
    if (!IsLoopback(options.address)) {
        std::printf("note: %s is not a loopback address; anyone who can reach it can connect\n",
                    options.addressText.c_str());
    }
    switch (replay.Run()) {
        case ReplayOutcome::Done:
        case ReplayOutcome::Stopped:
            return 0;
        case ReplayOutcome::HandsetLeft:
            return 4;
    }
    return 0;
}

}  // namespace gateway
