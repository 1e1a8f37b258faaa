#pragma once
// What the program says about its link on stderr, and the capture file.
//
// By default one line per change of the connection's state (connecting, connected, lost and
// why, the next attempt); refused attempts say nothing. With tracing, every frame and every
// event instead, stamped with the time since start. Either way each change of the link
// conditions and each of their events (stall, roam, coverage) has a line of its own. Lines go
// through a bounded queue that a thread of its own writes out, so the link's threads never wait for
// stderr; a line that finds the queue full is counted, and the count is reported once there is room
// again.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/Capture.h"
#include "link/LinkObserver.h"

class LinkReport final : public ILinkObserver {
  public:
    static constexpr std::size_t kMaxQueuedLines = 4096;

    LinkReport(std::string programName, bool trace, std::FILE* out = stderr);
    // Writes out what waits, then ends the writer thread.
    ~LinkReport() override;
    LinkReport(const LinkReport&) = delete;
    LinkReport& operator=(const LinkReport&) = delete;

    // Records the conversation into a new capture file at path. False with a reason.
    bool OpenCapture(const std::string& path, std::string& error);

    void OnLinkEvent(const LinkEventInfo& info) override;
    void OnLinkFrame(bool sent, const uint8_t* head, std::size_t headSize, const uint8_t* body,
                     std::size_t bodySize) override;
    // Into the capture only: the trace's connection line already says the length was refused.
    void OnLinkRefused(const uint8_t* bytes, std::size_t size) override;

    // Where the trace's seconds count from (the monotonic clock).
    std::chrono::steady_clock::time_point TraceStart() const { return m_start; }

    // Blocks until every queued line is written; for tests and the end.
    void Flush();
    uint64_t DroppedLines() const;

  private:
    void Queue(std::string line);
    void WriteLines();
    std::string Stamp() const;
    void Capture(const LinkEventInfo& info);

    const std::string m_program;
    const bool m_trace;
    std::FILE* const m_out;
    const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();

    // Status lines: worker thread only (the conditions' lines need none of it).
    bool m_announced = false;
    std::string m_lostReason;
    uint32_t m_endPauseMs = 0;

    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_drained;
    std::deque<std::string> m_lines;
    bool m_writing = false;
    bool m_stop = false;
    uint64_t m_dropped = 0;
    uint64_t m_droppedUnreported = 0;
    std::thread m_writer;

    // Capture: m_captureLock joins the two pieces of a frame for the writer.
    std::unique_ptr<platform::CaptureFile> m_captureFile;
    std::unique_ptr<capture::CaptureFileSink> m_captureSink;
    std::unique_ptr<capture::CaptureWriter> m_capture;
    std::mutex m_captureLock;
    std::vector<uint8_t> m_captureBytes;
};
