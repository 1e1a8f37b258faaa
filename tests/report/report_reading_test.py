#!/usr/bin/env python3
"""The session report's reading of captures and its trace text, without a browser.

- quibb_wire.describe_frame gives the line of every case in tests/link/FrameTextTest.cpp (the
  C++ table, read from that file), and each line splits into the page's template and numbers
  and back without change;
- the capture that tests/wire/capture_sample.cpp writes with the C++ writer reads as the frames
  it holds (a frame split over two segments, two frames in one segment, a refused length word
  and the bytes after it), and capture.Writer, given the same segments, writes the same bytes;
- the same packets as classic pcap (both byte orders, Ethernet, Linux cooked, raw IPv4), out
  of order, twice over, or overlapping read as the same frames;
- a capture cut at any byte reads as the frames before the cut, and says it was cut;
- quibb-report refuses bad arguments with exit status 2 and a missing video with 1.

    report_reading_test.py QUIBB_CAPTURE_SAMPLE
"""

import ast
import os
import re
import struct
import subprocess
import sys
import tempfile

import report_support as rs

from quibb.report import capture as captures, session as sessions

harness = rs.harness
wire = rs.wire
check = harness.Check()

if len(sys.argv) != 2:
    print(__doc__)
    sys.exit(2)
sample_binary = sys.argv[1]
work = tempfile.mkdtemp(prefix="quibb-report-reading-")


# ---- The trace text against the C++ table ------------------------------------------------

def cpp_cases():
    """(to_handset, message, text) of each case of FrameTextTest.cpp's kCases."""
    with open(os.path.join(rs.SOURCE_DIR, "tests", "link", "FrameTextTest.cpp")) as f:
        source = f.read()
    table = source[source.index("const TextCase kCases[] = {"):]
    table = table[:table.index("};")]
    cases = []
    for direction, args, text in re.findall(
            r'\{(kTo|kFrom), Message\(([^)]*)\),\s*"([^"]*)"\}', table):
        parts = [p.strip() for p in args.split(",")]
        size = eval(parts[0], {"__builtins__": {}})  # sums of integers such as 12 + 512
        kind, sub, value = (ast.literal_eval(p) if p.startswith("'") else int(p, 0)
                            for p in parts[1:4])
        sequence = int(parts[4], 0) if len(parts) > 4 else 0
        kind = ord(kind) if isinstance(kind, str) else kind
        sub = ord(sub) if isinstance(sub, str) else sub
        message = bytearray(size)
        if size >= 2:
            struct.pack_into("<H", message, 0, wire.MAGIC)
        if size >= 4:
            struct.pack_into("<H", message, 2, sequence)
        if size > 9:
            message[8], message[9] = kind, sub
        if size >= 12:
            struct.pack_into("<H", message, 10, value)
        cases.append((direction == "kTo", bytes(message), text))
    return cases


cases = cpp_cases()
check.true(len(cases) >= 20, "cases read from FrameTextTest.cpp: %d" % len(cases))
for to_handset, message, text in cases:
    check.equal(wire.describe_frame(to_handset, message), text, "describe_frame")
    literals, hexes, numbers = sessions.split_text(text)
    rebuilt = literals[0] + "".join(
        ("0x%04X" % n if h else str(n)) + literals[i + 1]
        for i, (h, n) in enumerate(zip(hexes, numbers)))
    check.equal(rebuilt, text, "split_text and back")


# ---- The page's encoding of pixel runs ------------------------------------------------------

from quibb.report import pack as packing  # noqa: E402


def decode_run(code, pixels):
    out, at = b"", 0
    while at < len(code):
        c = code[at]
        if c < 0x80:
            out += code[at + 1:at + 1 + 2 * (c + 1)]
            at += 1 + 2 * (c + 1)
        else:
            out += code[at + 1:at + 3] * (c - 0x80 + 2)
            at += 3
    return out[:2 * pixels] if len(out) == 2 * pixels else None


runs = [b"", b"\x12\x34", b"\xff\xff" * 2, b"\xff\xff" * 3, b"\x00\x01" * 129,
        b"\x00\x01" * 130, b"\x00\x01" * 131, b"\x00\x01" * 274,
        b"".join(i.to_bytes(2, "big") for i in range(274)),
        (b"\xaa\xaa" * 5 + b"\x01\x02\x03\x04") * 20, b"\x01\x02\x01\x02\x03\x04" * 40]
