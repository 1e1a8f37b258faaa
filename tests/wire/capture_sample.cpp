// Writes a capture of a short made-up conversation between the handset and a gateway, for the
// dissector test: every message kind from both sides, a frame split over two segments, two frames
// in one segment, and a second connection that the gateway breaks with a refused length word.
//
//   quibb_capture_sample OUT.pcapng [--kill]
//
// With --kill the program kills itself with SIGKILL after the last block, so the file is never
// closed by it: what the test then reads is what a killed simulator leaves.

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "capture/Capture.h"
#include "link/WireFormat.h"
#include "platform/Socket.h"

namespace {

using Bytes = std::vector<uint8_t>;
using capture::Direction;

constexpr uint64_t kStartUs = 1700000000000000ull;

Bytes FromGateway(uint8_t kind, uint8_t subKind, uint16_t value, const Bytes& body = {}) {
    Bytes frame(wire::kLengthWordSize + wire::kHeaderSize + body.size());
    wire::PutU16(frame.data(), static_cast<uint16_t>(frame.size()));
    wire::PutHeader(frame.data() + wire::kLengthWordSize, {0, 0, kind, subKind, value, 0});
    std::copy(body.begin(), body.end(), frame.begin() + wire::kLengthWordSize + wire::kHeaderSize);
    return frame;
}

// DisplayLines puts its pixels at offset 12, inside what would be the time stamp.
Bytes DisplayLines(uint8_t line, std::size_t pixels) {
    Bytes frame(wire::kLengthWordSize + wire::kDisplayPixelsOffset + 2 * pixels);
    wire::PutU16(frame.data(), static_cast<uint16_t>(frame.size()));
    wire::PutHeader(frame.data() + wire::kLengthWordSize,
                    {0, 0, wire::kKindDisplay, wire::kSubDisplayLines, line, 0});
    for (std::size_t i = 0; i < 2 * pixels; ++i) {
        frame[wire::kLengthWordSize + wire::kDisplayPixelsOffset + i] = static_cast<uint8_t>(i);
    }
    return frame;
}

template <std::size_t N>
Bytes Of(const std::array<uint8_t, N>& frame) {
    return Bytes(frame.begin(), frame.end());
}

class Conversation {
  public:
    explicit Conversation(capture::CaptureWriter& writer) : m_writer(writer) {}
    void Sent(const Bytes& bytes) { Put(Direction::Sent, bytes); }
    void Received(const Bytes& bytes) { Put(Direction::Received, bytes); }
    void Connected() { m_writer.OnConnected(Tick()); }
    void Closed() { m_writer.OnClosed(Tick()); }

  private:
    void Put(Direction direction, const Bytes& bytes) {
        m_writer.OnBytes(direction, bytes.data(), bytes.size(), Tick());
    }
    uint64_t Tick() { return m_timeUs += 1000; }

    capture::CaptureWriter& m_writer;
    uint64_t m_timeUs = kStartUs;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "--kill") != 0)) {
        std::fprintf(stderr, "usage: %s OUT.pcapng [--kill]\n", argv[0]);
        return 2;
    }
    auto file = platform::CaptureFile::Create(argv[1]);
    if (!file) {
        std::fprintf(stderr, "%s: cannot create %s\n", argv[0], argv[1]);
        return 1;
    }
    capture::CaptureFileSink sink(*file);
    const uint32_t handset = platform::IPv4Address(127, 0, 0, 1);
    const uint32_t gateway = platform::IPv4Address(127, 0, 0, 2);
    capture::CaptureWriter writer(sink, handset, 50000, gateway, 2502);
    Conversation c(writer);

    // Packets 1 to 3: the handshake.
    c.Connected();
    c.Sent(Of(wire::ConnectRequest()));                                            // 4
    c.Received(FromGateway(wire::kKindConnect, 0, 0));                             // 5
    c.Sent(Of(wire::BuildKeyMessage(2, 0x0020, 1000)));                            // 6
    c.Sent(Of(wire::BuildKeyMessage(4, 0x0000, 2000)));                            // 7
    c.Received(FromGateway(wire::kKindAudio, wire::kSubAudioMode, 2));             // 8
    c.Received(FromGateway(wire::kKindAudio, wire::kSubVolume, 0x80E3));           // 9
    c.Received(FromGateway(wire::kKindAudio, wire::kSubAudioData, 0, Bytes(32)));  // 10
    Bytes upload = Of(wire::BuildAudioUploadHead(6, 2, 3000, 320));
    upload.resize(upload.size() + 320, 0x11);
    c.Sent(upload);                                    // 11
    c.Received(FromGateway(wire::kKindStatus, 0, 0));  // 12
    wire::StatusRecord record;
    record.SetFlagWord(0x003F);  // after mode 2
    record.SetPlaybackLevel(-5, 4000);
    record.Stamp(8);
    c.Sent(Of(wire::BuildStatusReport(record)));      // 13
    c.Received(FromGateway(wire::kKindProbe, 0, 0));  // 14
    c.Sent(Of(wire::BuildProbeReply()));              // 15
    const Bytes split = DisplayLines(5, 4);
    c.Received(Bytes(split.begin(), split.begin() + 7));  // 16
    c.Received(Bytes(split.begin() + 7, split.end()));    // 17
    Bytes two = FromGateway(wire::kKindKey, 0, 0);
    const Bytes line6 = DisplayLines(6, 128);
    two.insert(two.end(), line6.begin(), line6.end());
    c.Received(two);                                  // 18
    c.Received(FromGateway(wire::kKindClose, 0, 0));  // 19
    c.Closed();                                       // 20 to 22

    writer.SetEndpoints({handset, 50001}, {gateway, 2502});
    c.Connected();                       // 23 to 25
    c.Sent(Of(wire::ConnectRequest()));  // 26
    Bytes refused = FromGateway(wire::kKindDisplay, wire::kSubDisplayLines, 0, Bytes(4));
    wire::PutU16(refused.data(), 563);
    c.Received(refused);          // 27
    c.Received(Bytes(10, 0xEE));  // 28
    c.Closed();                   // 29 to 31

    if (writer.Failed()) {
        std::fprintf(stderr, "%s: writing %s failed\n", argv[0], argv[1]);
        return 1;
    }
    if (argc == 3) {
        // Killed once the sink's thread has handed every block to the system: what the file
        // then holds must open without the process's end (no close, no buffer of its own).
        sink.Flush();
        std::raise(SIGKILL);
    }
    return 0;
}
