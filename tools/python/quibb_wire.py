"""The link between the handset and its gateway, byte for byte, for the Python tests and tools:
the frame layout, the message kinds and sub-kinds, builders of the frames a gateway sends and
readers of those the handset sends. It follows link/WireFormat.h; the two must agree.

A frame is a little-endian u16 length word that counts itself, then one message. A message
begins with a 16-byte header: magic, sequence number, unsequenced marker, reserved word, kind
and sub-kind, a 16-bit value and a 32-bit time stamp. DisplayLines has a 12-byte header instead,
whose value is the line number (one byte, then 0) and whose pixels follow from offset 12. The
handset accepts a message of 10 to 560 bytes and ends the connection on any other length word;
a known kind whose fields reach past the message's end is ignored.

Standard library only. Kinds and sub-kinds are numbers; the builders also take them as letters.
"""

import collections
import struct

MAGIC = 0x5ADA
LENGTH_WORD_SIZE = 2
HEADER_SIZE = 16
DISPLAY_HEADER_SIZE = 12
STATUS_RECORD_SIZE = 40
CONNECT_REQUEST_SIZE = 42

# Limits of a message the handset receives (the length word less 2).
MIN_MESSAGE = 10
MAX_MESSAGE = 560
MAX_FRAME = LENGTH_WORD_SIZE + MAX_MESSAGE

KIND_AUDIO = ord("a")
KIND_CONNECT = ord("c")
KIND_DISPLAY = ord("d")
KIND_STATUS = ord("e")
KIND_KEY = ord("k")
KIND_CLOSE = ord("r")
KIND_PROBE = ord("u")

SUB_AUDIO_MODE = ord("c")
SUB_AUDIO_DATA = ord("s")
SUB_VOLUME = ord("v")
SUB_DISPLAY_LINES = ord("f")
SUB_PROBE_REPLY = 19
PROBE_REPLY_VALUE = 4

# Offsets inside a message.
KIND_OFFSET = 8
SUB_KIND_OFFSET = 9
VALUE_OFFSET = 10
DISPLAY_PIXELS_OFFSET = 12
AUDIO_PCM_OFFSET = 16
# The StatusReport's playback level figure (signed).
STATUS_LEVEL_OFFSET = 28

# The most pixel bytes of one DisplayLines, and PCM bytes of one AudioDownload, the handset takes.
MAX_DISPLAY_BYTES = MAX_MESSAGE - DISPLAY_PIXELS_OFFSET
MAX_AUDIO_PCM = MAX_MESSAGE - AUDIO_PCM_OFFSET

LENGTH_WORD = struct.Struct("<H")
HEADER = struct.Struct("<HHHHBBHI")
DISPLAY_HEADER = struct.Struct("<HHHHBBBB")

Header = collections.namedtuple("Header",
                                "magic sequence unsequenced reserved kind sub value stamp")


def _byte(code):
    return ord(code) if isinstance(code, str) else code


# Building.

def frame(message):
    """The length word, then the message."""
    return LENGTH_WORD.pack(len(message) + LENGTH_WORD_SIZE) + message


def header(kind, sub, value=0, sequence=0, unsequenced=0, stamp=0, magic=MAGIC):
    """The 16-byte header of a message."""
    return HEADER.pack(magic, sequence, unsequenced, 0, _byte(kind), _byte(sub), value, stamp)


def message(kind, sub, value=0, payload=b"", magic=MAGIC, stamp=0):
    """A message with the 16-byte header (sequence numbers 0), payload after it."""
    return header(kind, sub, value, stamp=stamp, magic=magic) + payload


def display_lines(line, pixels, magic=MAGIC):
    """DisplayLines: the line number is byte 10, the pixels (big-endian RGB565) start at 12."""
    return DISPLAY_HEADER.pack(magic, 0, 0, 0, KIND_DISPLAY, SUB_DISPLAY_LINES, line, 0) + pixels


def audio_mode(mode, magic=MAGIC):
    """AudioModeCommand: 0 closes the sound, 1 to 4 open one of the modes."""
    return message(KIND_AUDIO, SUB_AUDIO_MODE, mode, magic=magic)


def audio_download(pcm, magic=MAGIC):
    return message(KIND_AUDIO, SUB_AUDIO_DATA, 0, pcm, magic=magic)


def volume(word, magic=MAGIC):
    return message(KIND_AUDIO, SUB_VOLUME, word, magic=magic)


def status_request(sub=0):
    return message(KIND_STATUS, sub)


def probe_request(sub=0):
    return message(KIND_PROBE, sub)


def connect_notice(sub=0):
    return message(KIND_CONNECT, sub)


def close_request(sub=0):
    return message(KIND_CLOSE, sub)


# The handset's frames.

# The one ConnectRequest the handset sends on every connection, length word included.
CONNECT_REQUEST = frame(header(KIND_CONNECT, 0, 1, unsequenced=1, stamp=5) +
                        struct.pack("<IIIHHIHHH", 0, 1, 0, 0, 558, 0, 0, 1, 39))

# Length words of the handset's frames of a fixed size, by kind; an AudioUpload's is 18 and its
# PCM bytes.
HANDSET_FRAME_SIZES = {
    KIND_KEY: LENGTH_WORD_SIZE + HEADER_SIZE,
    KIND_STATUS: LENGTH_WORD_SIZE + STATUS_RECORD_SIZE,
    KIND_CONNECT: LENGTH_WORD_SIZE + CONNECT_REQUEST_SIZE,
    KIND_PROBE: LENGTH_WORD_SIZE + HEADER_SIZE,
}
AUDIO_UPLOAD_HEAD = LENGTH_WORD_SIZE + HEADER_SIZE


# Reading.

def parse_header(message):
    """The Header of a message of at least 16 bytes."""
    return Header._make(HEADER.unpack_from(message))


def kind_sub_value(message):
    """(kind as a one-letter string, sub-kind, value) of a message; "" and 0 for the fields a
    message is too short to hold."""
    kind = chr(message[KIND_OFFSET]) if len(message) > KIND_OFFSET else ""
    sub = message[SUB_KIND_OFFSET] if len(message) > SUB_KIND_OFFSET else 0
    value = LENGTH_WORD.unpack_from(message, VALUE_OFFSET)[0] \
        if len(message) >= VALUE_OFFSET + 2 else 0
    return kind, sub, value


def playback_level(status_report):
    """The playback level figure of a StatusReport's message (signed)."""
    return struct.unpack_from("<h", status_report, STATUS_LEVEL_OFFSET)[0]

