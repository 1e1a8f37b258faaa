#include "app/LinkReport.h"

#include <cerrno>
#include <cstring>

#include "link/FrameText.h"
#include "platform/CaptureFile.h"
#include "platform/Socket.h"

namespace {

std::string AddressText(uint32_t address, uint16_t port) {
    // Network byte order: the first octet is the lowest byte.
    return std::to_string(address & 0xFF) + "." + std::to_string((address >> 8) & 0xFF) + "." +
           std::to_string((address >> 16) & 0xFF) + "." + std::to_string(address >> 24) + ":" +
           std::to_string(port);
}

// A refused attempt is traced at the 1st, 2nd, 4th, 8th ... so an absent gateway stays quiet.
bool IsPowerOfTwo(uint32_t n) {
    // Clearing the lowest set bit leaves nothing only for a power of two: 4 & 3 is 0, but 6 & 5 is
    // 4. Zero would pass that test, so it is excluded first.
    return n != 0 && (n & (n - 1)) == 0;
}

// The link conditions' changes and events, which come on the thread that made them: one line
// each; a trace line says "link: " before it already. Empty for the other events.
std::string ConditionsLine(const LinkEventInfo& info, bool trace) {
    const std::string link = trace ? "" : "link ";
    switch (info.event) {
        case LinkEvent::Conditions:
            return link + "conditions: " + (info.detail != nullptr ? info.detail : "");
        case LinkEvent::Stall:
            return link + "stalled for " + std::to_string(info.value) + " ms";
        case LinkEvent::Roam:
            return "roaming: out of coverage for " + std::to_string(info.value) + " ms";
        case LinkEvent::CoverageLost:
            return "out of coverage until link up";
        case LinkEvent::CoverageBack:
            return "back in coverage";
        default:
            return "";
    }
}

}  // namespace

LinkReport::LinkReport(std::string programName, bool trace, std::FILE* out)
    : m_program(std::move(programName)), m_trace(trace), m_out(out) {
    // Started in the constructor body, when all members are initialised, because the thread uses
    // the lock, the queue and the stream at once.
    m_writer = std::thread([this] { WriteLines(); });
}

