#include "capture/Capture.h"

#include <cstring>

namespace capture {

namespace {

constexpr uint32_t kSectionHeaderType = 0x0A0D0D0A;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr uint32_t kInterfaceDescriptionType = 1;
constexpr uint32_t kEnhancedPacketType = 6;
constexpr uint16_t kOptionEnd = 0;
constexpr uint16_t kOptionUserApplication = 4;
constexpr char kApplication[] = "quibb-mini " QUIBB_VERSION;

constexpr std::size_t kIpHeaderSize = 20;
constexpr std::size_t kTcpHeaderSize = 20;
// The largest segment size, then a NOP and a window scale option, so that a stream that nobody
// acknowledges for a while never looks like a full window to the analysers.
constexpr uint8_t kSynOptions[] = {2, 4, 0xFF, 0xD7, 1, 3, 3, 14};
constexpr uint8_t kProtocolTcp = 6;
constexpr uint8_t kTimeToLive = 64;
constexpr uint16_t kDontFragment = 0x4000;
constexpr uint16_t kWindow = 0xFFFF;

constexpr uint8_t kFin = 0x01;
constexpr uint8_t kSyn = 0x02;
constexpr uint8_t kPsh = 0x08;
constexpr uint8_t kAck = 0x10;

// pcapng blocks are written in the writer's byte order, which the byte-order magic announces;
// little-endian throughout keeps them alike on every machine.
void AppendLe16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}
void AppendLe32(std::vector<uint8_t>& out, uint32_t value) {
    AppendLe16(out, static_cast<uint16_t>(value));
    AppendLe16(out, static_cast<uint16_t>(value >> 16));
}
void PutLe32(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}
void PutBe16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}
void PutBe32(uint8_t* at, uint32_t value) {
    PutBe16(at, static_cast<uint16_t>(value >> 16));
    PutBe16(at + 2, static_cast<uint16_t>(value));
}
// Addresses arrive in network byte order; their bytes are already in wire order in memory.
void PutAddress(uint8_t* at, uint32_t address) {
    std::memcpy(at, &address, 4);
}

void PadTo32Bits(std::vector<uint8_t>& out) {
    while (out.size() % 4 != 0) {
        out.push_back(0);
    }
}

// Opens a block: type and a length word that FinishBlock fills in.
void BeginBlock(std::vector<uint8_t>& out, uint32_t type) {
    out.clear();
    AppendLe32(out, type);
    AppendLe32(out, 0);
}
void FinishBlock(std::vector<uint8_t>& out) {
    PadTo32Bits(out);
    const auto total = static_cast<uint32_t>(out.size() + 4);
    PutLe32(out.data() + 4, total);
    AppendLe32(out, total);
}

}  // namespace

