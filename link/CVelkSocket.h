#pragma once
// A thin wrapper around the one TCP socket of the gateway link.
//
// Close may be called from any thread while another thread is blocked in Connect or a receive
// on the held socket; that call then fails at once. The descriptor is released only when the
// last call using it has returned, so a closed socket is never confused with a newer file.
//
// Sending never waits for the peer. What the system does not take at once waits, whole frames
// only, in a small outbox that the receiving thread writes out as the peer reads; a frame that
// does not fit is dropped and counted. A peer that takes nothing for sendStallMs while bytes
// wait is taken for gone: the receive fails and the socket is closed.
//
// Link conditions (LinkConditions.h, Shaper.h) hold the stream's bytes between the program and
// the socket: what is sent waits in the up shaper until it is due and then joins the outbox;
// what arrives waits in the down shaper until the receive hands it out. Without conditions,
// a stall or held bytes, neither shaper is touched: Send and ReceiveSome take their plain path
// after one test of a flag. The conditions outlive connections; the bytes held do not.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "link/LinkConditions.h"
#include "link/LinkObserver.h"
#include "link/Shaper.h"

namespace platform {
class TcpSocket;
struct ConstBuffer;
}  // namespace platform

class CVelkSocket {
  public:
    CVelkSocket();
    virtual ~CVelkSocket();
    CVelkSocket(const CVelkSocket&) = delete;
    CVelkSocket& operator=(const CVelkSocket&) = delete;

    // Replaces the held socket by a new IPv4 stream socket. False when none could be made; then
    // no socket is held.
    bool Create();
    // Lets go of the held socket and ends any call blocked on it. Takes no lock of the link.
    void Close();
    // As Close, with the connection reset (RST) rather than ended.
    void Reset();
    bool HasSocket() const;

    // 0 once connected to address (network byte order):port, -1 otherwise.
    int32_t Connect(uint32_t address, uint16_t port);
    // Hands all count bytes to the connection as one piece: count once written or queued, -1
    // when dropped (no socket, no room, or the connection failed).
    int32_t Send(const void* data, int32_t count);
    // As Send, for a frame in two pieces.
    int32_t Send(const void* head, int32_t headCount, const void* body, int32_t bodyCount);
    // count once all count bytes have arrived; 0 when the stream ended first; -1 on an error or
    // without a socket.
    int32_t ReceiveExact(void* buffer, int32_t count);
    // Told when a receive finds nothing there yet and is about to wait for the peer.
    class IReceiveWait {
      public:
        virtual ~IReceiveWait() = default;
        virtual void BeforeReceiveWait() = 0;
    };
    // One receive of at most count bytes: > 0 bytes read, 0 at the end, -1 on an error or when
    // the peer stalled. Writes queued frames out while it waits; wait, when given, hears once
    // before the first wait.
    int32_t ReceiveSome(void* buffer, int32_t count, IReceiveWait* wait = nullptr);

    // Room for frames waiting to be written; the largest frame fits.
    static constexpr std::size_t kOutboxBytes = std::size_t{96} * 1024;
    void SetSendStallMs(uint32_t stallMs) { m_sendStallMs.store(stallMs); }
    // Frames dropped for want of room since the program started.
    uint64_t DroppedSends() const { return m_droppedSends.load(); }
    // Connections ended because the peer stopped taking data.
    uint64_t StalledConnections() const { return m_stalledConnections.load(); }

    // Any thread; neither waits for the worker nor for the socket: the receiving thread is
    // woken to take them up. Bytes held under earlier conditions keep their times and order.
    void SetConditions(const LinkConditions& conditions);
    LinkConditions Conditions() const;
    // Nothing flows either way for ms from now (what is sent or arrives meanwhile waits); the
    // connection stays up. A longer stall already running is not shortened.
    void Stall(uint32_t ms);
    // What is left of a stall, in ms; 0 when none runs.
    uint32_t StallLeftMs() const;
    // Microseconds of the monotonic clock the conditions run on.
    static uint64_t NowUs();
    // Whether the receive takes the shaped path: for tests and benchmarks.
    bool Shaping() const { return m_shaping.load(std::memory_order_acquire); }

    // Set before the link runs; null for none.
    void SetObserver(ILinkObserver* observer) { m_observer.store(observer); }
    ILinkObserver* Observer() const { return m_observer.load(std::memory_order_relaxed); }
    // The local end of the connected socket; false without one.
    bool LocalEndpoint(uint32_t& address, uint16_t& port) const;

  private:
    std::shared_ptr<platform::TcpSocket> Held() const;
    void Release(bool reset);
    void ClearOutbox();
    void KickReceiver() const;
    // With m_outLock held: a frame into the up shaper.
    int32_t SendShapedLocked(platform::TcpSocket& socket, const platform::ConstBuffer (&parts)[2],
                             std::size_t total);
    // With m_outLock held: the up shaper's due bytes to the end of the outbox.
    void MoveDueUpLocked(uint64_t nowUs);
    // ReceiveSome while conditions or held bytes are about; kNothingYet once there are none
    // any more, for the plain path to go on.
    int32_t ReceiveShaped(platform::TcpSocket& socket, void* buffer, int32_t count,
                          IReceiveWait*& wait);
    void ReportSent(const platform::ConstBuffer (&parts)[2]) const;
    // False when the connection failed.
    bool FlushOutbox(platform::TcpSocket& socket);
    // Whether bytes wait for the gateway (waiting), with timeoutMs lowered to the time left
    // before they count as stalled. False once they do; the connection is then closed.
    bool WithinSendStall(bool& waiting, int32_t& timeoutMs);

    // Guards only the swap of m_socket, never a blocking call.
    mutable std::mutex m_handleLock;
    std::shared_ptr<platform::TcpSocket> m_socket;
    // Whether m_socket is set, readable without the lock (the receive loop asks once a frame).
    std::atomic<bool> m_held{false};

    // Bytes [m_outBegin, m_outEnd) of m_outbox wait to be written; m_outProgressMs is when the
    // peer last took some (or when the first of them was queued).
    mutable std::mutex m_outLock;
    std::vector<uint8_t> m_outbox;
    std::size_t m_outBegin = 0;
    std::size_t m_outEnd = 0;
    uint32_t m_outProgressMs = 0;

    // The link conditions, under m_outLock. m_shapedPath: Send goes through m_up. m_downEnd:
    // the stream's end (0, or -1 for an error) that the socket gave while m_down still held
    // bytes; it is handed on once they are out.
    static constexpr int32_t kStreamOpen = 1;
    LinkConditions m_conditions;
    Shaper m_up{1};
    Shaper m_down{2};
    bool m_shapedPath = false;
    int32_t m_downEnd = kStreamOpen;
    // Read without the lock by ReceiveSome: take the shaped path.
    std::atomic<bool> m_shaping{false};
    // Receiving thread only: what a shaped receive reads from the socket.
    std::vector<uint8_t> m_shapeBuffer;

    std::atomic<ILinkObserver*> m_observer{nullptr};
    std::atomic<uint32_t> m_sendStallMs{5000};
    std::atomic<uint64_t> m_droppedSends{0};
    std::atomic<uint64_t> m_stalledConnections{0};
};
