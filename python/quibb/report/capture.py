"""Reads a capture of the link back into events: for each TCP connection on the gateway port,
when it was first seen, each whole frame in either direction with its time stamp, a length word
that the handset refuses, bytes that are no frame, and each direction's close.

The same reading as link/CaptureReader.cpp, which quibb-gateway --replay uses: pcapng (what
quibb-mini --capture writes) and classic pcap in either byte order, packets of raw IPv4,
Ethernet (one VLAN tag), Linux cooked (v1 and v2) or BSD loopback. Segments that arrive twice,
overlap or come out of order are put back in order. A file that ends inside a block yields every
whole block before it and says where it stopped. Checksums are not checked.
"""

import struct

import quibb_wire as wire

GATEWAY_PORT = 2502

# Event kinds.
CONNECTED = "connected"   # the connection was seen for the first time (normally its SYN)
FRAME = "frame"           # one whole frame, length word included
REFUSED = "refused"       # from the gateway: a length word the handset refuses, and what followed
UNFRAMED = "unframed"     # bytes that are no frame: after a refusal, or cut short by the end
CLOSED = "closed"         # that direction's sender closed it (FIN or RST)

_SECTION_HEADER = 0x0A0D0D0A
_BYTE_ORDER_MAGIC = 0x1A2B3C4D
_INTERFACE = 1
_OBSOLETE_PACKET = 2
_SIMPLE_PACKET = 3
_ENHANCED_PACKET = 6
_OPTION_TIME_RESOLUTION = 9
_OPTION_TIME_OFFSET = 14
_PCAP_MICRO = 0xA1B2C3D4
_PCAP_NANO = 0xA1B23C4D

_LINK_NULL = 0
_LINK_ETHERNET = 1
_LINK_RAW = 101
_LINK_COOKED = 113
_LINK_IPV4 = 228
_LINK_COOKED2 = 276

# The length words that wire.accept_length_word takes, as a range for the inner loop.
_FIRST_ACCEPTED = wire.MIN_MESSAGE + wire.LENGTH_WORD_SIZE
_LAST_ACCEPTED = wire.MAX_MESSAGE + wire.LENGTH_WORD_SIZE

_FIN = 0x01
_SYN = 0x02
_RST = 0x04
_ACK = 0x10


class NotACapture(ValueError):
    """The bytes are neither pcapng nor pcap."""


class Event:
    __slots__ = ("kind", "from_handset", "connection", "time_us", "data")

    def __init__(self, kind, from_handset, connection, time_us, data=b""):
        self.kind = kind
        self.from_handset = from_handset
        self.connection = connection
        self.time_us = time_us
        self.data = data

    def __repr__(self):
        return "Event(%s, %s, c%d, %d, %d bytes)" % (
            self.kind, "hs>gw" if self.from_handset else "gw>hs", self.connection, self.time_us,
            len(self.data))


class Contents:
    def __init__(self):
        self.events = []
        # The file ended inside a block or record: where the last whole one ended, and the size.
        self.truncated = False
        self.read_bytes = 0
        self.file_bytes = 0
        # Packets outside the link's connections, or of a link type or protocol not read here.
        self.skipped_packets = 0
        # Stretches of a stream that the capture lacks; what follows one is not read.
        self.gaps = 0
        self.packets = 0
        self.application = ""


class _Flow:
    __slots__ = ("synced", "next", "closed", "refused", "last_us", "pending", "ahead")

    def __init__(self):
        self.synced = False
        self.next = 0
        self.closed = False
        self.refused = False
        self.last_us = 0
        self.pending = b""
        self.ahead = []  # (seq, payload, fin, time_us)


class _Connection:
    __slots__ = ("index", "flows")

    def __init__(self, index):
        self.index = index
        # [from the handset, from the gateway]
        self.flows = [_Flow(), _Flow()]


