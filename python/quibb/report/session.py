"""What happened in a capture, worked out for the report: every frame with its trace line and
type, the connections and how each ended, the keys, the audio modes and volume words, the
display updates the handset applied, and what the capture lacks.

Times are microseconds since 1970 as the capture has them; the report counts from the first
packet. Events are put in time order (stable, so equal times keep the capture's order): the
screen at a moment is the idle screen with every display update up to that moment applied.
"""

import bisect
import re

import quibb_wire as wire

from . import capture

# Key bits of a KeyMessage mask: bit c is the key whose code is c.
KEY_NAMES = ("0", "1", "2 (up)", "3", "4 (left)", "5 (OK)", "6 (right)", "7", "8 (down)", "9",
             "soft 1", "soft 2", "soft 3", "soft 4")

# A key's "after" screen: the display once the lines it caused have come, taken at the next
# key press or this long after the key, whichever comes first.
SETTLE_US = 1000000

# Display update kinds.
IDLE = 0    # the idle screen over everything (program start, end of a connection)
LINES = 1   # full-width rows from column 0 of the line
BAND = 2    # rows of columns 30 to 97 from the line

_NUMBER = re.compile(r"(0x[0-9A-F]{4}|\d+)")


def key_names(mask):
    names = [KEY_NAMES[bit] for bit in range(len(KEY_NAMES)) if mask >> bit & 1]
    extra = mask & ~((1 << len(KEY_NAMES)) - 1)
    if extra:
        names.append("bits 0x%04X" % extra)
    return names


class Frame:
    """One row of the frame list: a frame, or a refused length word or unframed bytes."""
    __slots__ = ("time_us", "from_handset", "connection", "text", "type", "size", "message")

    def __init__(self, time_us, from_handset, connection, text, type_name, size, message):
        self.time_us = time_us
        self.from_handset = from_handset
        self.connection = connection
        self.text = text
        self.type = type_name
        self.size = size
        self.message = message


class Connection:
    def __init__(self, index, start_us):
        self.index = index
        self.start_us = start_us
        self.end_us = None
        self.reason = "still open when the capture ends"
        self.closed_by = None
        self.frames = [0, 0]      # from the handset, to it
        self.bytes = [0, 0]
        self.last_gateway_message = None
        self.refused_word = None


class Session:
    def __init__(self):
        self.start_us = 0
        self.end_us = 0
        self.frames = []
        # type name -> [frames, bytes]; names begin with the direction ("gw>hs DisplayLines").
        self.types = {}
        self.connections = []
        # (time, from handset?, connection, kind, text) for the timeline: connected, closed,
        # refused, unframed.
        self.link_events = []
        # dicts: time_us, mask, names, release_us, before, after (display update counts)
        self.keys = []
        # (start_us, end_us, mode) of each open audio mode
        self.audio_spans = []
        # (time_us, mode, connection) of each AudioModeCommand
        self.audio_commands = []
        # (time_us, word, connection)
        self.volumes = []
        # (time_us, kind, line, pixel bytes)
        self.updates = []
        self.notices = []
        self.contents = None


def _type_of(from_handset, message):
    """The frame's row type and whether the receiver ignores it."""
    arrow = wire.FROM_HANDSET if from_handset else wire.TO_HANDSET
    if len(message) < wire.MIN_MESSAGE:
        return arrow + " too short", True
    kind = message[wire.KIND_OFFSET]
    sub = message[wire.SUB_KIND_OFFSET]
    if from_handset:
        name = wire.message_name(False, kind, sub)
        if name is None:
            return arrow + " unknown", True
        short = len(message) < wire.HEADER_SIZE or \
            (name == "StatusReport" and len(message) < wire.STATUS_RECORD_SIZE) or \
            (name == "ConnectRequest" and len(message) < wire.CONNECT_REQUEST_SIZE)
        return arrow + " " + name + (" (too short)" if short else ""), short
    received = wire.classify(message)
    if received == "Ignored":
        return arrow + " unknown", True
    if received == "TooShort":
        return "%s %s (too short)" % (arrow, wire.message_name(True, kind, sub)), True
    return arrow + " " + received, False


