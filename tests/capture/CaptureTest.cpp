#include "capture/Capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "capture/CaptureReader.h"
#include "capture/StallingCaptureFile.h"
#include "link/LinkConstants.h"
#include "link/WireFormat.h"
#include "platform/CaptureFile.h"
#include "platform/Socket.h"
#include "support/FakeGateway.h"

namespace capture {

bool operator==(const CaptureEvent& a, const CaptureEvent& b) {
    return a.kind == b.kind && a.direction == b.direction && a.connection == b.connection &&
           a.timeUs == b.timeUs && a.bytes == b.bytes;
}

void PrintTo(const CaptureEvent& e, std::ostream* out) {
    *out << "{connection " << e.connection << ", " << ToString(e.kind) << ", "
         << (e.direction == Direction::Sent ? "Sent" : "Received") << ", " << e.timeUs << " us, "
         << e.bytes.size() << " bytes}";
}

}  // namespace capture

namespace {

using capture::CaptureContents;
using capture::CaptureEvent;
using capture::Direction;
using capture::ReadResult;
using testsupport::Bytes;
using Kind = CaptureEvent::Kind;

constexpr uint64_t kT0 = 1700000000000000ull;
const uint32_t kHandset = platform::IPv4Address(127, 0, 0, 1);
const uint32_t kGateway = platform::IPv4Address(127, 0, 0, 2);

class BlockSink : public capture::ICaptureSink {
  public:
    bool WriteBlock(const uint8_t* data, std::size_t size) override {
        if (m_refuseFrom >= 0 && static_cast<int>(blocks.size()) >= m_refuseFrom) {
            ++refused;
            return false;
        }
        blocks.emplace_back(data, data + size);
        return true;
    }
    Bytes File() const {
        Bytes file;
        for (const Bytes& block : blocks) {
            file.insert(file.end(), block.begin(), block.end());
        }
        return file;
    }
    void RefuseFrom(int block) { m_refuseFrom = block; }

    std::vector<Bytes> blocks;
    int refused = 0;

