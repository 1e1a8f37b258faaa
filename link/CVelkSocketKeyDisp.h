#pragma once
// The gateway link: finds the gateway, connects, reads and dispatches its frames to the device
// event sink, and sends keys, microphone audio and the status record.
//
// Threads. Run, ReceiveFrame and the Dispatch operations run on the worker thread, which is the
// only thread that calls the sink. The send operations may be called from any thread; frames
// never interleave on the stream. A send never waits for a connection attempt: while a
// connection is being set up, the frame is dropped (no connection is up then), and no send
// waits for the gateway to read (see CVelkSocket). Stop and Close
// may be called from any thread and end a pending attempt or receive at once. So may the link
// conditions' operations (SetLinkConditions ... EnterCoverage), none of which waits for the
// worker, the socket or the gateway.
//
// Locks, in the order they may be taken: a thread holding one takes only those below it.
//   m_linkLock (here): the writing of frames, the sequence counter and m_connecting; every
//     sender takes it, and Run when a connection begins.
//   m_recordLock (here): the status record; taken alone, or under m_linkLock by SendStatus.
//   m_outLock (CVelkSocket): the outbox and the link conditions' shapers; taken under
//     m_linkLock by Send, alone by the worker and by the conditions' setters.
//     The observer hears of each sent frame under it, so that a capture keeps the wire's
//     order; the observer's own locks therefore come below it (the program's capture lock,
//     then the capture writer's and its sink's queue lock; the trace queue's lock).
//   m_handleLock (CVelkSocket): the swap of the held socket; nothing is taken under it.
//   m_pauseLock (here): the pause between refused attempts and the coverage's wake-up;
//     nothing is taken under it.
// No file I/O and no blocking call happens under any of them: sockets are written without
// waiting, stderr lines and capture blocks are only queued (the capture file is written on
// its sink's own thread, holding none of these), and the observer hears of received frames
// and connection events with none of them held.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "link/CVelkSocket.h"
#include "link/FrameReader.h"
#include "link/LinkConstants.h"
#include "link/LinkObserver.h"
#include "link/LinkReadBatch.h"
#include "link/WireFormat.h"

class CVelkDlgBase;

struct LinkSettings {
    uint32_t linkEndPauseMs = kLinkEndPauseMs;
    uint32_t refusedAttemptPauseMs = kRefusedAttemptPauseMs;
    uint32_t sendStallMs = kSendStallMs;
    // File with the gateway list; empty: QUIBB_REGISTRY_FILE or the system's file.
    std::string configFile;
    // Address used when the list gives none; empty: the platform's default gateway.
    std::string defaultGateway;
    // A gateway named on the command line: taken before the list and the default.
    bool hasGatewayOverride = false;
    uint32_t gatewayOverrideAddress = 0;  // network byte order
    uint16_t gatewayOverridePort = kGatewayPort;
    // Told of connections and frames; not owned, outlives the link. Null: nobody.
    ILinkObserver* observer = nullptr;
    // The link conditions from the start (--link).
    LinkConditions conditions;
};

class CVelkSocketKeyDisp : public CVelkSocket {
  public:
    // sink is not owned and must outlive the link's last Run.
    explicit CVelkSocketKeyDisp(CVelkDlgBase* sink);
    CVelkSocketKeyDisp(CVelkDlgBase* sink, const LinkSettings& settings);
    ~CVelkSocketKeyDisp() override;

    // One connection from the first attempt to its end. Attempts repeat, kRefusedAttemptPauseMs
    // apart, until one succeeds or Stop was called (then Run returns at once, without a sink
    // call). An established connection ends with the sink's OnLinkClosed and a pause of
    // linkEndPauseMs.
    void Run();
    // For good: Run gives up at its next test, and a pause between attempts ends now.
    void Stop();

    void SendKey(uint16_t keyMask);
    // Ignores a negative count and one too large for the 16-bit length word.
    void SendAudio(const uint8_t* pcm, int32_t count, uint16_t audioMode);
    void SendStatus();
    // The status record's flag word, stored as given: the audio side works out its bits. Only
    // the worker thread changes it (at an AudioModeCommand), so a word read there is still
    // current when its successor is stored.
    void SetFlagWord(uint16_t flagWord);
    uint16_t FlagWord() const;
    void SetPlaybackLevel(int16_t level);

    // The first gateway of the configured list, kNoAddress when there is none.
    uint32_t ReadGatewayAddress() const;
    void SendConnectRequest();
    void SendProbeReply();

    // False when the connection is to end: stream ended or failed, length word refused, or the
    // socket was closed (then frames already read ahead are not dispatched).
    bool ReceiveFrame();
    // A message that is shorter than the fields its kind uses is ignored.
    void DispatchFrame(const uint8_t* message, uint16_t size);
    void DispatchAudio(const uint8_t* message, uint16_t size);
    void DispatchDisplay(const uint8_t* message, uint16_t size);