def _ipv4_of(link_type, data):
    """The offset of the IPv4 packet inside a link-layer frame, or None."""
    size = len(data)
    if link_type in (_LINK_IPV4, _LINK_RAW):
        at = 0
    elif link_type == _LINK_ETHERNET:
        if size < 14:
            return None
        ether_type = data[12] << 8 | data[13]
        at = 14
        if ether_type == 0x8100:
            if size < 18:
                return None
            ether_type = data[16] << 8 | data[17]
            at = 18
        if ether_type != 0x0800:
            return None
    elif link_type == _LINK_COOKED:
        if size < 16 or (data[14] << 8 | data[15]) != 0x0800:
            return None
        at = 16
    elif link_type == _LINK_COOKED2:
        if size < 20 or (data[0] << 8 | data[1]) != 0x0800:
            return None
        at = 20
    elif link_type == _LINK_NULL:
        if size < 4:
            return None
        family = bytes(data[0:4])
        if family not in (b"\x02\0\0\0", b"\0\0\0\x02"):
            return None
        at = 4
    else:
        return None
    if size - at < 20 or data[at] >> 4 != 4:
        return None
    return at


class _Conversations:
    def __init__(self, contents, gateway_port):
        self.contents = contents
        self.port = gateway_port
        self.connections = []
        self.sides = {}  # (source, sport, target, tport) -> (connection, from_handset)
        self.emit = contents.events.append

    def packet(self, time_us, link_type, data):
        at = _ipv4_of(link_type, data)
        if at is None or not self._ipv4(time_us, data, at):
            self.contents.skipped_packets += 1

    def _ipv4(self, time_us, data, ip):
        available = len(data) - ip
        header_size = (data[ip] & 0x0F) * 4
        total = data[ip + 2] << 8 | data[ip + 3]
        fragment = ((data[ip + 6] << 8 | data[ip + 7]) & 0x3FFF) != 0
        if header_size < 20 or total < header_size + 20 or total > available or fragment or \
                data[ip + 9] != 6:
            return False
        tcp = ip + header_size
        tcp_header = (data[tcp + 12] >> 4) * 4
        end = ip + total
        if tcp_header < 20 or tcp_header > total - header_size:
            return False
        source = bytes(data[ip + 12:ip + 16])
        target = bytes(data[ip + 16:ip + 20])
        sport, tport, seq = struct.unpack_from(">HHI", data, tcp)
        if sport != self.port and tport != self.port:
            return False
        flags = data[tcp + 13]
        key = (source, sport, target, tport)
        opening = (flags & _SYN) and not (flags & _ACK)
        side = self.sides.get(key)
        if opening and tport == self.port:
            repeated = False
            if side is not None and side[1]:
                flow = self.connections[side[0]].flows[0]
                repeated = flow.synced and flow.next == (seq + 1) & 0xFFFFFFFF
            if not repeated:
                side = self._open(key, True, time_us)
        elif side is None:
            side = self._open(key, sport != self.port, time_us)
        connection = self.connections[side[0]]
        from_handset = side[1]
        flow = connection.flows[0 if from_handset else 1]
        if time_us > flow.last_us:
            flow.last_us = time_us
        if flags & _RST:
            self._close(connection, from_handset, time_us)
            return True
        if flags & _SYN:
            flow.synced = True
            flow.next = (seq + 1) & 0xFFFFFFFF
            return True
        if not flow.synced:
            flow.synced = True
            flow.next = seq
        payload = data[tcp + tcp_header:end]
        self._deliver(connection, from_handset, flow, seq, payload, bool(flags & _FIN), time_us)
        return True

    def _open(self, key, from_handset, time_us):
        source, sport, target, tport = key
        index = len(self.connections)
        connection = _Connection(index)
        self.connections.append(connection)
        self.sides[(target, tport, source, sport)] = (index, not from_handset)
        self.sides[key] = (index, from_handset)
        self.emit(Event(CONNECTED, True, index, time_us))
        return self.sides[key]

    def _deliver(self, connection, from_handset, flow, seq, payload, fin, time_us):
        arrival = time_us
        while True:
            if time_us < arrival:
                time_us = arrival
            offset = (seq - flow.next) & 0xFFFFFFFF
            if offset >= 0x80000000:
                offset -= 0x100000000
            if offset > 0:
                flow.ahead.append((seq, payload, fin, time_us))
                return
            stale = -offset
            if stale < len(payload):
                part = payload[stale:] if stale else payload
                self._consume(connection, from_handset, flow, part, time_us)
                flow.next = (flow.next + len(part)) & 0xFFFFFFFF
            if fin and (seq + len(payload)) & 0xFFFFFFFF == flow.next:
                flow.next = (flow.next + 1) & 0xFFFFFFFF
                self._close(connection, from_handset, time_us)
            if not flow.ahead:
                return
            for i, waiting in enumerate(flow.ahead):
                delta = (waiting[0] - flow.next) & 0xFFFFFFFF
                if delta == 0 or delta >= 0x80000000:
                    break
            else:
                return
            seq, payload, fin, time_us = flow.ahead.pop(i)

    def _consume(self, connection, from_handset, flow, data, time_us):
        if flow.closed:
            return
        if flow.refused:
            self.emit(Event(UNFRAMED, from_handset, connection.index, time_us, bytes(data)))
            return
        if flow.pending:
            buffer = flow.pending + bytes(data)
        else:
            buffer = data
        at = 0
        size = len(buffer)
        index = connection.index
        emit = self.emit
        while size - at >= 2:
            word = buffer[at] | buffer[at + 1] << 8
            # The gateway's frames pass the handset's test; the handset's own only need to count
            # their length word.
            if from_handset:
                accepted = word >= wire.LENGTH_WORD_SIZE
            else:
                accepted = _FIRST_ACCEPTED <= word <= _LAST_ACCEPTED
            if not accepted:
                emit(Event(REFUSED, from_handset, index, time_us, bytes(buffer[at:])))
                flow.refused = True
                flow.pending = b""
                return
            if size - at < word:
                break
            emit(Event(FRAME, from_handset, index, time_us, bytes(buffer[at:at + word])))
            at += word
        flow.pending = bytes(buffer[at:]) if at < size else b""

    def _flush(self, connection, from_handset):
        flow = connection.flows[0 if from_handset else 1]
        if flow.pending:
            self.emit(Event(UNFRAMED, from_handset, connection.index, flow.last_us, flow.pending))
            flow.pending = b""

    def _close(self, connection, from_handset, time_us):
        flow = connection.flows[0 if from_handset else 1]
        if flow.closed:
            return
        self._flush(connection, from_handset)
        flow.closed = True
        self.emit(Event(CLOSED, from_handset, connection.index, time_us))

    def finish(self):
        for connection in self.connections:
            for from_handset in (True, False):
                if connection.flows[0 if from_handset else 1].ahead:
                    self.contents.gaps += 1
                self._flush(connection, from_handset)