  private:
    int m_refuseFrom = -1;
};

// One step of a made-up conversation.
struct Step {
    enum Op { Connect, Bytes, Close, NewEndpoints } op;
    Direction direction = Direction::Sent;
    testsupport::Bytes bytes;
    uint64_t timeUs = 0;
};

Step Connect(uint64_t timeUs) {
    return {Step::Connect, Direction::Sent, {}, timeUs};
}
Step Sent(Bytes bytes, uint64_t timeUs) {
    return {Step::Bytes, Direction::Sent, std::move(bytes), timeUs};
}
Step Received(Bytes bytes, uint64_t timeUs) {
    return {Step::Bytes, Direction::Received, std::move(bytes), timeUs};
}
Step Close(Direction by, uint64_t timeUs) {
    return {Step::Close, by, {}, timeUs};
}
Step NextConnection() {
    return {Step::NewEndpoints, Direction::Sent, {}, 0};
}

void Play(capture::CaptureWriter& writer, const std::vector<Step>& steps) {
    uint16_t port = 40000;
    for (const Step& step : steps) {
        switch (step.op) {
            case Step::Connect:
                writer.OnConnected(step.timeUs);
                break;
            case Step::Bytes:
                writer.OnBytes(step.direction, step.bytes.data(), step.bytes.size(), step.timeUs);
                break;
            case Step::Close:
                writer.OnClosed(step.timeUs, step.direction);
                break;
            case Step::NewEndpoints:
                writer.SetEndpoints({kHandset, ++port}, {kGateway, kGatewayPort});
                break;
        }
    }
}

Bytes Write(const std::vector<Step>& steps, BlockSink* keep = nullptr) {
    BlockSink sink;
    capture::CaptureWriter writer(sink, kHandset, 40000, kGateway, 2502);
    Play(writer, steps);
    EXPECT_FALSE(writer.Failed());
    if (keep != nullptr) {
        *keep = sink;
    }
    return sink.File();
}

CaptureContents Read(const Bytes& file, ReadResult expected = ReadResult::Read) {
    CaptureContents contents;
    EXPECT_EQ(capture::ReadCapture(file.data(), file.size(), contents), expected);
    return contents;
}

template <std::size_t N>
Bytes Of(const std::array<uint8_t, N>& frame) {
    return Bytes(frame.begin(), frame.end());
}

Bytes Slice(const Bytes& bytes, std::size_t from, std::size_t to) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                 bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

CaptureEvent Event(uint32_t connection, Kind kind, Direction direction, uint64_t timeUs,
                   Bytes bytes = {}) {
    CaptureEvent e;
    e.connection = connection;
    e.kind = kind;
    e.direction = direction;
    e.timeUs = timeUs;
    e.bytes = std::move(bytes);
    return e;
}

const Bytes kLine = testsupport::DisplayLinesFrame(5, Bytes(40, 0x5A));
const Bytes kProbe = testsupport::GatewayFrame('u', 0);
const Bytes kKey = Of(wire::BuildKeyMessage(2, 0x0020, 77));
// A length word of 11 from the gateway, then the rest of its segment.
const Bytes kRefused = testsupport::RawFrame(11, Bytes(9, 0xAB));

// A conversation with a bit of everything the reader has to take apart.
std::vector<Step> Conversation() {
    return {
        Connect(kT0),
        Sent(Of(wire::ConnectRequest()), kT0 + 10),
        Received(Slice(kLine, 0, 1), kT0 + 20),  // half a length word
        Received(Slice(kLine, 1, kLine.size()), kT0 + 30),
        Received(testsupport::Concat({kProbe, kProbe}), kT0 + 40),
        Sent(kKey, kT0 + 50),
        Received(kRefused, kT0 + 60),
        Received(Bytes(5, 0xCD), kT0 + 70),
        Close(Direction::Sent, kT0 + 80),
        NextConnection(),
        Connect(kT0 + 1000),
        Sent(Slice(kKey, 0, 10), kT0 + 1010),  // cut short by the gateway's FIN
        Close(Direction::Received, kT0 + 1020),
    };
}

std::vector<CaptureEvent> ConversationEvents() {
    const Direction s = Direction::Sent;
    const Direction r = Direction::Received;
    return {
        Event(0, Kind::Connected, s, kT0),
        Event(0, Kind::Frame, s, kT0 + 10, Of(wire::ConnectRequest())),
        Event(0, Kind::Frame, r, kT0 + 30, kLine),
        Event(0, Kind::Frame, r, kT0 + 40, kProbe),
        Event(0, Kind::Frame, r, kT0 + 40, kProbe),
        Event(0, Kind::Frame, s, kT0 + 50, kKey),
        Event(0, Kind::Refused, r, kT0 + 60, kRefused),
        Event(0, Kind::Unframed, r, kT0 + 70, Bytes(5, 0xCD)),
        Event(0, Kind::Closed, s, kT0 + 80),
        Event(0, Kind::Closed, r, kT0 + 80),
        Event(1, Kind::Connected, s, kT0 + 1000),
        Event(1, Kind::Closed, r, kT0 + 1020),
        Event(1, Kind::Unframed, s, kT0 + 1020, Slice(kKey, 0, 10)),
        Event(1, Kind::Closed, s, kT0 + 1020),
    };
}

TEST(CaptureRoundTrip, EveryFrameComesBackWithItsDirectionAndTime) {
    const CaptureContents got = Read(Write(Conversation()));
    EXPECT_EQ(got.events, ConversationEvents());
    EXPECT_FALSE(got.truncated);
    EXPECT_EQ(got.gaps, 0u);
    EXPECT_EQ(got.skippedPackets, 0u);
}

TEST(CaptureRoundTrip, ALongFrameTakesSeveralSegmentsAndComesBackWhole) {
    // A length word of 65535 from the handset: more than one IPv4 packet holds.
    Bytes upload = Of(wire::BuildAudioUploadHead(2, 1, 0, wire::kMaxUploadBytes));
    upload.resize(0xFFFF);
    for (std::size_t i = 18; i < upload.size(); ++i) {
        upload[i] = static_cast<uint8_t>(i * 7);
    }
    BlockSink sink;
    const Bytes file = Write({Connect(kT0), Sent(upload, kT0 + 5)}, &sink);
    // Header blocks, handshake, and the frame in two segments.
    EXPECT_EQ(sink.blocks.size(), 2u + 3u + 2u);
    const CaptureContents got = Read(file);
    ASSERT_EQ(got.events.size(), 2u);
    EXPECT_EQ(got.events[1], Event(0, Kind::Frame, Direction::Sent, kT0 + 5, upload));
}

TEST(CaptureRoundTrip, BytesBeforeAnyHandshakeBelongToTheEndOffTheGatewayPort) {
    // A capture begun after the connection was made: the gateway's port tells the sides apart.
    const CaptureContents got = Read(Write({Received(kProbe, kT0), Sent(kKey, kT0 + 1)}));
    const std::vector<CaptureEvent> expected = {
        Event(0, Kind::Connected, Direction::Sent, kT0),
        Event(0, Kind::Frame, Direction::Received, kT0, kProbe),
        Event(0, Kind::Frame, Direction::Sent, kT0 + 1, kKey),
    };
    EXPECT_EQ(got.events, expected);
}

// --- The packets themselves, read back with an independent checksum ---

uint16_t Be16(const uint8_t* at) {
    return static_cast<uint16_t>((at[0] << 8) | at[1]);
}
uint32_t Be32(const uint8_t* at) {
    return (static_cast<uint32_t>(Be16(at)) << 16) | Be16(at + 2);
}
uint32_t Le32(const uint8_t* at) {
    return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<uint32_t>(at[3]) << 24);
}

// True when the 16-bit ones' complement sum over the words is 0xFFFF, as it is over a header
// with its checksum in place.
bool SumsToAllOnes(const Bytes& words) {
    uint64_t sum = 0;
    for (std::size_t i = 0; i < words.size(); i += 2) {
        sum += static_cast<uint64_t>(words[i] << 8) | (i + 1 < words.size() ? words[i + 1] : 0);
    }
    while (sum >> 16) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return sum == 0xFFFF;
}