    // Link conditions and their events, each reported to the observer. Any thread.
    void SetLinkConditions(const LinkConditions& conditions);
    void StallFor(uint32_t ms);
    // Ends the connection as a lost link ends (ending Dropped), or with a reset (ResetHere);
    // the supervisor's pause and the next connection follow. False when no connection is up.
    bool DropConnection(bool reset);
    // Out of coverage for ms (Roam) or until EnterCoverage (CoverageLost): a connection that is
    // up ends (OutOfCoverage), and no attempt succeeds meanwhile.
    void Roam(uint32_t ms);
    void LeaveCoverage();
    void EnterCoverage();
    bool InCoverage() const;
    // Out of coverage until EnterCoverage; else what is left of a roam, in ms (0 for none).
    bool OutOfCoverageUntilUp() const { return m_outOfCoverage.load(); }
    uint32_t RoamLeftMs() const;
    // Whether a connection is up: established and not ended yet.
    bool IsConnectionUp() const { return m_connectionUp.load(); }

    // The address and port the last Run used.
    uint32_t GatewayAddress() const { return m_gatewayAddress.load(); }
    uint16_t GatewayPort() const { return m_gatewayPort.load(); }
    // The supervisor's pause before the next Run, for the observer.
    void ReportPause(uint32_t pauseMs);
    wire::StatusRecord StatusRecordCopy() const;
    // Told where each batch of received frames begins and ends; not owned. A batch lasts while
    // bytes keep coming, but at most maxMs. Set before the first Run.
    void SetReadBatch(ILinkReadBatch* batch, uint32_t maxMs = kReadBatchMaxMs) {
        m_readBatch = batch;
        m_readBatchMaxMs = maxMs;
    }
    // Receives the frame reader has made so far; read on the worker thread or after Run.
    uint64_t ReceiveCalls() const { return m_reader.ReadCalls(); }

  private:
    class SocketSource;

    // With m_linkLock held: whether a frame may be written now.
    bool MayWriteLocked() const { return !m_connecting; }
    void WriteConnectRequestLocked();
    void PauseAfterRefusedAttempt();
    uint32_t ResolveGatewayAddress() const;
    void Report(LinkEvent event, uint32_t value = 0, const char* detail = nullptr);
    void ReportConditions(const LinkConditions& conditions);
    // Ends the connection that is up with ending; false when none is.
    bool EndConnection(LinkEvent ending);
    // Why the connection that ReceiveFrame just ended did end.
    LinkEvent EndingOf(wire::FrameReader::Result result) const;
    // Worker thread: the socket read of the frame reader, between the read batch's ends.
    int32_t ReadForReader(uint8_t* buffer, int32_t count, IReceiveWait& wait);
    void EndReadBatch();

    wire::SequenceCounter m_sequence;  // under m_linkLock
    std::atomic<uint32_t> m_gatewayAddress{0xFFFFFFFFu};
    std::atomic<uint16_t> m_gatewayPort{kGatewayPort};
    // Worker thread: how the current connection ends.
    LinkEvent m_ending = LinkEvent::Stopped;
    uint64_t m_stallsBefore = 0;
    // -1 until the first connection was established, 0 from then on.
    std::atomic<int32_t> m_established{-1};
    std::atomic<uint8_t> m_stop{0};
    mutable std::atomic<bool> m_warnedOfDefault{false};
    // The receive loop runs; set after the ending below was cleared.
    std::atomic<bool> m_connectionUp{false};
    // How a link condition ended the connection (Stopped: it did not); the worker takes it.
    std::atomic<LinkEvent> m_forcedEnding{LinkEvent::Stopped};
    // Coverage: out until EnterCoverage, or until the monotonic time m_roamUntilUs.
    std::atomic<bool> m_outOfCoverage{false};
    std::atomic<uint64_t> m_roamUntilUs{0};
    // Counts returns to coverage, under m_pauseLock, so that a pause between attempts ends then.
    uint64_t m_coverageReturns = 0;
    CVelkDlgBase* const m_sink;

    // Serialises the writing of frames and the sequence counter, and guards m_connecting.
    std::mutex m_linkLock;
    bool m_connecting = false;

    mutable std::mutex m_recordLock;
    wire::StatusRecord m_record;

    std::mutex m_pauseLock;
    std::condition_variable m_pauseWake;

    wire::FrameReader m_reader;  // worker thread only
    ILinkReadBatch* m_readBatch = nullptr;
    uint32_t m_readBatchMaxMs = kReadBatchMaxMs;
    // Worker thread only.
    bool m_readBatchOpen = false;
    uint32_t m_readBatchStartMs = 0;
    const LinkSettings m_settings;
};
