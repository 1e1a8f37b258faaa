#include "capture/CaptureReader.h"

#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <utility>

#include "link/WireFormat.h"

namespace capture {

namespace {

constexpr uint32_t kSectionHeaderType = 0x0A0D0D0A;
constexpr uint32_t kByteOrderMagic = 0x1A2B3C4D;
constexpr uint32_t kInterfaceDescriptionType = 1;
constexpr uint32_t kObsoletePacketType = 2;
constexpr uint32_t kSimplePacketType = 3;
constexpr uint32_t kEnhancedPacketType = 6;
constexpr uint16_t kOptionTimeResolution = 9;
constexpr uint16_t kOptionTimeOffset = 14;

constexpr uint32_t kPcapMicroseconds = 0xA1B2C3D4;
constexpr uint32_t kPcapNanoseconds = 0xA1B23C4D;
constexpr std::size_t kPcapHeaderSize = 24;
constexpr std::size_t kPcapRecordHeaderSize = 16;

constexpr uint16_t kLinkTypeNull = 0;
constexpr uint16_t kLinkTypeEthernet = 1;
constexpr uint16_t kLinkTypeRaw = 101;
constexpr uint16_t kLinkTypeLinuxCooked = 113;
constexpr uint16_t kLinkTypeLinuxCooked2 = 276;
constexpr uint16_t kEtherTypeIPv4 = 0x0800;
constexpr uint16_t kEtherTypeVlan = 0x8100;

constexpr uint8_t kFin = 0x01;
constexpr uint8_t kSyn = 0x02;
constexpr uint8_t kRst = 0x04;
constexpr uint8_t kAck = 0x10;

uint16_t Be16(const uint8_t* at) {
    return static_cast<uint16_t>((at[0] << 8) | at[1]);
}
uint32_t Be32(const uint8_t* at) {
    return (static_cast<uint32_t>(Be16(at)) << 16) | Be16(at + 2);
}
uint32_t Le32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
           (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

// Integers of a section or file whose byte order its magic number told.
struct Order {
    bool big = false;
    uint16_t U16(const uint8_t* at) const {
        return big ? Be16(at) : static_cast<uint16_t>(at[0] | (at[1] << 8));
    }
    uint32_t U32(const uint8_t* at) const { return big ? Be32(at) : Le32(at); }
    uint64_t U64(const uint8_t* at) const {
        const uint64_t first = U32(at);
        const uint64_t second = U32(at + 4);
        return big ? (first << 32) | second : (second << 32) | first;
    }
};

struct Interface {
    uint16_t linkType = 0;
    // Time stamp units: 10^-exponent seconds, or 2^-exponent when binary.
    uint8_t exponent = 6;
    bool binary = false;
    int64_t offsetSeconds = 0;

    uint64_t Microseconds(uint64_t units) const {
        uint64_t us = 0;
        if (binary) {
            const uint8_t shift = exponent > 63 ? 63 : exponent;
            const uint64_t whole = units >> shift;
            const uint64_t fraction = units & ((uint64_t{1} << shift) - 1);
            us = whole * 1000000u +
                 static_cast<uint64_t>((static_cast<unsigned __int128>(fraction) * 1000000u) >>
                                       shift);
        } else if (exponent > 25) {
            // Finer than 10^19 units per microsecond: no stamp of 64 bits reaches one.
            us = 0;
        } else if (exponent >= 6) {
            uint64_t divisor = 1;
            for (int i = 6; i < exponent; ++i) {
                divisor *= 10;
            }
            us = units / divisor;
        } else {
            for (int i = exponent; i < 6; ++i) {
                units *= 10;
            }
            us = units;
        }
        return us + static_cast<uint64_t>(offsetSeconds) * 1000000u;
    }
};

// The IPv4 packet inside a link-layer frame; null when it holds none.
const uint8_t* IPv4Of(uint16_t linkType, const uint8_t* data, std::size_t size,
                      std::size_t& ipSize) {
    std::size_t at = 0;
    switch (linkType) {
        case kLinkTypeIPv4:
        case kLinkTypeRaw:
            break;
        case kLinkTypeEthernet: {
            if (size < 14) {
                return nullptr;
            }
            uint16_t type = Be16(data + 12);
            at = 14;
            if (type == kEtherTypeVlan) {
                if (size < 18) {
                    return nullptr;
                }
                type = Be16(data + 16);
                at = 18;
            }
            if (type != kEtherTypeIPv4) {
                return nullptr;
            }
            break;
        }
        case kLinkTypeLinuxCooked:
            if (size < 16 || Be16(data + 14) != kEtherTypeIPv4) {
                return nullptr;
            }
            at = 16;
            break;
        case kLinkTypeLinuxCooked2:
            if (size < 20 || Be16(data) != kEtherTypeIPv4) {
                return nullptr;
            }
            at = 20;
            break;
        case kLinkTypeNull:
            // The address family in the capturing machine's byte order; AF_INET is 2 on all.
            if (size < 4 || (Le32(data) != 2 && Be32(data) != 2)) {
                return nullptr;
            }
            at = 4;
            break;
        default:
            return nullptr;
    }
    if (size - at < 20 || (data[at] >> 4) != 4) {
        return nullptr;
    }
    ipSize = size - at;
    return data + at;
}

struct Segment {
    uint32_t seq = 0;
    std::vector<uint8_t> payload;
    bool fin = false;
    uint64_t timeUs = 0;
};

struct Flow {
    bool synced = false;
    uint32_t next = 0;
    bool closed = false;
    bool refused = false;
    uint64_t lastTimeUs = 0;
    std::vector<uint8_t> pending;
    std::vector<Segment> ahead;
};

struct Connection {
    uint32_t index = 0;
    Flow flows[2];
};

// Follows every TCP connection on the gateway port through the packets in file order.
class Conversations {
  public:
    Conversations(CaptureContents& contents, uint16_t gatewayPort)
        : m_contents(contents), m_gatewayPort(gatewayPort) {}

    void OnPacket(uint64_t timeUs, uint16_t linkType, const uint8_t* data, std::size_t size) {
        std::size_t ipSize = 0;
        const uint8_t* ip = IPv4Of(linkType, data, size, ipSize);
        if (ip == nullptr || !OnIPv4(timeUs, ip, ipSize)) {
            ++m_contents.skippedPackets;
        }
    }

    void Finish() {
        for (auto& connection : m_connections) {
            for (int d = 0; d < 2; ++d) {
                Flow& flow = connection.flows[d];
                if (!flow.ahead.empty()) {
                    ++m_contents.gaps;
                }
                FlushPending(connection, static_cast<Direction>(d));
            }
        }
    }

  private:
    using Key = std::tuple<uint32_t, uint16_t, uint32_t, uint16_t>;
    struct Side {
        std::size_t connection;
        Direction direction;
    };

    bool OnIPv4(uint64_t timeUs, const uint8_t* ip, std::size_t available) {
        const std::size_t headerSize = static_cast<std::size_t>(ip[0] & 0x0F) * 4;
        const std::size_t totalSize = Be16(ip + 2);
        const bool fragment = (Be16(ip + 6) & 0x3FFF) != 0;
        // A packet cut by a snapshot length lacks bytes of the stream: the gap shows later.
        if (headerSize < 20 || totalSize < headerSize + 20 || totalSize > available || fragment ||
            ip[9] != 6) {
            return false;
        }
        const uint8_t* tcp = ip + headerSize;
        const std::size_t tcpSize = totalSize - headerSize;
        const std::size_t tcpHeaderSize = static_cast<std::size_t>(tcp[12] >> 4) * 4;
        if (tcpHeaderSize < 20 || tcpHeaderSize > tcpSize) {
            return false;
        }
        const uint32_t source = Le32(ip + 12);
        const uint32_t target = Le32(ip + 16);
        const uint16_t sourcePort = Be16(tcp);
        const uint16_t targetPort = Be16(tcp + 2);
        if (sourcePort != m_gatewayPort && targetPort != m_gatewayPort) {
            return false;
        }
        const uint32_t seq = Be32(tcp + 4);
        const uint8_t flags = tcp[13];
        const Key key{source, sourcePort, target, targetPort};
        const bool opening = (flags & kSyn) != 0 && (flags & kAck) == 0;

        auto found = m_sides.find(key);
        if (opening && targetPort == m_gatewayPort) {
            const bool repeated = found != m_sides.end() &&
                                  found->second.direction == Direction::Sent &&
                                  m_connections[found->second.connection].flows[0].synced &&
                                  m_connections[found->second.connection].flows[0].next == seq + 1;
            if (!repeated) {
                found = Open(key, Direction::Sent, timeUs);
            }
        } else if (found == m_sides.end()) {
            found = Open(key, sourcePort == m_gatewayPort ? Direction::Received : Direction::Sent,
                         timeUs);
        }
        const Side side = found->second;
        Connection& connection = m_connections[side.connection];
        Flow& flow = connection.flows[static_cast<int>(side.direction)];
        flow.lastTimeUs = std::max(flow.lastTimeUs, timeUs);

        if ((flags & kRst) != 0) {
            Close(connection, side.direction, timeUs);
            return true;
        }
        if ((flags & kSyn) != 0) {
            flow.synced = true;
            flow.next = seq + 1;
            return true;
        }
        if (!flow.synced) {
            flow.synced = true;
            flow.next = seq;
        }
        Segment segment;
        segment.seq = seq;
        segment.payload.assign(tcp + tcpHeaderSize, tcp + tcpSize);
        segment.fin = (flags & kFin) != 0;
        segment.timeUs = timeUs;
        Deliver(connection, side.direction, std::move(segment));
        return true;
    }

    std::map<Key, Side>::iterator Open(const Key& key, Direction direction, uint64_t timeUs) {
        const auto& [source, sourcePort, target, targetPort] = key;
        const Key reverse{target, targetPort, source, sourcePort};
        m_connections.emplace_back();
        Connection& connection = m_connections.back();
        connection.index = static_cast<uint32_t>(m_connections.size() - 1);
        const Direction other =
            direction == Direction::Sent ? Direction::Received : Direction::Sent;
        m_sides[reverse] = Side{m_connections.size() - 1, other};
        m_sides[key] = Side{m_connections.size() - 1, direction};
        Emit(connection, CaptureEvent::Kind::Connected, Direction::Sent, timeUs, nullptr, 0);
        return m_sides.find(key);
    }

    void Deliver(Connection& connection, Direction direction, Segment segment) {
        Flow& flow = connection.flows[static_cast<int>(direction)];
        // Segments that waited for this one are complete only from its arrival on.
        const uint64_t arrivalUs = segment.timeUs;
        for (;;) {
            segment.timeUs = std::max(segment.timeUs, arrivalUs);
            const auto offset = static_cast<int32_t>(segment.seq - flow.next);
            if (offset > 0) {
                flow.ahead.push_back(std::move(segment));
                return;
            }
            const auto stale = static_cast<std::size_t>(-static_cast<int64_t>(offset));
            if (stale < segment.payload.size()) {
                Consume(connection, direction, segment.payload.data() + stale,
                        segment.payload.size() - stale, segment.timeUs);
                flow.next += static_cast<uint32_t>(segment.payload.size() - stale);
            }
            if (segment.fin && segment.seq + segment.payload.size() == flow.next) {
                flow.next += 1;
                Close(connection, direction, segment.timeUs);
            }
            // Whatever waited for this segment may follow now.
            auto ready = std::find_if(flow.ahead.begin(), flow.ahead.end(), [&](const Segment& s) {
                return static_cast<int32_t>(s.seq - flow.next) <= 0;
            });
            if (ready == flow.ahead.end()) {
                return;
            }
            segment = std::move(*ready);
            flow.ahead.erase(ready);
        }
    }

    void Consume(Connection& connection, Direction direction, const uint8_t* data, std::size_t size,
                 uint64_t timeUs) {
        Flow& flow = connection.flows[static_cast<int>(direction)];
        if (flow.closed) {
            return;
        }
        if (flow.refused) {
            Emit(connection, CaptureEvent::Kind::Unframed, direction, timeUs, data, size);
            return;
        }
        flow.pending.insert(flow.pending.end(), data, data + size);
        std::size_t at = 0;
        while (flow.pending.size() - at >= wire::kLengthWordSize) {
            const uint16_t lengthWord = wire::GetU16(&flow.pending[at]);
            // The gateway's frames pass the handset's test; the handset's own only need to
            // count their length word.
            const bool accepted = direction == Direction::Received
                                      ? wire::AcceptLengthWord(lengthWord).has_value()
                                      : lengthWord >= wire::kLengthWordSize;
            if (!accepted) {
                Emit(connection, CaptureEvent::Kind::Refused, direction, timeUs,
                     flow.pending.data() + at, flow.pending.size() - at);
                flow.refused = true;
                flow.pending.clear();
                return;
            }
            if (flow.pending.size() - at < lengthWord) {
                break;
            }
            Emit(connection, CaptureEvent::Kind::Frame, direction, timeUs, flow.pending.data() + at,
                 lengthWord);
            at += lengthWord;
        }
        flow.pending.erase(flow.pending.begin(),
                           flow.pending.begin() + static_cast<std::ptrdiff_t>(at));
    }

    void FlushPending(Connection& connection, Direction direction) {
        Flow& flow = connection.flows[static_cast<int>(direction)];
        if (!flow.pending.empty()) {
            Emit(connection, CaptureEvent::Kind::Unframed, direction, flow.lastTimeUs,
                 flow.pending.data(), flow.pending.size());
            flow.pending.clear();
        }
    }

    void Close(Connection& connection, Direction direction, uint64_t timeUs) {
        Flow& flow = connection.flows[static_cast<int>(direction)];
        if (flow.closed) {
            return;
        }
        FlushPending(connection, direction);
        flow.closed = true;
        Emit(connection, CaptureEvent::Kind::Closed, direction, timeUs, nullptr, 0);
    }

    void Emit(const Connection& connection, CaptureEvent::Kind kind, Direction direction,
              uint64_t timeUs, const uint8_t* data, std::size_t size) {
        CaptureEvent event;
        event.kind = kind;
        event.direction = direction;
        event.connection = connection.index;
        event.timeUs = timeUs;
        if (size > 0) {
            event.bytes.assign(data, data + size);
        }
        m_contents.events.push_back(std::move(event));
    }

    CaptureContents& m_contents;
    const uint16_t m_gatewayPort;
    // Found through m_sides by index, so that growing the vector invalidates nothing kept.
    std::vector<Connection> m_connections;
    std::map<Key, Side> m_sides;
};

void ReadInterfaceOptions(const Order& order, const uint8_t* at, const uint8_t* end,
                          Interface& interface) {
    while (end - at >= 4) {
        const uint16_t code = order.U16(at);
        const uint16_t length = order.U16(at + 2);
        const std::size_t padded = (static_cast<std::size_t>(length) + 3) & ~std::size_t{3};
        if (code == 0 || static_cast<std::size_t>(end - at - 4) < padded) {
            return;
        }
        const uint8_t* value = at + 4;
        if (code == kOptionTimeResolution && length == 1) {
            interface.binary = (value[0] & 0x80) != 0;
            interface.exponent = value[0] & 0x7F;
        } else if (code == kOptionTimeOffset && length == 8) {
            interface.offsetSeconds = static_cast<int64_t>(order.U64(value));
        }
        at += 4 + padded;
    }
}

const char* BlockName(uint32_t type) {
    switch (type) {
        case kSectionHeaderType:
            return "a section header";
        case kInterfaceDescriptionType:
            return "an interface description";
        case kObsoletePacketType:
        case kEnhancedPacketType:
            return "a packet block";
        case kSimplePacketType:
            return "a simple packet block";
        default:
            return "a block";
    }
}

// Records where and why the reading stops; what came before stays read.
void Damaged(CaptureContents& contents, std::size_t offset, bool cutShort, std::string what) {
    contents.truncated = true;
    contents.damageOffset = offset;
    contents.cutShort = cutShort;
    contents.damage = std::move(what);
}

std::string CutShort(const char* what, uint64_t length, std::size_t held) {
    return std::string(what) + " of " + std::to_string(length) +
           " bytes, of which the file holds only " + std::to_string(held);
}

ReadResult ReadPcapng(const uint8_t* data, std::size_t size, Conversations& conversations,
                      CaptureContents& contents) {
    Order order;
    std::vector<Interface> interfaces;
    uint64_t lastTimeUs = 0;
    std::size_t at = 0;
    while (at < size) {
        const uint8_t* block = data + at;
        if (size - at < 12) {
            const uint32_t type = size - at >= 4 ? order.U32(block) : 0;
            Damaged(contents, at, true,
                    std::string(BlockName(type)) + " cut short after " + std::to_string(size - at) +
                        " of the 12 bytes that any block has");
            break;
        }
        if (Le32(block) == kSectionHeaderType) {
            if (Le32(block + 8) == kByteOrderMagic) {
                order.big = false;
            } else if (Be32(block + 8) == kByteOrderMagic) {
                order.big = true;
            } else if (at == 0) {
                return ReadResult::NotACapture;
            } else {
                Damaged(contents, at, false, "a section header without the byte-order magic");
                break;
            }
            interfaces.clear();
        }
        const uint32_t type = order.U32(block);
        const uint32_t length = order.U32(block + 4);
        // Cut short, or damaged from here on: everything before stays read.
        const std::string name = BlockName(type);
        if (length < 12) {
            Damaged(contents, at, false,
                    name + " with a length of " + std::to_string(length) +
                        ", less than the 12 bytes that any block has");
            break;
        }
        if (length % 4 != 0) {
            Damaged(contents, at, false,
                    name + " with a length of " + std::to_string(length) + ", not a multiple of 4");
            break;
        }
        if (length > size - at) {
            Damaged(contents, at, true, CutShort(name.c_str(), length, size - at));
            break;
        }
        if (order.U32(block + length - 4) != length) {
            Damaged(contents, at, false,
                    name + " with a length of " + std::to_string(length) + " at its start but " +
                        std::to_string(order.U32(block + length - 4)) + " at its end");
            break;
        }
        const uint8_t* body = block + 8;
        const std::size_t bodySize = length - 12;
        if (type == kInterfaceDescriptionType && bodySize >= 8) {
            Interface interface;
            interface.linkType = order.U16(body);
            ReadInterfaceOptions(order, body + 8, body + bodySize, interface);
            interfaces.push_back(interface);
        } else if ((type == kEnhancedPacketType || type == kObsoletePacketType) && bodySize >= 20) {
            const uint32_t id = type == kEnhancedPacketType ? order.U32(body) : order.U16(body);
            const uint32_t captured = order.U32(body + 12);
            if (id < interfaces.size() && captured <= bodySize - 20) {
                const Interface& interface = interfaces[id];
                const uint64_t units =
                    (static_cast<uint64_t>(order.U32(body + 4)) << 32) | order.U32(body + 8);
                lastTimeUs = interface.Microseconds(units);
                conversations.OnPacket(lastTimeUs, interface.linkType, body + 20, captured);
            } else {
                ++contents.skippedPackets;
            }
        } else if (type == kSimplePacketType && bodySize >= 4 && !interfaces.empty()) {
            const std::size_t captured = std::min<std::size_t>(order.U32(body), bodySize - 4);
            // It carries no time stamp: it gets the one before it.
            conversations.OnPacket(lastTimeUs, interfaces[0].linkType, body + 4, captured);
        }
        at += length;
    }
    return ReadResult::Read;
}

ReadResult ReadPcap(const uint8_t* data, std::size_t size, Conversations& conversations,
                    CaptureContents& contents) {
    Order order;
    const uint32_t magic = Le32(data);
    order.big = magic != kPcapMicroseconds && magic != kPcapNanoseconds;
    const bool nanoseconds = order.U32(data) == kPcapNanoseconds;
    if (size < kPcapHeaderSize) {
        Damaged(contents, 0, true,
                "a file header cut short after " + std::to_string(size) + " of its " +
                    std::to_string(kPcapHeaderSize) + " bytes");
        return ReadResult::Read;
    }
    // The upper bits may carry frame check sequence details.
    const auto linkType = static_cast<uint16_t>(order.U32(data + 20) & 0xFFFF);
    std::size_t at = kPcapHeaderSize;
    while (at < size) {
        if (size - at < kPcapRecordHeaderSize) {
            Damaged(contents, at, true,
                    "a packet record cut short after " + std::to_string(size - at) + " of its " +
                        std::to_string(kPcapRecordHeaderSize) + " header bytes");
            break;
        }
        const uint8_t* record = data + at;
        const uint32_t captured = order.U32(record + 8);
        if (captured > size - at - kPcapRecordHeaderSize) {
            Damaged(
                contents, at, true,
                CutShort("a packet record", kPcapRecordHeaderSize + uint64_t{captured}, size - at));
            break;
        }
        const uint64_t seconds = order.U32(record);
        const uint64_t fraction = order.U32(record + 4);
        const uint64_t timeUs = seconds * 1000000u + (nanoseconds ? fraction / 1000u : fraction);
        conversations.OnPacket(timeUs, linkType, record + kPcapRecordHeaderSize, captured);
        at += kPcapRecordHeaderSize + captured;
    }
    return ReadResult::Read;
}

bool IsPcapMagic(uint32_t littleEndian, uint32_t bigEndian) {
    return littleEndian == kPcapMicroseconds || littleEndian == kPcapNanoseconds ||
           bigEndian == kPcapMicroseconds || bigEndian == kPcapNanoseconds;
}

}  // namespace

ReadResult ReadCapture(const uint8_t* data, std::size_t size, CaptureContents& contents,
                       uint16_t gatewayPort) {
    contents = CaptureContents{};
    if (data == nullptr || size < 4) {
        return ReadResult::NotACapture;
    }
    Conversations conversations(contents, gatewayPort);
    ReadResult result = ReadResult::NotACapture;
    if (Le32(data) == kSectionHeaderType) {
        result = ReadPcapng(data, size, conversations, contents);
    } else if (IsPcapMagic(Le32(data), Be32(data))) {
        result = ReadPcap(data, size, conversations, contents);
    }
    if (result == ReadResult::Read) {
        conversations.Finish();
    } else {
        contents = CaptureContents{};
    }
    return result;
}

const char* ToString(CaptureEvent::Kind kind) {
    switch (kind) {
        case CaptureEvent::Kind::Connected:
            return "Connected";
        case CaptureEvent::Kind::Frame:
            return "Frame";
        case CaptureEvent::Kind::Refused:
            return "Refused";
        case CaptureEvent::Kind::Unframed:
            return "Unframed";
        case CaptureEvent::Kind::Closed:
            return "Closed";
    }
    return "?";
}

}  // namespace capture