struct Packet {
    Bytes ip;
    uint64_t timeUs;
};

std::vector<Packet> Packets(const BlockSink& sink) {
    std::vector<Packet> packets;
    for (const Bytes& block : sink.blocks) {
        EXPECT_EQ(block.size() % 4, 0u);
        EXPECT_EQ(Le32(block.data() + 4), block.size());
        EXPECT_EQ(Le32(block.data() + block.size() - 4), block.size());
        if (Le32(block.data()) == 6) {
            const uint32_t captured = Le32(block.data() + 20);
            EXPECT_EQ(Le32(block.data() + 24), captured);
            const uint64_t timeUs =
                (static_cast<uint64_t>(Le32(block.data() + 12)) << 32) | Le32(block.data() + 16);
            packets.push_back({Slice(block, 28, 28 + captured), timeUs});
        }
    }
    return packets;
}

TEST(CaptureWriterPackets, HeadersChecksumsSequenceAndAcknowledgementNumbers) {
    BlockSink sink;
    Write(Conversation(), &sink);
    ASSERT_GE(sink.blocks.size(), 2u);
    EXPECT_EQ(Le32(sink.blocks[0].data()), 0x0A0D0D0Au);
    EXPECT_EQ(Le32(sink.blocks[0].data() + 8), 0x1A2B3C4Du);
    EXPECT_EQ(Le32(sink.blocks[1].data()), 1u);
    EXPECT_EQ(sink.blocks[1][8] | (sink.blocks[1][9] << 8), capture::kLinkTypeIPv4);

    const std::vector<Packet> packets = Packets(sink);
    ASSERT_EQ(packets.size(), 3u + 7u + 3u + 3u + 1u + 3u);
    // Next sequence number per direction and connection, from each SYN on.
    uint32_t next[2] = {0, 0};
    for (std::size_t n = 0; n < packets.size(); ++n) {
        SCOPED_TRACE("packet " + std::to_string(n + 1));
        const Bytes& ip = packets[n].ip;
        ASSERT_GE(ip.size(), 40u);
        EXPECT_EQ(ip[0], 0x45);
        EXPECT_EQ(Be16(&ip[2]), ip.size());
        EXPECT_EQ(ip[9], 6);
        EXPECT_TRUE(SumsToAllOnes(Slice(ip, 0, 20))) << "IPv4 header checksum";

        const Bytes tcp = Slice(ip, 20, ip.size());
        Bytes pseudo = Slice(ip, 12, 20);
        pseudo.insert(pseudo.end(), {0, 6, static_cast<uint8_t>(tcp.size() >> 8),
                                     static_cast<uint8_t>(tcp.size())});
        pseudo.insert(pseudo.end(), tcp.begin(), tcp.end());
        EXPECT_TRUE(SumsToAllOnes(pseudo)) << "TCP checksum";

        const bool fromHandset = Be16(&tcp[2]) == 2502;
        uint32_t source = 0;
        std::memcpy(&source, &ip[12], 4);
        EXPECT_EQ(source, fromHandset ? kHandset : kGateway);
        const int d = fromHandset ? 0 : 1;
        const uint8_t flags = tcp[13];
        const std::size_t payload = tcp.size() - (tcp[12] >> 4) * 4u;
        const uint32_t seq = Be32(&tcp[4]);
        if (flags & 0x02) {
            next[d] = seq;
        }
        EXPECT_EQ(seq, next[d]) << "sequence number follows the bytes before";
        if (flags & 0x10) {
            EXPECT_EQ(Be32(&tcp[8]), next[1 - d]) << "acknowledges all the other side sent";
        } else {
            EXPECT_TRUE(fromHandset && (flags & 0x02)) << "only the handset's SYN acks nothing";
        }
        next[d] += static_cast<uint32_t>(payload) + ((flags & 0x03) ? 1 : 0);
    }
}

TEST(CaptureChecksum, KnownSums) {
    struct Case {
        Bytes data;
        uint16_t checksum;
    };
    // The first is the worked example of RFC 1071; an odd byte counts as a word's high half.
    const Case cases[] = {
        {{0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7}, 0x220D},
        {{}, 0xFFFF},
        {{0xFF, 0xFF}, 0x0000},
        {{0x12}, 0xEDFF},
        {Bytes(70000, 0xFF), 0x0000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.data.size()) + " bytes");
        EXPECT_EQ(capture::ChecksumFinish(capture::ChecksumAdd(0, c.data.data(), c.data.size())),
                  c.checksum);
    }
}

TEST(CaptureWriterSink, AFailedBlockStopsTheWriting) {
    BlockSink sink;
    sink.RefuseFrom(3);
    capture::CaptureWriter writer(sink, kHandset, 40000, kGateway, 2502);
    EXPECT_FALSE(writer.Failed());
    Play(writer, Conversation());
    EXPECT_TRUE(writer.Failed());
    EXPECT_EQ(sink.blocks.size(), 3u);
    EXPECT_EQ(sink.refused, 1);
}

// --- Damaged, reordered and foreign captures ---