class _Interface:
    __slots__ = ("link_type", "exponent", "binary", "offset_s")

    def __init__(self, link_type):
        self.link_type = link_type
        self.exponent = 6
        self.binary = False
        self.offset_s = 0

    def microseconds(self, units):
        if self.binary:
            shift = min(self.exponent, 63)
            us = (units >> shift) * 1000000 + (((units & ((1 << shift) - 1)) * 1000000) >> shift)
        elif self.exponent > 25:
            us = 0
        elif self.exponent >= 6:
            us = units // 10 ** (self.exponent - 6)
        else:
            us = (units * 10 ** (6 - self.exponent)) & 0xFFFFFFFFFFFFFFFF
        return us + self.offset_s * 1000000


def _read_pcapng(data, conversations, contents):
    size = len(data)
    order = "<"
    interfaces = []
    last_us = 0
    at = 0
    unpack = struct.unpack_from
    while at < size:
        if size - at < 12:
            contents.truncated = True
            break
        if unpack("<I", data, at)[0] == _SECTION_HEADER:
            if unpack("<I", data, at + 8)[0] == _BYTE_ORDER_MAGIC:
                order = "<"
            elif unpack(">I", data, at + 8)[0] == _BYTE_ORDER_MAGIC:
                order = ">"
            elif at == 0:
                raise NotACapture("no byte-order magic in the section header")
            else:
                contents.truncated = True
                break
            interfaces = []
        block_type, length = unpack(order + "II", data, at)
        if length < 12 or length % 4 or length > size - at or \
                unpack(order + "I", data, at + length - 4)[0] != length:
            contents.truncated = True
            break
        body = at + 8
        body_size = length - 12
        if block_type in (_ENHANCED_PACKET, _OBSOLETE_PACKET) and body_size >= 20:
            if block_type == _ENHANCED_PACKET:
                interface_id, high, low, captured = unpack(order + "IIII", data, body)
            else:
                interface_id = unpack(order + "H", data, body)[0]
                high, low, captured = unpack(order + "III", data, body + 4)
            if interface_id < len(interfaces) and captured <= body_size - 20:
                interface = interfaces[interface_id]
                last_us = interface.microseconds(high << 32 | low)
                contents.packets += 1
                conversations.packet(last_us, interface.link_type,
                                     data[body + 20:body + 20 + captured])
            else:
                contents.skipped_packets += 1
        elif block_type == _INTERFACE and body_size >= 8:
            interface = _Interface(unpack(order + "H", data, body)[0])
            _interface_options(order, data, body + 8, body + body_size, interface)
            interfaces.append(interface)
        elif block_type == _SIMPLE_PACKET and body_size >= 4 and interfaces:
            captured = min(unpack(order + "I", data, body)[0], body_size - 4)
            contents.packets += 1
            # No time stamp of its own: it takes the one before it.
            conversations.packet(last_us, interfaces[0].link_type,
                                 data[body + 4:body + 4 + captured])
        elif block_type == _SECTION_HEADER and at == 0:
            contents.application = _section_application(order, data, body + 16, body + body_size)
        at += length
    contents.read_bytes = at


