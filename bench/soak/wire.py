"""Frames between the handset and its gateway, built and read byte for byte.

A frame is a little-endian u16 length word that counts itself, then one message. The gateway's
messages carry a 16-byte header (DisplayLines a 12-byte one); the handset accepts a message of
10 to 560 bytes and ends the connection on any other length word.
"""

import struct

MAGIC = 0x5ADA
MIN_MESSAGE = 10
MAX_MESSAGE = 560
MAX_DISPLAY_PIXELS = MAX_MESSAGE - 12
MAX_AUDIO_PCM = MAX_MESSAGE - 16
MAX_UPLOAD_PCM = 512

# The handset's ConnectRequest never changes.
CONNECT_REQUEST = bytes.fromhex(
    "2c00da5a000001000000630001000500000000000000010000000000000000002e020000000000000100"
    "2700")

# Length words the handset must refuse, each with the reason it is refused.
BAD_LENGTHS = (0, 1, 11, 563, 600, 65535)


def frame(message):
    return struct.pack("<H", (len(message) + 2) & 0xFFFF) + message


def message(kind, sub, value=0, payload=b"", magic=MAGIC, stamp=0):
    """A message with the 16-byte header; kind and sub are letters or numbers."""
    kind = ord(kind) if isinstance(kind, str) else kind
    sub = ord(sub) if isinstance(sub, str) else sub
    return struct.pack("<HHHHBBHI", magic, 0, 0, 0, kind, sub, value & 0xFFFF,
                       stamp & 0xFFFFFFFF) + payload


def display_lines(line, pixels, magic=MAGIC):
    """DisplayLines: its pixels start at offset 12, the line number is byte 10."""
    return struct.pack("<HHHHBBBB", magic, 0, 0, 0, ord("d"), ord("f"), line & 0xFF, 0) + pixels


def audio_mode(mode, magic=MAGIC):
    return message("a", "c", mode, magic=magic)


def audio_download(pcm, magic=MAGIC):
    return message("a", "s", 0, pcm, magic=magic)


def volume(word, magic=MAGIC):
    return message("a", "v", word, magic=magic)


def status_request(sub=0):
    return message("e", sub)


def probe_request(sub=0):
    return message("u", sub)


def connect_notice(sub=0):
    return message("c", sub)


def close_request(sub=0):
    return message("r", sub)


class HandsetFrame:
    """One frame the handset sent, as read from the stream."""

    __slots__ = ("kind", "sub", "value", "body", "problem")

    def __init__(self, kind, sub, value, body, problem=None):
        self.kind = kind
        self.sub = sub
        self.value = value
        self.body = body
        self.problem = problem

    def level(self):
        """The playback level figure of a StatusReport (offset 28, signed)."""
        return struct.unpack_from("<h", self.body, 28)[0]


# Exact length words of the handset's frames, by kind; AudioUpload varies.
_FIXED_LENGTHS = {"k": 18, "e": 42, "c": 44, "u": 18}


def check_handset_frame(data):
    """Classifies one whole frame (length word included); a problem text when it is wrong."""
    message_bytes = data[2:]
    magic, _, unsequenced, reserved, kind, sub, value = struct.unpack_from("<HHHHBBH",
                                                                            message_bytes)
    letter = chr(kind)
    problem = None
    if magic != MAGIC or reserved != 0:
        problem = "bad header"
    elif letter in _FIXED_LENGTHS:
        if len(data) != _FIXED_LENGTHS[letter]:
            problem = "kind %s with length %d" % (letter, len(data))
        elif letter == "c" and data != CONNECT_REQUEST:
            problem = "ConnectRequest differs"
        elif letter == "u" and (sub != 19 or value != 4 or unsequenced != 1):
            problem = "ProbeReply differs"
    elif letter == "a" and sub == ord("s"):
        if len(data) - 18 > MAX_UPLOAD_PCM:
            problem = "AudioUpload of %d bytes" % (len(data) - 18)
    else:
        problem = "unknown kind 0x%02x" % kind
    return HandsetFrame(letter, sub, value, message_bytes, problem)


class HandsetStream:
    """Cuts the handset's byte stream into frames. A flood of key masks comes faster than
    objects can be made for it, so KeyMessages are only counted, except the masks of checks:
    a mask with the high byte `check_high`, the click mask and the release that follows it."""

    def __init__(self, check_high, click_mask):
        self.buffer = b""
        self.check_high = check_high
        self.click_mask = click_mask
        self.pressed = False
        self.counts = {}

    def feed(self, data):
        """The frames worth keeping, and a problem text that ends the stream."""
        buf = self.buffer + data if self.buffer else data
        end = len(buf)
        pos = 0
        kept = []
        keys = 0
        problem = None
        while end - pos >= 2:
            length = buf[pos] | buf[pos + 1] << 8
            if length < 18 or length > 18 + MAX_UPLOAD_PCM:
                problem = "length word %d" % length
                break
            if end - pos < length:
                break
            if length == 18 and buf[pos + 10] == 0x6B and buf[pos + 2] == 0xDA and \
                    buf[pos + 3] == 0x5A and buf[pos + 11] == 0:
                keys += 1
                value = buf[pos + 12] | buf[pos + 13] << 8
                if value == self.click_mask:
                    self.pressed = True
                elif value == 0 and self.pressed:
                    self.pressed = False
                elif value & 0xFF00 != self.check_high:
                    pos += length
                    continue
                kept.append(HandsetFrame("k", 0, value, None))
            else:
                f = check_handset_frame(buf[pos:pos + length])
                name = "AudioUpload" if f.kind == "a" else f.kind
                self.counts[name] = self.counts.get(name, 0) + 1
                if f.kind != "a" or f.problem:
                    kept.append(f)
            pos += length
        if keys:
            self.counts["k"] = self.counts.get("k", 0) + keys
        self.buffer = buf[pos:]
        return kept, problem

    def take_counts(self):
        counts, self.counts = self.counts, {}
        return counts