for run in runs:
    code = packing._encode_run(run)
    check.equal(decode_run(code, len(run) // 2), run, "run of %d bytes encodes and decodes"
                % len(run))
check.true(len(packing._encode_run(b"\x12\x34" * 274)) == 9, "a flat run takes 9 bytes")


# ---- The C++ writer's sample capture ------------------------------------------------------

sample = os.path.join(work, "sample.pcapng")
subprocess.run([sample_binary, sample], check=True, timeout=30)
with open(sample, "rb") as f:
    sample_bytes = f.read()

SAMPLE_LINES = [
    "hs>gw c/0 ConnectRequest seq=0 value=1 len=44",
    "gw>hs c/0 ConnectNotice seq=0 value=0 len=18",
    "hs>gw k/0 KeyMessage seq=2 value=0x0020 len=18",
    "hs>gw k/0 KeyMessage seq=4 value=0x0000 len=18",
    "gw>hs a/c AudioModeCommand seq=0 value=2 len=18",
    "gw>hs a/v VolumeCommand seq=0 value=0x80E3 len=18",
    "gw>hs a/s AudioDownload seq=0 value=0 len=50 bytes=32",
    "hs>gw a/s AudioUpload seq=6 value=2 len=338 bytes=320",
    "gw>hs e/0 StatusRequest seq=0 value=0 len=18",
    "hs>gw e/0 StatusReport seq=8 value=4 len=42",
    "gw>hs u/0 ProbeRequest seq=0 value=0 len=18",
    "hs>gw u/19 ProbeReply seq=0 value=4 len=18",
    "gw>hs d/f DisplayLines seq=0 value=5 len=22 line=5 pixels=4",
    "gw>hs k/0 unknown seq=0 value=0 len=18",
    "gw>hs d/f DisplayLines seq=0 value=6 len=270 line=6 pixels=128",
    "gw>hs r/0 CloseRequest seq=0 value=0 len=18",
    "hs>gw c/0 ConnectRequest seq=0 value=1 len=44",
    "gw>hs refused length word 563, 22 bytes",
    "gw>hs 10 bytes that are no frame",
]


def lines_of(data):
    return [f.text for f in sessions.build(captures.read_capture(data)).frames]


session = sessions.build(captures.read_capture(sample_bytes))
check.equal([f.text for f in session.frames], SAMPLE_LINES, "the sample's frames")
check.equal([c.reason for c in session.connections],
            ["the gateway's CloseRequest", "the handset refused length word 563"],
            "the sample's connections ended")
check.equal(session.contents.truncated, False, "the sample is whole")
check.equal(len(session.connections), 2, "two connections")
# Line 6 is a band write (pixel bytes 0..255), line 5 too (4 pixels).
check.equal([(kind, line, len(pixels)) for _, kind, line, pixels in session.updates],
            [(sessions.IDLE, 0, 0), (sessions.BAND, 5, 8), (sessions.BAND, 6, 256),
             (sessions.IDLE, 0, 0), (sessions.IDLE, 0, 0)], "display updates")


def packets(data):
    """(time_us, packet bytes) of each Enhanced Packet Block of a little-endian pcapng."""
    out, at = [], 0
    while at < len(data):
        block_type, length = struct.unpack_from("<II", data, at)
        if block_type == 6:
            _, high, low, captured, _ = struct.unpack_from("<IIIII", data, at + 8)
            out.append((high << 32 | low, data[at + 28:at + 28 + captured]))
        at += length
    return out


sample_packets = packets(sample_bytes)

# The Python writer, driven by the same segments, writes the same bytes.
written = []
writer = captures.Writer(written.append, ("127.0.0.1", 50000), ("127.0.0.2", 2502),
                         application=session.contents.application)
closing = False
for time_us, packet in sample_packets:
    tcp = packet[20:]
    sport, dport = struct.unpack_from("!HH", tcp)
    flags = tcp[13]
    payload = tcp[(tcp[12] >> 4) * 4:]
    from_handset = dport == 2502
    if flags & 0x02 and not flags & 0x10:
        writer.set_endpoints(("127.0.0.1", sport), ("127.0.0.2", dport))
        writer.connected(time_us)  # the SYN, SYN+ACK and ACK
    elif payload:
        writer.bytes(from_handset, payload, time_us)
    elif flags & 0x01:
        # The first FIN writes both FINs and the last ACK; the second is one of those.
        if not closing:
            writer.closed(time_us, by_handset=from_handset)
        closing = not closing
check.true(b"".join(written) == sample_bytes, "capture.Writer writes what CaptureWriter wrote "
           "(%d and %d bytes)" % (len(b"".join(written)), len(sample_bytes)))


# ---- Other file and link-layer formats, and segments out of order -------------------------

def pcap(records, big=False, link=228, frame=lambda p: p, nano=False):
    order = ">" if big else "<"
    out = struct.pack(order + "IHHiIII", 0xA1B23C4D if nano else 0xA1B2C3D4, 2, 4, 0, 0,
                      65535, link)
    for time_us, packet in records:
        data = frame(packet)
        fraction = time_us % 1000000 * (1000 if nano else 1)
        out += struct.pack(order + "IIII", time_us // 1000000, fraction, len(data),
                           len(data)) + data
    return out


def pcapng_of(records):
    blocks = []
    captures.Writer(blocks.append)  # the section header and interface blocks
    head = b"".join(blocks)
    return head + b"".join(captures._block(6, struct.pack("<IIIII", 0, t >> 32, t & 0xFFFFFFFF,
                                                          len(p), len(p)) + p)
                           for t, p in records)


ethernet = lambda p: b"\x02" * 6 + b"\x04" * 6 + b"\x08\x00" + p  # noqa: E731
vlan = lambda p: b"\x02" * 12 + b"\x81\x00\x00\x05\x08\x00" + p  # noqa: E731
cooked = lambda p: b"\x00\x00\x03\x04\x00\x06" + b"\x01" * 8 + b"\x08\x00" + p  # noqa: E731
loopback = lambda p: b"\x02\x00\x00\x00" + p  # noqa: E731
data_at = [i for i, (_, p) in enumerate(sample_packets) if len(p) > 40]
swapped = list(sample_packets)
a, b = data_at[2], data_at[3]
swapped[a], swapped[b] = swapped[b], swapped[a]
doubled = []
for record in sample_packets:
    doubled += [record, record] if len(record[1]) > 40 else [record]
# The split DisplayLines's second half again, but as one segment over both halves: it overlaps
# the first half, which has come already.
overlap = list(sample_packets)
first = next(i for i, (_, p) in enumerate(overlap) if len(p) == 40 + 7)
t2, p2 = overlap[first + 1]
merged = bytearray(overlap[first][1] + p2[40:])
struct.pack_into("!H", merged, 2, len(merged))
overlap[first + 1] = (t2, bytes(merged))

variants = [
    ("pcap, raw IPv4", pcap(sample_packets)),
    ("pcap, big-endian, nanoseconds, Ethernet", pcap(sample_packets, True, 1, ethernet, True)),
    ("pcap, Ethernet with a VLAN tag", pcap(sample_packets, False, 1, vlan)),
    ("pcap, Linux cooked", pcap(sample_packets, False, 113, cooked)),
    ("pcap, BSD loopback", pcap(sample_packets, False, 0, loopback)),
    ("pcapng, two segments swapped", pcapng_of(swapped)),
    ("pcapng, every data segment twice", pcapng_of(doubled)),
    ("pcapng, an overlapping segment", pcapng_of(overlap)),
]
for name, data in variants:
    check.equal(lines_of(data), SAMPLE_LINES, name)

# Cut at any byte: the frames before the cut, and the cut said unless it falls between blocks.
whole_lines = lines_of(sample_bytes)
boundaries, at = set(), 0
while at < len(sample_bytes):
    at += struct.unpack_from("<I", sample_bytes, at + 4)[0]
    boundaries.add(at)
for at in range(4, len(sample_bytes)):
    contents = captures.read_capture(sample_bytes[:at])
    lines = [f.text for f in sessions.build(contents).frames]
    if contents.truncated == (at in boundaries) or lines != whole_lines[:len(lines)]:
        # Bytes of a frame cut by the end of its stream show as such at the end.
        if contents.truncated == (at in boundaries) or not (
                lines[:-1] == whole_lines[:len(lines) - 1] and
                lines[-1].endswith("that are no frame")):
            check.true(False, "cut at %d: truncated=%r, %r" % (at, contents.truncated, lines))
            break
try:
    captures.read_capture(b"no capture")
    check.true(False, "bytes that are no capture are refused")
except captures.NotACapture:
    pass


# ---- The command line ----------------------------------------------------------------------

out = os.path.join(work, "out.html")
for args, status, text in (
        (["--video-offset", "nan", "--video", sample], 2, "not a finite number"),
        (["--embed-video"], 2, "--embed-video needs --video"),
        (["--port", "0"], 2, "--port must be 1 to 65535"),
        (["--video", os.path.join(work, "none.webm")], 1, "no such file")):
    got, err = rs.run_report(sample, out, *args)
    check.equal(got, status, "quibb-report %s: exit status" % " ".join(args))
    check.true(text in err, "quibb-report %s: %r says %r" % (" ".join(args), err, text))
got, err = rs.run_report(sample, out)
check.equal(got, 0, "quibb-report of the sample (%s)" % err.strip())
with open(out, encoding="utf-8") as f:
    page = f.read()
check.true(not re.search(r"""(src|href)=["']?(https?:)?//""", page),
           "the page loads nothing from elsewhere")
check.true(page.count("<script") == 6, "the page's scripts are all inline")

if not check.failures:
    print("%d C++ trace cases, the sample capture in %d forms and %d cuts read as expected"
          % (len(cases), len(variants) + 1, len(sample_bytes) - 4))
check.finish()
