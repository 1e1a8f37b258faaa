"""The session in the compact form the page reads: a small JSON description and three byte
streams of unsigned LEB128 numbers (the page decodes them once into typed arrays).

frames   per row: time since the row before (us), template, connection, then the template's
         numbers, each as the zigzag difference from the same template's previous row, so that
         counters and repeated lengths cost a byte.
updates  per display update: time since the update before (us), line (0: the idle screen over
         everything; 1 to 13: a band write; 16 to 127: full-width rows), then for a write the
         index of its pixel run.
pixels   the count of distinct pixel runs, each run's pixel count and encoded byte count, then
         all encoded runs: a run that several updates write (a menu drawn again) is stored
         once. A run is a sequence of operations: a byte c below 0x80 and c + 1 wire pixels
         (big-endian RGB565) as they are, or a byte c of 0x80 or more and one wire pixel that
         stands for c - 0x80 + 2 equal ones. Flat areas and text on them take a few bytes.

Each row's trace line is the template's literal parts with its numbers between them (hex where
the template says so), the same text as quibb_wire.describe_frame wrote.
"""

import base64
import itertools

from . import session as sessions


def _uleb(out, value):
    while value > 0x7F:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    out.append(value)


def _zigzag(value):
    return value << 1 if value >= 0 else (-value << 1) - 1


_LITERAL_MAX = 128
_REPEAT_MIN = 3   # shorter stretches of one colour cost no more as literals
_REPEAT_MAX = 0x7F + 2


def _encode_run(run):
    """A run of wire pixels (even length) as literal and repeat operations."""
    values = memoryview(run).cast("H")
    out = bytearray()
    literal_from = 0
    position = 0

    def literal(start, end):
        while start < end:
            count = min(end - start, _LITERAL_MAX)
            out.append(count - 1)
            out.extend(run[2 * start:2 * (start + count)])
            start += count

    for _, group in itertools.groupby(values):
        count = sum(1 for _ in group)
        if count < _REPEAT_MIN:
            position += count
            continue
        literal(literal_from, position)
        while count >= 2:
            take = min(count, _REPEAT_MAX)
            out.append(0x80 + take - 2)
            out.extend(run[2 * position:2 * position + 2])
            position += take
            count -= take
        literal_from = position
        position += count
    literal(literal_from, position)
    return bytes(out)


# Row types get their colours from the kind of message: display, audio, keys, control, errors.
_COLOURS = {
    "gw>hs DisplayLines": "#2f7ed8",
    "gw>hs AudioDownload": "#8bbc21",
    "hs>gw AudioUpload": "#c4d94a",
    "gw>hs AudioModeCommand": "#4f9a2a",
    "gw>hs VolumeCommand": "#9a7c2a",
    "hs>gw KeyMessage": "#e2731d",
    "hs>gw StatusReport": "#7d5fb2",
    "gw>hs StatusRequest": "#a58ad6",
    "hs>gw ProbeReply": "#4a9fa5",
    "gw>hs ProbeRequest": "#78c5ca",
    "hs>gw ConnectRequest": "#555555",
    "gw>hs ConnectNotice": "#888888",
    "gw>hs CloseRequest": "#333333",
}
_MALFORMED_COLOUR = "#d62728"
_SPARE_COLOURS = ("#bcbd22", "#17becf", "#8c564b", "#e377c2", "#7f7f7f")


def _is_malformed(name):
    return name.endswith(("unknown", "(too short)", " too short", "refused length word",
                          "that are no frame"))


def pack(session, source_name="", source_size=0):
    """(meta, streams): meta for JSON, streams a dict of name -> bytes."""
    start = session.start_us
    type_names = sorted(session.types, key=lambda n: (_is_malformed(n), n[6:], n[:5]))
    type_index = {name: i for i, name in enumerate(type_names)}
    templates = {}
    template_list = []
    last_numbers = []
    frames = bytearray()
    previous_us = start
    for frame in session.frames:
        literals, hexes, numbers = sessions.split_text(frame.text)
        key = (literals, hexes)
        index = templates.get(key)
        if index is None:
            index = len(template_list)
            templates[key] = index
            template_list.append({"parts": list(literals), "hex": [1 if h else 0 for h in hexes],
                                  "type": type_index[frame.type]})
            last_numbers.append([0] * len(numbers))
        _uleb(frames, frame.time_us - previous_us)
        previous_us = frame.time_us
        _uleb(frames, index)
        _uleb(frames, frame.connection)
        last = last_numbers[index]
        for i, value in enumerate(numbers):
            _uleb(frames, _zigzag(value - last[i]))
            last[i] = value

    updates = bytearray()
    runs = {}
    run_list = []
    previous_us = start
    for time_us, kind, line, pixels in session.updates:
        _uleb(updates, time_us - previous_us)
        previous_us = time_us
        if kind == sessions.IDLE:
            _uleb(updates, 0)
            continue
        _uleb(updates, line)
        key = bytes(pixels)
        index = runs.get(key)
        if index is None:
            index = len(run_list)
            runs[key] = index
            run_list.append(key)
        _uleb(updates, index)
    pixels = bytearray()
    _uleb(pixels, len(run_list))
    encoded = [_encode_run(run) for run in run_list]
    for run, code in zip(run_list, encoded):
        _uleb(pixels, len(run) // 2)
        _uleb(pixels, len(code))
    pixels += b"".join(encoded)

    spare = iter(_SPARE_COLOURS * (1 + len(type_names) // len(_SPARE_COLOURS)))
    types = []
    for name in type_names:
        count, size = session.types[name]
        malformed = _is_malformed(name)
        colour = _MALFORMED_COLOUR if malformed else _COLOURS.get(name) or next(spare)
        types.append({"name": name, "frames": count, "bytes": size, "malformed": malformed,
                      "colour": colour})

    def rel(us):
        return None if us is None else us - start

    meta = {
        "source": source_name,
        "sourceBytes": source_size,
        "application": session.contents.application if session.contents else "",
        "startUs": start,
        "durationUs": session.end_us - start,
        "frameCount": len(session.frames),
        "updateCount": len(session.updates),
        "runCount": len(run_list),
        "types": types,
        "templates": template_list,
        "connections": [{
            "index": c.index, "start": rel(c.start_us), "end": rel(c.end_us), "reason": c.reason,
            "frames": c.frames, "bytes": c.bytes} for c in session.connections],
        "linkEvents": [{"t": rel(t), "kind": kind, "connection": index, "text": text}
                       for t, _, index, kind, text in session.link_events],
        "keys": [{"t": rel(k["time_us"]), "mask": k["mask"], "names": k["names"],
                  "release": rel(k["release_us"]), "before": k["before"], "after": k["after"],
                  "afterT": rel(k["after_us"]), "rule": k["after_rule"],
                  "connection": k["connection"]} for k in session.keys],
        "audio": [{"start": rel(a), "end": rel(b), "mode": mode} for a, b, mode in
                  session.audio_spans],
        "audioCommands": [{"t": rel(t), "mode": mode, "connection": c}
                          for t, mode, c in session.audio_commands],
        "volumes": [{"t": rel(t), "word": word, "connection": c}
                    for t, word, c in session.volumes],
        "notices": [{"level": level, "text": text} for level, text in session.notices],
        "settleUs": sessions.SETTLE_US,
    }
    return meta, {"frames": bytes(frames), "updates": bytes(updates), "pixels": bytes(pixels)}


def b64(data):
    return base64.b64encode(data).decode("ascii")