TEST(CaptureReader, ACaptureCutAtAnyByteYieldsItsWholeBlocks) {
    BlockSink sink;
    const Bytes file = Write(Conversation(), &sink);
    std::vector<std::size_t> ends;  // where each block ends
    std::size_t at = 0;
    for (const Bytes& block : sink.blocks) {
        ends.push_back(at += block.size());
    }
    for (std::size_t cut = 4; cut <= file.size(); ++cut) {
        // The longest run of whole blocks within the cut, read on its own.
        std::size_t whole = 0;
        for (std::size_t end : ends) {
            if (end <= cut) {
                whole = end;
            }
        }
        CaptureContents expected;
        capture::ReadCapture(file.data(), whole, expected);
        CaptureContents got;
        ASSERT_EQ(capture::ReadCapture(file.data(), cut, got), ReadResult::Read) << "cut " << cut;
        ASSERT_EQ(got.events, expected.events) << "cut " << cut;
        ASSERT_EQ(got.truncated, cut != whole || whole == 0) << "cut " << cut;
        if (got.truncated) {
            EXPECT_TRUE(got.cutShort) << "cut " << cut;
            EXPECT_EQ(got.damageOffset, whole) << "cut " << cut;
        }
    }
}

struct ReorderCase {
    const char* name;
    // Rearranges the packet blocks (header blocks stay in front).
    std::function<void(std::vector<Bytes>&)> rearrange;
    uint32_t gaps;
    // When the split display line is complete: the later time of its two segments.
    uint64_t lineTimeUs;
};

class CaptureReorder : public ::testing::TestWithParam<ReorderCase> {};

TEST_P(CaptureReorder, SegmentsArePutBackInOrder) {
    BlockSink sink;
    Write(Conversation(), &sink);
    std::vector<Bytes> packets(sink.blocks.begin() + 2, sink.blocks.end());
    GetParam().rearrange(packets);
    Bytes file = Slice(sink.File(), 0, sink.blocks[0].size() + sink.blocks[1].size());
    for (const Bytes& p : packets) {
        file.insert(file.end(), p.begin(), p.end());
    }
    const CaptureContents got = Read(file);
    EXPECT_EQ(got.gaps, GetParam().gaps);
    if (GetParam().gaps == 0) {
        std::vector<CaptureEvent> expected = ConversationEvents();
        expected[2].timeUs = GetParam().lineTimeUs;
        EXPECT_EQ(got.events, expected);
    } else {
        // Nothing of the gateway's after the gap; the handset's side goes on.
        const auto isKey = [](const CaptureEvent& e) { return e.bytes == kKey; };
        EXPECT_EQ(std::count_if(got.events.begin(), got.events.end(), isKey), 1);
        for (const CaptureEvent& e : got.events) {
            EXPECT_FALSE(e.direction == Direction::Received && e.kind == Kind::Frame);
        }
    }
}

// Packet blocks of Conversation(): 0-2 handshake, 3 ConnectRequest, 4 and 5 the split line,
// 6 two probes, 7 the key, ...
const ReorderCase kReorderCases[] = {
    {"SecondHalfFirst", [](std::vector<Bytes>& p) { std::swap(p[4], p[5]); }, 0, kT0 + 30},
    {"SentTwice", [](std::vector<Bytes>& p) { p.insert(p.begin() + 7, p[6]); }, 0, kT0 + 30},
    {"RetransmittedLate", [](std::vector<Bytes>& p) { p.insert(p.begin() + 8, p[3]); }, 0,
     kT0 + 30},
    {"SecondHalfLost", [](std::vector<Bytes>& p) { p.erase(p.begin() + 5); }, 1, 0},
};
INSTANTIATE_TEST_SUITE_P(Cases, CaptureReorder, ::testing::ValuesIn(kReorderCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(CaptureReader, AnOverlappingRetransmissionAddsOnlyItsNewBytes) {
    // Two writers that start at the same time share their initial sequence numbers, so their
    // segments can be mixed: "ABC", then "ABCDEF" again, then "DEF" once more.
    const Bytes abcdef = testsupport::Concat({kProbe, kProbe});
    const std::size_t half = 7;
    BlockSink once;
    Write({Connect(kT0), Received(abcdef, kT0 + 2)}, &once);
    BlockSink split;
    Write({Connect(kT0), Received(Slice(abcdef, 0, half), kT0 + 1),
           Received(Slice(abcdef, half, abcdef.size()), kT0 + 3)},
          &split);
    Bytes file;
    for (const Bytes& b : {split.blocks[0], split.blocks[1], split.blocks[2], split.blocks[3],
                           split.blocks[4], split.blocks[5], once.blocks[5], split.blocks[6]}) {
        file.insert(file.end(), b.begin(), b.end());
    }
    const CaptureContents got = Read(file);
    const std::vector<CaptureEvent> expected = {
        Event(0, Kind::Connected, Direction::Sent, kT0),
        Event(0, Kind::Frame, Direction::Received, kT0 + 2, kProbe),
        Event(0, Kind::Frame, Direction::Received, kT0 + 2, kProbe),
    };
    EXPECT_EQ(got.events, expected);
    EXPECT_EQ(got.gaps, 0u);
}

// Other tools' captures of the same packets: classic pcap or pcapng, either byte order, with a
// link layer around the IPv4 packet.
struct FormatCase {
    const char* name;
    bool pcapng;
    bool bigEndian;
    bool nanoseconds;
    uint16_t linkType;
};

class CaptureFormats : public ::testing::TestWithParam<FormatCase> {};

void Put32(Bytes& out, uint32_t v, bool big) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (big ? 24 - 8 * i : 8 * i)));
    }
}
void Put16(Bytes& out, uint16_t v, bool big) {
    out.push_back(static_cast<uint8_t>(big ? v >> 8 : v));
    out.push_back(static_cast<uint8_t>(big ? v : v >> 8));
}