uint32_t ChecksumAdd(uint32_t sum, const uint8_t* data, std::size_t size) {
    std::size_t i = 0;
    for (; i + 1 < size; i += 2) {
        sum += static_cast<uint32_t>((data[i] << 8) | data[i + 1]);
        // Folding as we go keeps the sum from overflowing on any length.
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    if (i < size) {
        sum += static_cast<uint32_t>(data[i] << 8);
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return sum;
}

uint16_t ChecksumFinish(uint32_t sum) {
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return static_cast<uint16_t>(~sum);
}

CaptureWriter::CaptureWriter(ICaptureSink& sink, uint32_t localAddress, uint16_t localPort,
                             uint32_t peerAddress, uint16_t peerPort)
    : m_sink(sink),
      m_local{localAddress, localPort},
      m_peer{peerAddress, peerPort},
      m_nextLocal(m_local),
      m_nextPeer(m_peer) {
    m_block.reserve(64 + kIpHeaderSize + kTcpHeaderSize + kMaxSegmentPayload);
    StartFlows(0);
    std::lock_guard<std::mutex> lock(m_mutex);
    WriteHeaderBlocks();
}

bool CaptureWriter::Failed() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_failed;
}

void CaptureWriter::SetEndpoints(Endpoint local, Endpoint peer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nextLocal = local;
    m_nextPeer = peer;
}

void CaptureWriter::WriteHeaderBlocks() {
    BeginBlock(m_block, kSectionHeaderType);
    AppendLe32(m_block, kByteOrderMagic);
    AppendLe16(m_block, 1);
    AppendLe16(m_block, 0);
    // Section length unknown: the file grows while it is read.
    AppendLe32(m_block, 0xFFFFFFFFu);
    AppendLe32(m_block, 0xFFFFFFFFu);
    const auto appLength = static_cast<uint16_t>(sizeof(kApplication) - 1);
    AppendLe16(m_block, kOptionUserApplication);
    AppendLe16(m_block, appLength);
    m_block.insert(m_block.end(), kApplication, kApplication + appLength);
    PadTo32Bits(m_block);
    AppendLe16(m_block, kOptionEnd);
    AppendLe16(m_block, 0);
    FinishBlock(m_block);
    Emit();

    BeginBlock(m_block, kInterfaceDescriptionType);
    AppendLe16(m_block, kLinkTypeIPv4);
    AppendLe16(m_block, 0);
    // No snapshot limit: every segment is stored whole.
    AppendLe32(m_block, 0);
    FinishBlock(m_block);
    Emit();
}

void CaptureWriter::Emit() {
    if (!m_failed && !m_sink.WriteBlock(m_block.data(), m_block.size())) {
        m_failed = true;
    }
}

void CaptureWriter::StartFlows(uint64_t timeUs) {
    // Initial sequence numbers from the time, so that a reconnection between the same ports is
    // told apart from a retransmission of the previous connection.
    const auto seed = static_cast<uint32_t>(timeUs ^ (timeUs >> 32));
    m_flows[static_cast<int>(Direction::Sent)].nextSeq = seed * 2654435761u;
    m_flows[static_cast<int>(Direction::Received)].nextSeq = ~seed * 2246822519u;
}

void CaptureWriter::OnConnected(uint64_t timeUs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_local = m_nextLocal;
    m_peer = m_nextPeer;
    StartFlows(timeUs);
    WriteSegment(Direction::Sent, kSyn, nullptr, 0, timeUs);
    WriteSegment(Direction::Received, kSyn | kAck, nullptr, 0, timeUs);
    WriteSegment(Direction::Sent, kAck, nullptr, 0, timeUs);
}

void CaptureWriter::OnBytes(Direction direction, const uint8_t* data, std::size_t size,
                            uint64_t timeUs) {
    std::lock_guard<std::mutex> lock(m_mutex);
    while (size > 0) {
        const std::size_t part = size < kMaxSegmentPayload ? size : kMaxSegmentPayload;
        WriteSegment(direction, kPsh | kAck, data, part, timeUs);
        data += part;
        size -= part;
    }
}

void CaptureWriter::OnClosed(uint64_t timeUs, Direction closedBy) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const Direction other = closedBy == Direction::Sent ? Direction::Received : Direction::Sent;
    WriteSegment(closedBy, kFin | kAck, nullptr, 0, timeUs);
    WriteSegment(other, kFin | kAck, nullptr, 0, timeUs);
    WriteSegment(closedBy, kAck, nullptr, 0, timeUs);
}

void CaptureWriter::WriteSegment(Direction direction, uint8_t flags, const uint8_t* data,
                                 std::size_t size, uint64_t timeUs) {
    if (m_failed) {
        return;
    }
    const bool sent = direction == Direction::Sent;
    Flow& flow = m_flows[sent ? 0 : 1];
    const Flow& reverse = m_flows[sent ? 1 : 0];
    const Endpoint& source = sent ? m_local : m_peer;
    const Endpoint& target = sent ? m_peer : m_local;

    const std::size_t optionsSize = (flags & kSyn) != 0 ? sizeof(kSynOptions) : 0;
    const std::size_t tcpSize = kTcpHeaderSize + optionsSize;
    const std::size_t packetSize = kIpHeaderSize + tcpSize + size;

    BeginBlock(m_block, kEnhancedPacketType);
    AppendLe32(m_block, 0);
    AppendLe32(m_block, static_cast<uint32_t>(timeUs >> 32));
    AppendLe32(m_block, static_cast<uint32_t>(timeUs));
    AppendLe32(m_block, static_cast<uint32_t>(packetSize));
    AppendLe32(m_block, static_cast<uint32_t>(packetSize));
    const std::size_t packetAt = m_block.size();
    m_block.resize(packetAt + kIpHeaderSize + tcpSize, 0);
    if (size > 0) {
        m_block.insert(m_block.end(), data, data + size);
    }

    uint8_t* ip = m_block.data() + packetAt;
    ip[0] = 0x45;
    PutBe16(ip + 2, static_cast<uint16_t>(packetSize));
    PutBe16(ip + 4, flow.ipId++);
    PutBe16(ip + 6, kDontFragment);
    ip[8] = kTimeToLive;
    ip[9] = kProtocolTcp;
    PutAddress(ip + 12, source.address);
    PutAddress(ip + 16, target.address);
    PutBe16(ip + 10, ChecksumFinish(ChecksumAdd(0, ip, kIpHeaderSize)));

    uint8_t* tcp = ip + kIpHeaderSize;
    PutBe16(tcp + 0, source.port);
    PutBe16(tcp + 2, target.port);
    PutBe32(tcp + 4, flow.nextSeq);
    // The handset's SYN is the only segment that acknowledges nothing.
    const bool acks = (flags & kAck) != 0;
    PutBe32(tcp + 8, acks ? reverse.nextSeq : 0);
    tcp[12] = static_cast<uint8_t>((tcpSize / 4) << 4);
    tcp[13] = flags;
    PutBe16(tcp + 14, kWindow);
    if (optionsSize > 0) {
        std::memcpy(tcp + kTcpHeaderSize, kSynOptions, optionsSize);
    }
    uint8_t pseudo[12];
    PutAddress(pseudo, source.address);
    PutAddress(pseudo + 4, target.address);
    pseudo[8] = 0;
    pseudo[9] = kProtocolTcp;
    PutBe16(pseudo + 10, static_cast<uint16_t>(tcpSize + size));
    const uint32_t sum = ChecksumAdd(ChecksumAdd(0, pseudo, sizeof(pseudo)), tcp, tcpSize + size);
    PutBe16(tcp + 16, ChecksumFinish(sum));

    // SYN and FIN take one sequence number each, like a byte.
    flow.nextSeq += static_cast<uint32_t>(size) + ((flags & (kSyn | kFin)) != 0 ? 1u : 0u);
    FinishBlock(m_block);
    Emit();
}