LinkReport::~LinkReport() {
    {
        // The flag is set under the lock so that the writer cannot miss it between testing its
        // condition and going to sleep.
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
    m_writer.join();
}

bool LinkReport::OpenCapture(const std::string& path, std::string& error) {
    m_captureFile = platform::CaptureFile::Create(path.c_str());
    if (!m_captureFile) {
        // The file is opened without following a link, which the system reports as ELOOP.
        const char* reason = errno == 0       ? "not a regular file"
                             : errno == ELOOP ? "it is a symbolic link, which is not followed"
                                              : std::strerror(errno);
        error =
            "cannot write the capture file \"" + platform::QuoteForError(path) + "\": " + reason;
        return false;
    }
    m_captureSink = std::make_unique<capture::CaptureFileSink>(*m_captureFile);
    m_capture = std::make_unique<capture::CaptureWriter>(*m_captureSink, 0, 0, 0, 0);
    return true;
}

void LinkReport::OnLinkRefused(const uint8_t* bytes, std::size_t size) {
    if (m_capture && size > 0) {
        std::lock_guard<std::mutex> guard(m_captureLock);
        m_capture->OnBytes(capture::Direction::Received, bytes, size, platform::WallClockUs());
    }
}

std::string LinkReport::Stamp() const {
    // The steady clock keeps the stamps from jumping when the system time is changed. After 3.25
    // seconds the text is "3.250000" padded on the left to 11 characters, plus a space.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
    char text[32];
    std::snprintf(text, sizeof text, "%11.6f ", seconds);
    return text;
}

void LinkReport::OnLinkEvent(const LinkEventInfo& info) {
    if (m_capture) {
        Capture(info);
    }
    // Kept apart from the status lines' state below, which only the worker thread touches.
    if (const std::string line = ConditionsLine(info, m_trace); !line.empty()) {
        Queue((m_trace ? Stamp() + "link: " : m_program + ": ") + line);
        return;
    }
    const std::string peer = AddressText(info.peerAddress, info.peerPort);
    if (m_trace) {
        std::string line = Stamp() + "link: ";
        switch (info.event) {
            case LinkEvent::Attempt:
                line += "attempt to " + peer;
                break;
            case LinkEvent::Refused:
                if (!IsPowerOfTwo(info.value)) {
                    return;
                }
                line += "attempt " + std::to_string(info.value) + " to " + peer + " refused";
                if (info.detail != nullptr) {
                    line += std::string(" (") + info.detail + ")";
                }
                break;
            case LinkEvent::Connected:
                line += "connected to " + peer + " from " +
                        AddressText(info.localAddress, info.localPort);
                break;
            case LinkEvent::Pause:
                line += "next attempt in " + std::to_string(info.value) + " ms";
                break;
            default:
                line += std::string(LinkEventName(info.event)) + "; the link ends in " +
                        std::to_string(info.value) + " ms";
                break;
        }
        Queue(std::move(line));
        return;
    }
    switch (info.event) {
        case LinkEvent::Attempt:
            if (!m_announced) {
                m_announced = true;
                Queue(m_program + ": connecting to " + peer);
            }
            break;
        case LinkEvent::Connected:
            Queue(m_program + ": connected to " + peer);
            break;
        case LinkEvent::Pause:
            // Said here, where the whole wait is known; a window that is closing has none.
            if (!m_lostReason.empty()) {
                Queue(m_program + ": connection to " + peer + " lost (" + m_lostReason +
                      "); next attempt in " + std::to_string(m_endPauseMs + info.value) + " ms");
                m_lostReason.clear();
                m_announced = true;
            } else {
                m_announced = false;
            }
            break;
        default:
            if (EndsConnection(info.event) && info.event != LinkEvent::Stopped) {
                m_lostReason = LinkEventName(info.event);
                m_endPauseMs = info.value;
            }
            break;
    }
}

void LinkReport::Capture(const LinkEventInfo& info) {
    const uint64_t now = platform::WallClockUs();
    if (info.event == LinkEvent::Connected) {
        m_capture->SetEndpoints({info.localAddress, info.localPort},
                                {info.peerAddress, info.peerPort});
        m_capture->OnConnected(now);
    } else if (EndsConnection(info.event)) {
        m_capture->OnClosed(now, info.event == LinkEvent::ClosedByPeer
                                     ? capture::Direction::Received
                                     : capture::Direction::Sent);
    }
}

void LinkReport::OnLinkFrame(bool sent, const uint8_t* head, std::size_t headSize,
                             const uint8_t* body, std::size_t bodySize) {
    if (m_capture) {
        std::lock_guard<std::mutex> guard(m_captureLock);
        // Head and body are joined into one run of bytes, length word included. The buffer is a
        // member reused from frame to frame, hence the lock around it.
        m_captureBytes.assign(head, head + headSize);
        if (bodySize > 0) {
            m_captureBytes.insert(m_captureBytes.end(), body, body + bodySize);
        }
        m_capture->OnBytes(sent ? capture::Direction::Sent : capture::Direction::Received,
                           m_captureBytes.data(), m_captureBytes.size(), platform::WallClockUs());
    }
    if (!m_trace) {
        return;
    }
    // The message starts after the two-byte length word, which may lie in either piece.
    std::vector<uint8_t> message;
    message.reserve(headSize + bodySize);
    message.insert(message.end(), head, head + headSize);
    if (bodySize > 0) {
        message.insert(message.end(), body, body + bodySize);
    }
    // A message of 10 bytes is described from its third byte on, 8 bytes long. One shorter than
    // the length word is skipped whole, so the size cannot wrap below zero.
    const std::size_t skip = message.size() >= 2 ? 2 : message.size();
    Queue(Stamp() + wire::DescribeFrame(
                        sent ? wire::FrameDirection::FromHandset : wire::FrameDirection::ToHandset,
                        message.data() + skip, message.size() - skip));
}

void LinkReport::Queue(std::string line) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // When the queue is full the new line is discarded and the older ones stay. One counter
        // keeps the total, the other what the writer has yet to report.
        if (m_lines.size() >= kMaxQueuedLines) {
            ++m_dropped;
            ++m_droppedUnreported;
            return;
        }
        m_lines.push_back(std::move(line));
    }
    m_wake.notify_one();
}

void LinkReport::WriteLines() {
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        m_wake.wait(guard, [this] { return m_stop || !m_lines.empty(); });
        // Stopping alone does not end the loop: the queue must be empty too, so lines queued
        // before destruction are still written.
        if (m_lines.empty() && m_stop) {
            return;
        }
        std::deque<std::string> batch;
        // Takes the whole queue in one step, so the slow output below runs without the lock and
        // Queue can go on meanwhile.
        batch.swap(m_lines);
        const uint64_t dropped = m_droppedUnreported;
        m_droppedUnreported = 0;
        // Tells Flush that lines are still on their way although the queue is already empty.
        m_writing = true;
        guard.unlock();
        for (const std::string& line : batch) {
            std::fputs(line.c_str(), m_out);
            std::fputc('\n', m_out);
        }
        // Dropped lines were newer than those queued at the time, so the notice follows the batch.
        if (dropped > 0) {
            std::fprintf(m_out, "%s: %llu trace lines dropped: stderr did not keep up\n",
                         m_program.c_str(), static_cast<unsigned long long>(dropped));
        }
        std::fflush(m_out);
        guard.lock();
        m_writing = false;
        m_drained.notify_all();
    }
}

void LinkReport::Flush() {
    std::unique_lock<std::mutex> guard(m_lock);
    // Waits for an empty queue and a finished batch, by which time the stream has been flushed as
    // well. Lines queued meanwhile prolong the wait.
    m_drained.wait(guard, [this] { return m_lines.empty() && !m_writing; });
}

uint64_t LinkReport::DroppedLines() const {
    std::lock_guard<std::mutex> guard(m_lock);
    // The total since construction; unlike the writer's own counter it is not reset once reported.
    return m_dropped;
}