Bytes LinkLayer(uint16_t linkType, bool big) {
    switch (linkType) {
        case 1:  // Ethernet with a VLAN tag
            return {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0x81, 0x00, 0x00, 0x05, 0x08, 0x00};
        case 113: {  // Linux cooked v1
            Bytes b(14, 0);
            b.insert(b.end(), {0x08, 0x00});
            return b;
        }
        case 276: {  // Linux cooked v2
            Bytes b = {0x08, 0x00};
            b.resize(20, 0);
            return b;
        }
        case 0: {  // BSD loopback: AF_INET in the capturing machine's order
            Bytes b;
            Put32(b, 2, big);
            return b;
        }
        default:
            return {};
    }
}

Bytes Rewrite(const std::vector<Packet>& packets, const FormatCase& f) {
    const bool big = f.bigEndian;
    Bytes out;
    if (!f.pcapng) {
        Put32(out, f.nanoseconds ? 0xA1B23C4D : 0xA1B2C3D4, big);
        Put16(out, 2, big);
        Put16(out, 4, big);
        Put32(out, 0, big);
        Put32(out, 0, big);
        Put32(out, 65535, big);
        Put32(out, f.linkType, big);
    } else {
        Put32(out, 0x0A0D0D0A, big);
        Put32(out, 28, big);
        Put32(out, 0x1A2B3C4D, big);
        Put16(out, 1, big);
        Put16(out, 0, big);
        Put32(out, 0xFFFFFFFF, big);
        Put32(out, 0xFFFFFFFF, big);
        Put32(out, 28, big);
        // Interface with if_tsresol 9 (nanoseconds) when asked.
        const uint32_t idbSize = f.nanoseconds ? 32 : 20;
        Put32(out, 1, big);
        Put32(out, idbSize, big);
        Put16(out, f.linkType, big);
        Put16(out, 0, big);
        Put32(out, 0, big);
        if (f.nanoseconds) {
            Put16(out, 9, big);
            Put16(out, 1, big);
            out.insert(out.end(), {9, 0, 0, 0});
            Put32(out, 0, big);
        }
        Put32(out, idbSize, big);
    }
    for (const Packet& p : packets) {
        Bytes data = LinkLayer(f.linkType, big);
        data.insert(data.end(), p.ip.begin(), p.ip.end());
        const auto size = static_cast<uint32_t>(data.size());
        if (!f.pcapng) {
            Put32(out, static_cast<uint32_t>(p.timeUs / 1000000), big);
            const uint64_t fraction = p.timeUs % 1000000;
            Put32(out, static_cast<uint32_t>(f.nanoseconds ? fraction * 1000 : fraction), big);
            Put32(out, size, big);
            Put32(out, size, big);
            out.insert(out.end(), data.begin(), data.end());
        } else {
            const uint64_t units = f.nanoseconds ? p.timeUs * 1000 : p.timeUs;
            const uint32_t padded = (size + 3) & ~3u;
            Put32(out, 6, big);
            Put32(out, 32 + padded, big);
            Put32(out, 0, big);
            Put32(out, static_cast<uint32_t>(units >> 32), big);
            Put32(out, static_cast<uint32_t>(units), big);
            Put32(out, size, big);
            Put32(out, size, big);
            out.insert(out.end(), data.begin(), data.end());
            out.resize(out.size() + padded - size, 0);
            Put32(out, 32 + padded, big);
        }
    }
    return out;
}

TEST_P(CaptureFormats, ReadLikeTheWritersOwn) {
    BlockSink sink;
    Write(Conversation(), &sink);
    const Bytes file = Rewrite(Packets(sink), GetParam());
    const CaptureContents got = Read(file);
    EXPECT_EQ(got.events, ConversationEvents());
    EXPECT_EQ(got.skippedPackets, 0u);
    EXPECT_FALSE(got.truncated);
}