CaptureFileSink::CaptureFileSink(platform::CaptureFile& file, std::FILE* report,
                                 std::size_t maxQueuedBytes)
    : m_file(file), m_report(report), m_maxQueuedBytes(maxQueuedBytes) {
    m_writer = std::thread([this] { WriteOut(); });
}

CaptureFileSink::~CaptureFileSink() {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stop = true;
    }
    m_wake.notify_all();
    m_writer.join();
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_dropped > 0 && m_report != nullptr) {
        std::fprintf(m_report,
                     "quibb-mini: %llu packets were left out of the capture: its file did not "
                     "keep up\n",
                     static_cast<unsigned long long>(m_dropped));
        std::fflush(m_report);
    }
}

bool CaptureFileSink::WriteBlock(const uint8_t* data, std::size_t size) {
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_failed) {
            return false;
        }
        if (size > m_maxQueuedBytes - m_queued.size()) {
            ++m_dropped;
            return true;
        }
        m_queued.insert(m_queued.end(), data, data + size);
        m_queuedEnds.push_back(m_queued.size());
    }
    m_wake.notify_one();
    return true;
}

void CaptureFileSink::WriteOut() {
    // Swapped with the queue, so that a steady stream reuses the same two buffers.
    std::vector<uint8_t> bytes;
    std::vector<std::size_t> ends;
    std::unique_lock<std::mutex> guard(m_lock);
    for (;;) {
        m_wake.wait(guard, [this] { return m_stop || !m_queuedEnds.empty(); });
        if (m_queuedEnds.empty()) {
            return;
        }
        bytes.clear();
        ends.clear();
        bytes.swap(m_queued);
        ends.swap(m_queuedEnds);
        m_writing = true;
        guard.unlock();
        int error = 0;
        std::size_t begin = 0;
        for (const std::size_t end : ends) {
            error = m_file.Append(bytes.data() + begin, end - begin);
            if (error != 0) {
                break;
            }
            begin = end;
        }
        if (error != 0 && m_report != nullptr) {
            // Said once: the sink takes nothing more. The program goes on without its capture.
            std::fprintf(m_report,
                         "quibb-mini: the capture stopped: writing \"%s\" failed: %s; the file "
                         "keeps the packets before\n",
                         m_file.Path().c_str(), std::strerror(error));
            std::fflush(m_report);
        }
        guard.lock();
        m_writing = false;
        if (error != 0) {
            m_failed = true;
            m_queued.clear();
            m_queuedEnds.clear();
        }
        m_drained.notify_all();
        if (error != 0) {
            return;
        }
    }
}

void CaptureFileSink::Flush() {
    std::unique_lock<std::mutex> guard(m_lock);
    m_drained.wait(guard, [this] { return m_failed || (m_queuedEnds.empty() && !m_writing); });
}

uint64_t CaptureFileSink::DroppedBlocks() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_dropped;
}

}  // namespace capture
