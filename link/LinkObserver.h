#pragma once
// What a trace, a capture or a status line learns of the link. Off unless an observer is set;
// then each call runs on the thread where the thing happened, so an observer is quick and
// thread-safe and never calls back into the link. The link conditions' changes and events come
// on the thread that made them (the user-interface thread, through the control channel); the
// endings they cause come on the worker thread as the other endings do.

#include <cstddef>
#include <cstdint>

enum class LinkEvent : uint8_t {
    Attempt,        // the first attempt of a connection
    Refused,        // an attempt failed; the next follows after the refused-attempt pause
    Connected,      // the ConnectRequest is on its way
    ClosedByPeer,   // the gateway ended the stream
    CloseRequest,   // the gateway asked to close
    LengthRefused,  // a length word outside what a frame may have
    Stalled,        // the gateway took nothing of what waited for it
    Failed,         // the connection broke
    Stopped,        // the program closed it
    Pause,          // the supervisor waits `value` ms before the next connection
    // Endings that link conditions cause (LinkCommand.h).
    Dropped,        // `link drop`: the handset ended the connection as a lost link does
    ResetHere,      // `link reset`: the handset reset the connection (RST)
    OutOfCoverage,  // `link roam` or `link down` took the handset out of coverage
    // Link conditions changed or an event began; no connection ends by these.
    Conditions,    // new conditions; detail: them as text (FormatLinkConditions)
    Stall,         // nothing flows either way for `value` ms
    Roam,          // out of coverage for `value` ms, then attempts succeed again
    CoverageLost,  // out of coverage until `link up`
    CoverageBack,  // in coverage again
};

const char* LinkEventName(LinkEvent event);
// True for the events that end a connection: from ClosedByPeer to Stopped, and Dropped,
// ResetHere and OutOfCoverage.
bool EndsConnection(LinkEvent event);

struct LinkEventInfo {
    LinkEvent event = LinkEvent::Attempt;
    // Network byte order, as platform/Socket.h has them; the local end only once connected.
    uint32_t peerAddress = 0;
    uint16_t peerPort = 0;
    uint32_t localAddress = 0;
    uint16_t localPort = 0;
    // Refused: attempts so far in this connection's Run. Pause and the endings: milliseconds
    // until the next step. Stall and Roam: their length in ms.
    uint32_t value = 0;
    // Conditions: the conditions as text; Refused: why, when it was no refusal of the
    // gateway's ("out of coverage"). Valid during the call only; null for nothing.
    const char* detail = nullptr;
};

class ILinkObserver {
  public:
    virtual ~ILinkObserver() = default;
    virtual void OnLinkEvent(const LinkEventInfo& info) = 0;
    // One whole frame as it went over the wire, in two pieces (the second may be empty): for a
    // received frame its length word and its message. Received frames come on the worker
    // thread; sent ones on the sending thread, in the order they were written. Under link
    // conditions both are the handset's own view: a frame sent as it is handed over, before
    // the conditions hold it, and one received as it comes out of them.
    virtual void OnLinkFrame(bool sent, const uint8_t* head, std::size_t headSize,
                             const uint8_t* body, std::size_t bodySize) = 0;
    // The received bytes that no frame took: a length word the handset refuses and what came
    // with it, on the worker thread, just before the connection ends. A capture records them, so
    // that it shows the wire as it was; the connection event says why it ended.
    virtual void OnLinkRefused(const uint8_t* bytes, std::size_t size) {
        static_cast<void>(bytes);
        static_cast<void>(size);
    }
};