def _options(order, data, at, end):
    while end - at >= 4:
        code, length = struct.unpack_from(order + "HH", data, at)
        padded = (length + 3) & ~3
        if code == 0 or end - at - 4 < padded:
            return
        yield code, data[at + 4:at + 4 + length]
        at += 4 + padded


def _interface_options(order, data, at, end, interface):
    for code, value in _options(order, data, at, end):
        if code == _OPTION_TIME_RESOLUTION and len(value) == 1:
            interface.binary = bool(value[0] & 0x80)
            interface.exponent = value[0] & 0x7F
        elif code == _OPTION_TIME_OFFSET and len(value) == 8:
            interface.offset_s = struct.unpack(order + "q", value)[0]


def _section_application(order, data, at, end):
    for code, value in _options(order, data, at, end):
        if code == 4:
            return bytes(value).decode("utf-8", "replace")
    return ""


def _read_pcap(data, conversations, contents):
    size = len(data)
    magic = struct.unpack_from("<I", data)[0]
    order = "<" if magic in (_PCAP_MICRO, _PCAP_NANO) else ">"
    nano = struct.unpack_from(order + "I", data)[0] == _PCAP_NANO
    if size < 24:
        contents.truncated = True
        return
    link_type = struct.unpack_from(order + "I", data, 20)[0] & 0xFFFF
    at = 24
    while at < size:
        if size - at < 16:
            contents.truncated = True
            break
        seconds, fraction, captured = struct.unpack_from(order + "III", data, at)
        if captured > size - at - 16:
            contents.truncated = True
            break
        time_us = seconds * 1000000 + (fraction // 1000 if nano else fraction)
        contents.packets += 1
        conversations.packet(time_us, link_type, data[at + 16:at + 16 + captured])
        at += 16 + captured
    contents.read_bytes = at


def read_capture(data, gateway_port=GATEWAY_PORT):
    """The Contents of a whole capture held in memory (bytes); NotACapture for other bytes."""
    contents = Contents()
    contents.file_bytes = len(data)
    if len(data) < 4:
        raise NotACapture("too short for a capture")
    view = memoryview(data)
    conversations = _Conversations(contents, gateway_port)
    little, big = struct.unpack_from("<I", data)[0], struct.unpack_from(">I", data)[0]
    if little == _SECTION_HEADER:
        _read_pcapng(view, conversations, contents)
    elif _PCAP_MICRO in (little, big) or _PCAP_NANO in (little, big):
        _read_pcap(view, conversations, contents)
    else:
        raise NotACapture("neither pcapng nor pcap")
    conversations.finish()
    return contents


def read_capture_file(path, gateway_port=GATEWAY_PORT):
    with open(path, "rb") as f:
        return read_capture(f.read(), gateway_port)


# Writing, as link/Capture.cpp does: a section header and an IPv4 interface, then each chunk of
# bytes as one TCP segment between the two endpoints, with checksums, sequence and
# acknowledgement numbers per direction, a handshake at connected() and FINs at closed(). For
# tests and benchmarks that need a capture without running the programs.

_MAX_SEGMENT = 0xFFFF - 40
_SYN_OPTIONS = bytes((2, 4, 0xFF, 0xD7, 1, 3, 3, 14))


def _checksum(data, total=0):
    if len(data) % 2:
        data = bytes(data) + b"\0"
    total += sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total


def _block(block_type, body):
    body = bytes(body) + b"\0" * (-len(body) % 4)
    total = len(body) + 12
    return struct.pack("<II", block_type, total) + body + struct.pack("<I", total)


class Writer:
    """Hands each pcapng block whole to sink (a callable taking bytes). Endpoints are
    ("a.b.c.d", port); the handset is local, the gateway the peer."""

    def __init__(self, sink, local=("127.0.0.1", 40000), peer=("127.0.0.1", GATEWAY_PORT),
                 application="quibb-report"):
        self.sink = sink
        self.set_endpoints(local, peer)
        self.seq = [0, 0]
        self.ip_id = [0, 0]
        self._start_flows(0)
        app = application.encode()
        options = struct.pack("<HH", 4, len(app)) + app + b"\0" * (-len(app) % 4) + \
            struct.pack("<HH", 0, 0)
        sink(_block(_SECTION_HEADER, struct.pack("<IHHq", _BYTE_ORDER_MAGIC, 1, 0, -1) +
                    options))
        sink(_block(_INTERFACE, struct.pack("<HHI", _LINK_IPV4, 0, 0)))

    def set_endpoints(self, local, peer):
        self.local = (bytes(int(p) for p in local[0].split(".")), local[1])
        self.peer = (bytes(int(p) for p in peer[0].split(".")), peer[1])

    def _start_flows(self, time_us):
        seed = (time_us ^ (time_us >> 32)) & 0xFFFFFFFF
        self.seq = [(seed * 2654435761) & 0xFFFFFFFF, ((~seed & 0xFFFFFFFF) * 2246822519)
                    & 0xFFFFFFFF]

    def connected(self, time_us):
        self._start_flows(time_us)
        self._segment(True, _SYN, b"", time_us)
        self._segment(False, _SYN | _ACK, b"", time_us)
        self._segment(True, _ACK, b"", time_us)

    def bytes(self, from_handset, data, time_us):
        for at in range(0, len(data), _MAX_SEGMENT):
            self._segment(from_handset, 0x08 | _ACK, data[at:at + _MAX_SEGMENT], time_us)

    def closed(self, time_us, by_handset=True):
        self._segment(by_handset, _FIN | _ACK, b"", time_us)
        self._segment(not by_handset, _FIN | _ACK, b"", time_us)
        self._segment(by_handset, _ACK, b"", time_us)

    def _segment(self, from_handset, flags, payload, time_us):
        side = 0 if from_handset else 1
        source, target = (self.local, self.peer) if from_handset else (self.peer, self.local)
        options = _SYN_OPTIONS if flags & _SYN else b""
        tcp_size = 20 + len(options)
        packet_size = 20 + tcp_size + len(payload)
        ip = bytearray(struct.pack("!BBHHHBBH4s4s", 0x45, 0, packet_size, self.ip_id[side],
                                   0x4000, 64, 6, 0, source[0], target[0]))
        self.ip_id[side] = (self.ip_id[side] + 1) & 0xFFFF
        struct.pack_into("!H", ip, 10, ~_checksum(ip) & 0xFFFF)
        ack = self.seq[1 - side] if flags & _ACK else 0
        tcp = bytearray(struct.pack("!HHIIBBHHH", source[1], target[1], self.seq[side], ack,
                                    (tcp_size // 4) << 4, flags, 0xFFFF, 0, 0)) + options
        pseudo = source[0] + target[0] + struct.pack("!BBH", 0, 6, tcp_size + len(payload))
        struct.pack_into("!H", tcp, 16,
                         ~_checksum(bytes(tcp) + bytes(payload), _checksum(pseudo)) & 0xFFFF)
        self.seq[side] = (self.seq[side] + len(payload) + (1 if flags & (_SYN | _FIN) else 0)) \
            & 0xFFFFFFFF
        self.sink(_block(_ENHANCED_PACKET, struct.pack("<IIIII", 0, time_us >> 32,
                                                       time_us & 0xFFFFFFFF, packet_size,
                                                       packet_size) + ip + tcp + payload))
