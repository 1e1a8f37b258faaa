#pragma once
// The link's conversation as a capture file in the pcapng format, which Wireshark and tshark open.
//
// Each chunk of bytes becomes one TCP segment in an IPv4 packet between the two real endpoints,
// with correct checksums and with sequence and acknowledgement numbers that advance per
// direction, so that the analysers of those tools see a clean stream. The writer only builds
// bytes: every block goes to a sink whole and on its own, so a file cut after any block is a
// complete capture of everything before it.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/CaptureFile.h"

namespace capture {

// Seen from the handset: Sent goes to the gateway, Received comes from it.
enum class Direction : uint8_t { Sent, Received };

// LINKTYPE_IPV4: each packet begins with its IPv4 header, no link layer around it.
inline constexpr uint16_t kLinkTypeIPv4 = 228;
// The most TCP payload one IPv4 packet carries; longer chunks take several segments.
inline constexpr std::size_t kMaxSegmentPayload = 0xFFFF - 20 - 20;

class ICaptureSink {
  public:
    virtual ~ICaptureSink() = default;
    // Stores one whole block. False when it could not; the writer then writes nothing more.
    virtual bool WriteBlock(const uint8_t* data, std::size_t size) = 0;
};

// One end of the connection. The address is in network byte order, as platform/Socket.h has it.
struct Endpoint {
    uint32_t address = 0;
    uint16_t port = 0;
};

// Calls may come from any thread; they are serialised inside, and each block reaches the sink
// in the order of the calls. Time stamps are microseconds since 1970 (wall clock).
class CaptureWriter {
  public:
    // Writes the section header and the interface description at once, so that a capture whose
    // program never connects still opens.
    CaptureWriter(ICaptureSink& sink, uint32_t localAddress, uint16_t localPort,
                  uint32_t peerAddress, uint16_t peerPort);

    // The endpoints of the next connection; takes effect at its OnConnected.
    void SetEndpoints(Endpoint local, Endpoint peer);

    // The three segments of a TCP handshake that the handset opened; sequence numbers start
    // afresh. Bytes written before any OnConnected continue a connection opened out of sight.
    void OnConnected(uint64_t timeUs);
    // The bytes as they went over the wire, in one segment (several beyond kMaxSegmentPayload).
    void OnBytes(Direction direction, const uint8_t* data, std::size_t size, uint64_t timeUs);
    // The closing exchange: a FIN from closedBy, the other side's FIN and the last ACK.
    void OnClosed(uint64_t timeUs, Direction closedBy = Direction::Sent);

    // True once the sink refused a block.
    bool Failed() const;

  private:
    struct Flow {
        uint32_t nextSeq = 0;
        uint16_t ipId = 0;
    };

    void WriteHeaderBlocks();
    void WriteSegment(Direction direction, uint8_t flags, const uint8_t* data, std::size_t size,
                      uint64_t timeUs);
    void StartFlows(uint64_t timeUs);
    void Emit();

    mutable std::mutex m_mutex;
    ICaptureSink& m_sink;
    Endpoint m_local;
    Endpoint m_peer;
    Endpoint m_nextLocal;
    Endpoint m_nextPeer;
    Flow m_flows[2];
    bool m_failed = false;
    // One block under construction, kept so that a steady stream allocates nothing.
    std::vector<uint8_t> m_block;
};

// Hands each block to a capture file on a writer thread of its own, one Append per block, so
// that no caller waits for the disk: the link reports a sent frame while its sender holds the
// link's locks. Blocks wait, whole, in a queue of at most maxQueuedBytes; a block that finds no
// room there is dropped whole and counted, so the file still holds whole packets only. The
// count is said once on report when the sink ends. A block the file refuses (a full disk) ends
// the capture: that is said once on report at the time, the file keeps every block before it,
// and the program goes on without its capture.
class CaptureFileSink final : public ICaptureSink {
  public:
    // About twenty seconds of a busy conversation.
    static constexpr std::size_t kMaxQueuedBytes = std::size_t{4} * 1024 * 1024;

    // file must outlive the sink.
    explicit CaptureFileSink(platform::CaptureFile& file, std::FILE* report = stderr,
                             std::size_t maxQueuedBytes = kMaxQueuedBytes);
    // Writes out every block still queued (it waits for the file as long as that takes), then
    // ends the writer thread.
    ~CaptureFileSink() override;
    CaptureFileSink(const CaptureFileSink&) = delete;
    CaptureFileSink& operator=(const CaptureFileSink&) = delete;

    // Never waits for the file: queues a copy, or drops the block when the queue has no room
    // for it. False once the file refused a block: nothing more is written.
    bool WriteBlock(const uint8_t* data, std::size_t size) override;

    // Waits until the queue is empty and its last block in the file, or the file failed.
    void Flush();
    // Blocks dropped so far for want of room.
    uint64_t DroppedBlocks() const;

  private:
    // The writer thread.
    void WriteOut();

    platform::CaptureFile& m_file;
    std::FILE* const m_report;
    const std::size_t m_maxQueuedBytes;

    mutable std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_drained;
    // The queued blocks one after another, and where each of them ends.
    std::vector<uint8_t> m_queued;
    std::vector<std::size_t> m_queuedEnds;
    bool m_writing = false;
    bool m_stop = false;
    bool m_failed = false;
    uint64_t m_dropped = 0;
    std::thread m_writer;
};

// The ones' complement sum of RFC 1071 over data, added to an earlier partial sum, not yet
// folded or inverted.
uint32_t ChecksumAdd(uint32_t sum, const uint8_t* data, std::size_t size);
// Folds and inverts a partial sum into the value a header carries.
uint16_t ChecksumFinish(uint32_t sum);

}  // namespace capture