const FormatCase kFormatCases[] = {
    {"PcapRawIPv4", false, false, false, 101},
    {"PcapBigEndianNanosecondsEthernet", false, true, true, 1},
    {"PcapLinuxCooked", false, false, false, 113},
    {"PcapBigEndianLoopback", false, true, false, 0},
    {"PcapngBigEndianIPv4", true, true, false, 228},
    {"PcapngNanosecondsLinuxCooked2", true, false, true, 276},
    {"PcapngLittleEndianLoopback", true, false, false, 0},
};
INSTANTIATE_TEST_SUITE_P(Cases, CaptureFormats, ::testing::ValuesIn(kFormatCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(CaptureReader, PacketsOfOtherConnectionsOrLinkTypesAreSkipped) {
    BlockSink sink;
    Write(Conversation(), &sink);
    std::vector<Packet> packets = Packets(sink);
    Packet other = packets[3];
    other.ip[22] = 0x01;  // destination port 0x01C6 = 454 instead of 2502
    Packet udp = packets[3];
    udp.ip[9] = 17;
    packets.insert(packets.begin() + 4, {other, udp});
    const Bytes file = Rewrite(packets, {"", false, false, false, 101});
    const CaptureContents got = Read(file);
    EXPECT_EQ(got.events, ConversationEvents());
    EXPECT_EQ(got.skippedPackets, 2u);
    // An unknown link type: every packet is skipped, nothing is taken for a frame.
    const CaptureContents unknown = Read(Rewrite(Packets(sink), {"", false, false, false, 147}));
    EXPECT_TRUE(unknown.events.empty());
    EXPECT_EQ(unknown.skippedPackets, Packets(sink).size());
}

void PutLe32(Bytes& bytes, std::size_t at, uint32_t value) {
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

// A damaged file is read up to the damage, and the reader says where it is and what is wrong.
TEST(CaptureReader, SaysWhereAFileIsDamagedAndHow) {
    BlockSink sink;
    const Bytes good = Write(Conversation(), &sink);
    const std::size_t header = sink.blocks[0].size();
    const std::size_t packets = header + sink.blocks[1].size();
    const auto withLength = [&](std::size_t at, uint32_t length) {
        Bytes file = good;
        PutLe32(file, at + 4, length);
        return file;
    };
    Bytes trailer = good;
    PutLe32(trailer, packets + sink.blocks[2].size() - 4, 44);
    Bytes secondSection = good;
    secondSection.insert(secondSection.end(), sink.blocks[0].begin(), sink.blocks[0].end());
    PutLe32(secondSection, good.size() + 8, 0x01020304);
    Bytes pcapRecord = Rewrite(Packets(sink), {"", false, false, false, 101});
    pcapRecord.resize(24 + 16 + 10);
    struct Case {
        const char* name;
        Bytes file;
        std::size_t offset;
        bool cutShort;
        std::string damage;
    };
    const std::string sectionSize = std::to_string(header);
    const std::string firstPacketSize = std::to_string(sink.blocks[2].size());
    const std::string firstRecordSize = std::to_string(16 + Packets(sink)[0].ip.size());
    const Case cases[] = {
        {"a first block of 13 bytes", withLength(0, 13), 0, false,
         "a section header with a length of 13, not a multiple of 4"},
        {"a first block of 0 bytes", withLength(0, 0), 0, false,
         "a section header with a length of 0, less than the 12 bytes that any block has"},
        {"a first block of 2^32 - 1 bytes", withLength(0, 0xFFFFFFFF), 0, false,
         "a section header with a length of 4294967295, not a multiple of 4"},
        {"a first block of 2^31 bytes", withLength(0, 0x80000000u), 0, true,
         "a section header of 2147483648 bytes, of which the file holds only "},
        {"a section header cut short", Slice(good, 0, header - 8), 0, true,
         "a section header of " + sectionSize + " bytes, of which the file holds only " +
             std::to_string(header - 8)},
        {"a section header's first 8 bytes", Slice(good, 0, 8), 0, true,
         "a section header cut short after 8 of the 12 bytes that any block has"},
        {"a packet block with another length at its end", trailer, packets, false,
         "a packet block with a length of " + firstPacketSize + " at its start but 44 at its end"},
        {"a second section without its magic", secondSection, good.size(), false,
         "a section header without the byte-order magic"},
        {"a pcap file header cut short", Slice(pcapRecord, 0, 20), 0, true,
         "a file header cut short after 20 of its 24 bytes"},
        {"a pcap record cut short", pcapRecord, 24, true,
         "a packet record of " + firstRecordSize + " bytes, of which the file holds only 26"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CaptureContents got = Read(c.file);
        EXPECT_TRUE(got.truncated);
        EXPECT_EQ(got.damageOffset, c.offset);
        EXPECT_EQ(got.cutShort, c.cutShort);
        EXPECT_EQ(got.damage.rfind(c.damage, 0), 0u) << got.damage;
    }
    const CaptureContents whole = Read(good);
    EXPECT_FALSE(whole.truncated);
    EXPECT_TRUE(whole.damage.empty());
}

TEST(CaptureReader, WhatIsNoCaptureIsSaidSo) {
    struct Case {
        const char* name;
        Bytes data;
    };
    const Case cases[] = {
        {"empty", {}},
        {"three bytes", {0x0A, 0x0D, 0x0D}},
        {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!'}},
        {"a frame", kProbe},
        {"section header with a wrong byte-order magic",
         {0x0A, 0x0D, 0x0D, 0x0A, 28, 0, 0, 0, 1, 2, 3, 4, 1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CaptureContents contents;
        contents.skippedPackets = 9;
        EXPECT_EQ(capture::ReadCapture(c.data.data(), c.data.size(), contents),
                  ReadResult::NotACapture);
        EXPECT_TRUE(contents.events.empty());
        EXPECT_EQ(contents.skippedPackets, 0u);
    }
}

// --- The file ---

class CaptureFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/quibb-capture-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        for (const char* name : {"/a.pcapng", "/b.pcapng", "/fifo", "/read-fifo", "/target",
                                 "/link", "/dangling", "/nowhere"}) {
            ::unlink((m_dir + name).c_str());
        }
        ::rmdir(m_dir.c_str());
    }
    std::string Path(const char* name) const { return m_dir + "/" + name; }
    static Bytes Contents(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string m_dir;
};

TEST_F(CaptureFileTest, BlocksLandInTheFileAsTheyAreWritten) {
    const std::string path = Path("a.pcapng");
    {
        std::ofstream old(path);
        old << "an older file, emptied by Create";
    }
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    auto file = platform::CaptureFile::Create(path.c_str());
    ASSERT_TRUE(file);
    capture::CaptureFileSink sink(*file);
    capture::CaptureWriter writer(sink, kHandset, 40000, kGateway, 2502);
    Play(writer, Conversation());
    sink.Flush();
    // Read while the file is still open: once the sink's queue is written out, nothing waits in
    // a buffer.
    EXPECT_EQ(Contents(path), Write(Conversation()));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "an older file keeps the mode its owner gave it";
    // Captures may hold microphone audio: a new file is its owner's only, whatever the umask.
    const mode_t umask = ::umask(0);
    auto created = platform::CaptureFile::Create(Path("b.pcapng").c_str());
    ::umask(umask);
    ASSERT_TRUE(created);
    ASSERT_EQ(::stat(Path("b.pcapng").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a new file";
}

// errno says why, whatever an earlier call left in it; 0 stands for "not a regular file".
TEST_F(CaptureFileTest, OnlyRegularFilesAreTakenAndLinksAreNotFollowed) {
    ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(Path("read-fifo").c_str(), 0600), 0);
    // With a reader, a FIFO opens for writing at once.
    const int reader = ::open(Path("read-fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const std::string kTheirs = "someone else's file";
    std::ofstream(Path("target")) << kTheirs;
    ASSERT_EQ(::chmod(Path("target").c_str(), 0644), 0);
    ASSERT_EQ(::symlink("target", Path("link").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", Path("dangling").c_str()), 0);
    struct Case {
        const char* name;
        std::string path;
        int error;
    };
    const Case cases[] = {
        {"a FIFO", Path("fifo"), 0},
        {"a FIFO with a reader", Path("read-fifo"), 0},
        {"/dev/null", "/dev/null", 0},
        {"/dev/full", "/dev/full", 0},
        {"a directory", m_dir, EISDIR},
        {"in a missing directory", Path("no/such/dir"), ENOENT},
        {"no path", "", ENOENT},
        {"a link to a regular file", Path("link"), ELOOP},
        {"a link to nothing", Path("dangling"), ELOOP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        errno = EPERM;  // what an earlier failed call may leave
        EXPECT_FALSE(platform::CaptureFile::Create(c.path.c_str()));
        EXPECT_EQ(errno, c.error) << std::strerror(errno);
    }
    ::close(reader);
    // Neither link's target was touched.
    EXPECT_EQ(Contents(Path("target")), Bytes(kTheirs.begin(), kTheirs.end()));
    struct stat st {};
    ASSERT_EQ(::stat(Path("target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_NE(::access(Path("nowhere").c_str(), F_OK), 0);
}

// --- The sink's writer thread ---

std::vector<std::string> Lines(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::vector<std::string> lines;
    char line[256];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        lines.emplace_back(line, std::strcspn(line, "\n"));
    }
    return lines;
}

// Runs body on a thread and says whether it returned within timeoutMs; joins it in any case.
class Timed {
  public:
    explicit Timed(std::function<void()> body) : m_done(std::async(std::launch::async, body)) {}
    bool ReturnsWithin(int timeoutMs) {
        return m_done.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
    }

  private:
    std::future<void> m_done;
};

// The number of whole blocks in a pcapng file, and whether it ends after one.
std::size_t WholeBlocks(const Bytes& file, bool& endsAfterABlock) {
    std::size_t count = 0;
    std::size_t at = 0;
    while (file.size() - at >= 12 && Le32(&file[at + 4]) <= file.size() - at) {
        at += Le32(&file[at + 4]);
        ++count;
    }
    endsAfterABlock = at == file.size();
    return count;
}

TEST(CaptureFileSink, NoWriteWaitsForAStalledFileAndWhatFindsNoRoomIsDroppedWhole) {
    capturetest::StallingCaptureFile file;
    std::FILE* report = std::tmpfile();
    ASSERT_NE(report, nullptr);
    // A connection, then more display lines than the queue's room holds.
    std::vector<Step> steps = {Connect(kT0)};
    for (uint64_t i = 0; i < 400; ++i) {
        steps.push_back(Received(kLine, kT0 + 10 + i));
    }
    const std::size_t blocks = 2 + 3 + 400 + 1;
    uint64_t dropped = 0;
    {
        file.Hold();
        capture::CaptureFileSink sink(file, report, 16 * 1024);
        capture::CaptureWriter writer(sink, kHandset, 40000, kGateway, 2502);
        ASSERT_TRUE(file.WaitUntilStalled());
        Timed play([&] { Play(writer, steps); });
        EXPECT_TRUE(play.ReturnsWithin(3000)) << "the writer waited for the file";
        dropped = sink.DroppedBlocks();
        file.Release();
        // Once there is room again, packets are taken again.
        sink.Flush();
        Play(writer, {Received(kLine, kT0 + 500)});
        EXPECT_FALSE(writer.Failed());
        EXPECT_EQ(sink.DroppedBlocks(), dropped);
    }
    EXPECT_GT(dropped, 0u);
    EXPECT_LT(dropped, blocks - 5);
    // Whole blocks only: every block the sink took, none of those it dropped.
    const Bytes written = file.Bytes();
    bool endsAfterABlock = false;
    EXPECT_EQ(WholeBlocks(written, endsAfterABlock), blocks - dropped);
    EXPECT_TRUE(endsAfterABlock);
    const CaptureContents got = Read(written);
    EXPECT_FALSE(got.truncated);
    EXPECT_EQ(got.gaps, 1u) << "the dropped lines, before the last";
    const std::vector<std::string> expected = {"quibb-mini: " + std::to_string(dropped) +
                                               " packets were left out of the capture: its file "
                                               "did not keep up"};
    EXPECT_EQ(Lines(report), expected);
    std::fclose(report);
}

TEST(CaptureFileSink, ItsEndWritesOutEverythingQueued) {
    capturetest::StallingCaptureFile file;
    std::FILE* report = std::tmpfile();
    ASSERT_NE(report, nullptr);
    {
        file.Hold();
        // Ends after the sink: the disk comes back while the sink ends, which waits for it.
        std::optional<Timed> release;
        capture::CaptureFileSink sink(file, report);
        capture::CaptureWriter writer(sink, kHandset, 40000, kGateway, 2502);
        Play(writer, Conversation());
        EXPECT_TRUE(file.WaitUntilStalled());
        release.emplace([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            file.Release();
        });
    }
    EXPECT_EQ(file.Bytes(), Write(Conversation()));
    EXPECT_TRUE(Lines(report).empty()) << "nothing was dropped";
    std::fclose(report);
}

// A file size limit stands in for a full disk: a write across it is cut short, the next one
// fails (EFBIG; SIGXFSZ is ignored meanwhile, as it would end the process).
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        struct rlimit limit = m_old;
        limit.rlim_cur = bytes;
        m_set = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    bool IsSet() const { return m_set; }

  private:
    struct rlimit m_old {};
    void (*m_oldHandler)(int) = nullptr;
    bool m_set = false;
};

TEST_F(CaptureFileTest, AFailedAppendLeavesTheFileAfterTheLastWholeOne) {
    const std::string path = Path("a.pcapng");
    auto file = platform::CaptureFile::Create(path.c_str());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->Path(), path);
    const Bytes block(300, 0xAB);
    {
        const FileSizeLimit limit(1000);
        ASSERT_TRUE(limit.IsSet());
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(file->Append(block.data(), block.size()), 0) << "block " << i;
        }
        // 100 of its bytes fit before the limit, then the write fails.
        EXPECT_EQ(file->Append(block.data(), block.size()), EFBIG);
        EXPECT_EQ(Contents(path).size(), 900u);
        EXPECT_EQ(file->Append(block.data(), 100), 0) << "what fits still goes in";
    }
    EXPECT_EQ(file->Append(block.data(), block.size()), 0) << "and once there is room again";
    EXPECT_EQ(Contents(path), Bytes(1300, 0xAB));
}

TEST(CaptureFileSink, AFailedWriteStopsTheCaptureAndSaysSoOnce) {
    capturetest::StallingCaptureFile file;
    // The header blocks, the handshake and the ConnectRequest go in, the next one fails.
    file.FailFrom(6, ENOSPC);
    std::FILE* report = std::tmpfile();
    ASSERT_NE(report, nullptr);
    {
        capture::CaptureFileSink sink(file, report);
        capture::CaptureWriter writer(sink, kHandset, 40000, kGateway, 2502);
        Play(writer, Conversation());
        sink.Flush();
        // The writer learns of it at its next block and builds none after that.
        Play(writer, Conversation());
        EXPECT_TRUE(writer.Failed());
    }
    EXPECT_EQ(file.Failures(), 1u) << "nothing is tried after the failure";
    BlockSink all;
    Write(Conversation(), &all);
    Bytes firstSix;
    for (std::size_t i = 0; i < 6; ++i) {
        firstSix.insert(firstSix.end(), all.blocks[i].begin(), all.blocks[i].end());
    }
    EXPECT_EQ(file.Bytes(), firstSix);
    const std::vector<std::string> expected = {
        "quibb-mini: the capture stopped: writing \"stalling.pcapng\" failed: No space left on "
        "device; the file keeps the packets before"};
    EXPECT_EQ(Lines(report), expected);
    std::fclose(report);
}

}  // namespace
