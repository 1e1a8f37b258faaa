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



def accept_length_word(word):
    """The message size the handset takes for a received length word: (word - 2) mod 65536 when
    it lies within 10..560, else None (the frame, and with it the connection, is refused)."""
    size = (word - LENGTH_WORD_SIZE) & 0xFFFF
    return size if MIN_MESSAGE <= size <= MAX_MESSAGE else None


# One frame as one line of text, as link/FrameText.cpp writes it for the programs' traces.

TO_HANDSET = "gw>hs"
FROM_HANDSET = "hs>gw"


def message_name(to_handset, kind, sub):
    """The message's name for the direction it travels in; None where no table lists it."""
    if to_handset:
        if kind == KIND_AUDIO:
            return {SUB_AUDIO_MODE: "AudioModeCommand", SUB_AUDIO_DATA: "AudioDownload",
                    SUB_VOLUME: "VolumeCommand"}.get(sub)
        if kind == KIND_CONNECT:
            return "ConnectNotice" if sub == 0 else None
        if kind == KIND_DISPLAY:
            return "DisplayLines" if sub == SUB_DISPLAY_LINES else None
        return {KIND_STATUS: "StatusRequest", KIND_CLOSE: "CloseRequest",
                KIND_PROBE: "ProbeRequest"}.get(kind)
    if kind == KIND_AUDIO:
        return "AudioUpload" if sub == SUB_AUDIO_DATA else None
    if kind == KIND_PROBE:
        return "ProbeReply" if sub == SUB_PROBE_REPLY else None
    return {KIND_KEY: "KeyMessage", KIND_STATUS: "StatusReport",
            KIND_CONNECT: "ConnectRequest"}.get(kind)


def _letter(byte):
    return chr(byte) if 0x20 < byte < 0x7F else str(byte)


def describe_frame(to_handset, message):
    """The trace line of one frame without its time: message is the frame's bytes after the
    length word. For example "gw>hs d/f DisplayLines seq=0 value=16 len=526 line=16 pixels=256".
    A message too short for its header fields says so instead of reading past its end."""
    arrow = TO_HANDSET if to_handset else FROM_HANDSET
    size = len(message)
    length_word = size + LENGTH_WORD_SIZE
    if size < VALUE_OFFSET:
        return "%s short len=%d" % (arrow, length_word)
    kind = message[KIND_OFFSET]
    sub = message[SUB_KIND_OFFSET]
    name = message_name(to_handset, kind, sub)
    sequence = message[2] | message[3] << 8
    line = "%s %s/%s %s" % (arrow, _letter(kind), _letter(sub), name or "unknown")
    if size < VALUE_OFFSET + 2:
        return line + " seq=%d len=%d short" % (sequence, length_word)
    value = message[VALUE_OFFSET] | message[VALUE_OFFSET + 1] << 8
    # Masks and volume words in hex; lines, modes and counts in decimal.
    hexadecimal = (kind == KIND_KEY and not to_handset) or \
        (kind == KIND_AUDIO and sub == SUB_VOLUME and to_handset)
    line += (" seq=%d value=0x%04X len=%d" if hexadecimal else " seq=%d value=%d len=%d") % (
        sequence, value, length_word)
    if name is None:
        return line
    if kind == KIND_DISPLAY:
        line += " line=%d pixels=%d" % (message[VALUE_OFFSET], (size - DISPLAY_PIXELS_OFFSET) // 2)
    elif kind == KIND_AUDIO and sub == SUB_AUDIO_DATA:
        if size < AUDIO_PCM_OFFSET:
            return line + " short"
        line += " bytes=%d" % (size - AUDIO_PCM_OFFSET)
    return line


def classify(message):
    """What the handset makes of a message from the gateway, as link/WireFormat.cpp's Classify:
    "AudioModeCommand", "AudioDownload", "VolumeCommand", "DisplayLines", "ConnectNotice",
    "StatusRequest", "CloseRequest", "ProbeRequest", "Ignored" (a kind or sub-kind without
    meaning) or "TooShort" (a known kind whose fields reach past the message's end)."""
    size = len(message)
    if size < MIN_MESSAGE:
        return "TooShort"
    kind = message[KIND_OFFSET]
    sub = message[SUB_KIND_OFFSET]
    has_value = size >= VALUE_OFFSET + 2
    if kind == KIND_AUDIO:
        if sub == SUB_AUDIO_MODE:
            return "AudioModeCommand" if has_value else "TooShort"
        if sub == SUB_AUDIO_DATA:
            return "AudioDownload" if size >= AUDIO_PCM_OFFSET else "TooShort"
        if sub == SUB_VOLUME:
            return "VolumeCommand" if has_value else "TooShort"
        return "Ignored"
    if kind == KIND_CONNECT:
        return "ConnectNotice" if sub == 0 else "Ignored"
    if kind == KIND_DISPLAY:
        if sub != SUB_DISPLAY_LINES:
            return "Ignored"
        return "DisplayLines" if size >= DISPLAY_PIXELS_OFFSET else "TooShort"
    return {KIND_STATUS: "StatusRequest", KIND_CLOSE: "CloseRequest",
            KIND_PROBE: "ProbeRequest"}.get(kind, "Ignored")


# The audio modes of an AudioModeCommand; any other value opens and closes nothing.
AUDIO_MODES = {0: "off", 1: "44100 Hz stereo", 2: "8000 Hz mono with microphone",
               3: "16000 Hz mono with microphone", 4: "48000 Hz stereo"}
