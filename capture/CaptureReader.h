#pragma once
// Reads a capture of the link back: the handset's and the gateway's bytes of each TCP connection
// on the gateway port, reassembled and cut into frames, with their time stamps.
//
// It reads the pcapng files that CaptureWriter makes and the usual captures of other tools:
// pcapng or classic pcap in either byte order, packets of raw IPv4, Ethernet (with one VLAN
// tag), Linux cooked (v1 and v2) or BSD loopback. Segments that arrive twice, overlap or come
// out of order are put back in order. A file that ends inside a block still yields every whole
// block before that point. Nothing here checks checksums: captures taken on the sending machine
// often carry none.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/Capture.h"
#include "link/LinkConstants.h"

namespace capture {

struct CaptureEvent {
    enum class Kind : uint8_t {
        // The connection was seen for the first time (normally its SYN); direction Sent.
        Connected,
        // One whole frame, length word included.
        Frame,
        // From the gateway, a length word that the handset refuses, and the bytes that followed
        // it in the same segment. The handset ends the connection there.
        Refused,
        // Bytes that are no frame: what follows a refused length word, or a frame cut short by
        // the end of its stream.
        Unframed,
        // The direction's sender closed it (FIN or RST).
        Closed,
    };

    Kind kind = Kind::Frame;
    Direction direction = Direction::Sent;
    // Counts the connections in the order of their first packet, from 0.
    uint32_t connection = 0;
    // Microseconds since 1970: for a frame, the time of the segment that completed it.
    uint64_t timeUs = 0;
    std::vector<uint8_t> bytes;
};

struct CaptureContents {
    std::vector<CaptureEvent> events;
    // The file ended inside a block or a packet record, or one of them cannot be read (a length
    // that cannot be right): the file is damaged from there on, and what came before is read.
    bool truncated = false;
    // Then, where that block or record begins, and what is wrong with it.
    std::size_t damageOffset = 0;
    std::string damage;
    // True when a block or record merely runs past the file's end, as in a capture cut short.
    bool cutShort = false;
    // Packets outside the link's connections, or of a link type or protocol not read here.
    uint32_t skippedPackets = 0;
    // Stretches of a stream that the capture lacks; the bytes after such a gap are not handed
    // out, since frames cannot be found again behind it.
    uint32_t gaps = 0;
};

enum class ReadResult { Read, NotACapture };

// Reads a whole capture held in memory. The handset is the end that sent the SYN, or, where the
// capture began after the handshake, the end whose port is not gatewayPort.
ReadResult ReadCapture(const uint8_t* data, std::size_t size, CaptureContents& contents,
                       uint16_t gatewayPort = kGatewayPort);

const char* ToString(CaptureEvent::Kind kind);

}  // namespace capture