def build(contents):
    """The Session of a capture's Contents (capture.read_capture)."""
    session = Session()
    session.contents = contents
    events = sorted(contents.events, key=lambda e: e.time_us)
    if events:
        session.start_us = events[0].time_us
        session.end_us = events[-1].time_us
    types = session.types
    frames = session.frames
    connections = session.connections
    keys = session.keys
    updates = session.updates
    updates.append((session.start_us, IDLE, 0, b""))
    closed = set()
    mask = 0
    audio_open = None   # (start, mode)
    describe = wire.describe_frame
    for event in events:
        t = event.time_us
        kind = event.kind
        if kind == capture.CONNECTED:
            connection = Connection(event.connection, t)
            connections.append(connection)
            session.link_events.append((t, True, event.connection, "connected",
                                        "connection %d begins" % event.connection))
            continue
        connection = connections[event.connection]
        side = 0 if event.from_handset else 1
        if kind == capture.CLOSED:
            if event.connection not in closed:
                closed.add(event.connection)
                connection.end_us = t
                connection.closed_by = "handset" if event.from_handset else "gateway"
                connection.reason = _reason(connection)
                # The handset shows its idle screen once a connection has ended.
                updates.append((t, IDLE, 0, b""))
                mask = 0
                session.link_events.append((t, event.from_handset, event.connection, "closed",
                                            "connection %d ends: %s" % (event.connection,
                                                                        connection.reason)))
            continue
        data = event.data
        size = len(data)
        connection.frames[side] += 1
        connection.bytes[side] += size
        arrow = wire.FROM_HANDSET if event.from_handset else wire.TO_HANDSET
        if kind in (capture.REFUSED, capture.UNFRAMED):
            if kind == capture.REFUSED:
                word = data[0] | data[1] << 8
                connection.refused_word = word
                text = "%s refused length word %d, %d bytes" % (arrow, word, size)
                type_name, tag = arrow + " refused length word", "refused"
            else:
                text = "%s %d bytes that are no frame" % (arrow, size)
                type_name, tag = arrow + " bytes that are no frame", "unframed"
            frames.append(Frame(t, event.from_handset, event.connection, text, type_name, size,
                                b""))
            _count(types, type_name, size)
            session.link_events.append((t, event.from_handset, event.connection, tag, text))
            continue
        message = data[wire.LENGTH_WORD_SIZE:]
        text = describe(not event.from_handset, message)
        type_name, _ = _type_of(event.from_handset, message)
        frames.append(Frame(t, event.from_handset, event.connection, text, type_name, size,
                            message))
        _count(types, type_name, size)
        if event.from_handset:
            if type_name == "hs>gw KeyMessage":
                value = message[10] | message[11] << 8
                if value != mask:
                    if value:
                        if keys and keys[-1]["release_us"] is None:
                            keys[-1]["release_us"] = t
                        keys.append({"time_us": t, "mask": value, "names": key_names(value),
                                     "release_us": None, "before": len(updates),
                                     "connection": event.connection})
                    elif keys and keys[-1]["release_us"] is None:
                        keys[-1]["release_us"] = t
                    mask = value
            continue
        connection.last_gateway_message = type_name
        if type_name == "gw>hs DisplayLines":
            line = message[wire.VALUE_OFFSET]
            pixels = message[wire.DISPLAY_PIXELS_OFFSET:]
            pixels = pixels[:len(pixels) & ~1]
            if 16 <= line <= 127:
                updates.append((t, LINES, line, pixels))
            elif 1 <= line <= 13:
                updates.append((t, BAND, line, pixels))
        elif type_name == "gw>hs AudioModeCommand":
            mode = message[10] | message[11] << 8
            session.audio_commands.append((t, mode, event.connection))
            if mode in wire.AUDIO_MODES:
                if audio_open is not None:
                    session.audio_spans.append((audio_open[0], t, audio_open[1]))
                audio_open = (t, mode) if mode else None
        elif type_name == "gw>hs VolumeCommand":
            session.volumes.append((t, message[10] | message[11] << 8, event.connection))
    if audio_open is not None:
        session.audio_spans.append((audio_open[0], session.end_us, audio_open[1]))
    _settle_keys(session)
    _notices(session)
    return session


def _count(types, name, size):
    entry = types.get(name)
    if entry is None:
        types[name] = [1, size]
    else:
        entry[0] += 1
        entry[1] += size


def _reason(connection):
    if connection.refused_word is not None:
        return "the handset refused length word %d" % connection.refused_word
    if connection.closed_by == "gateway":
        return "closed by the gateway"
    if connection.last_gateway_message == "gw>hs CloseRequest":
        return "the gateway's CloseRequest"
    return "closed by the handset"


def _settle_keys(session):
    """Each key's after screen: the display updates up to the next press or SETTLE_US."""
    updates = session.updates
    keys = session.keys
    times = [u[0] for u in updates]
    for i, key in enumerate(keys):
        limit = key["time_us"] + SETTLE_US
        rule = "1 s after the key"
        if i + 1 < len(keys) and keys[i + 1]["time_us"] <= limit:
            # Updates up to the next press: the ones before its own position.
            key["after"] = keys[i + 1]["before"]
            key["after_us"] = keys[i + 1]["time_us"]
            rule = "next key"
        else:
            key["after"] = bisect.bisect_right(times, limit)
            key["after_us"] = limit
        key["after_rule"] = rule
        key["after"] = max(key["after"], key["before"])


def _notices(session):
    contents = session.contents
    notices = session.notices
    if contents.truncated:
        notices.append(("warning", "The capture is cut short: the file ends inside a block after "
                        "byte %d of %d. The %d bytes from there on were not read; everything "
                        "before them is shown." % (contents.read_bytes, contents.file_bytes,
                                                   contents.file_bytes - contents.read_bytes)))
    if contents.gaps:
        notices.append(("warning", "%d stretch(es) of a stream are missing from the capture; the "
                        "bytes after each gap are not shown, since frames cannot be found again "
                        "behind it." % contents.gaps))
    if contents.skipped_packets:
        notices.append(("info", "%d packet(s) outside the link's connections were skipped."
                        % contents.skipped_packets))
    for t, from_handset, index, kind, text in session.link_events:
        if kind == "refused":
            notices.append(("error", "Connection %d, %s: %s. The handset ends the connection "
                            "there and reads nothing after it." % (
                                index, _seconds(t - session.start_us), text)))
        elif kind == "unframed":
            notices.append(("error", "Connection %d, %s: %s (after a refused length word, or a "
                            "frame cut short by the end of its stream)." % (
                                index, _seconds(t - session.start_us), text)))
    malformed = sum(entry[0] for name, entry in session.types.items()
                    if name.endswith(("unknown", "(too short)", " too short")))
    if malformed:
        notices.append(("error", "%d frame(s) of an unknown kind or too short for their fields: "
                        "the handset ignores them; they are marked in the frame list."
                        % malformed))
    for connection in session.connections:
        if connection.end_us is None:
            notices.append(("info", "Connection %d is still open when the capture ends (the "
                            "program was killed, or the capture was cut)." % connection.index))
    if not session.connections:
        notices.append(("info", "The capture holds no connection of the link."))


def _seconds(us):
    return "%.6f s" % (us / 1e6)


def split_text(text):
    """A trace line as (literal parts, hex flags, numbers): the literals with the numbers
    between them. The page puts the line together again from them, exactly."""
    parts = _NUMBER.split(text)
    literals = parts[0::2]
    tokens = parts[1::2]
    numbers = []
    hexes = []
    for token in tokens:
        if token.startswith("0x"):
            numbers.append(int(token, 16))
            hexes.append(True)
        else:
            value = int(token)
            if str(value) != token:
                return (text,), (), []
            numbers.append(value)
            hexes.append(False)
    return tuple(literals), tuple(hexes), numbers
