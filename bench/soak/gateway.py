"""A hostile gateway: one handset at a time on <address>:2502, driven by a seeded schedule.

Each connection runs a random series of acts (valid frames of every kind, floods, storms,
trickles, malformed frames, a stall in which the gateway stops reading) and ends with a random
ending (a refused length word, a truncated frame, a reset, a CloseRequest, a close, a reconnect
storm or a spell without a listener). Checks run between the acts at a fixed cadence; they are
the soak's view of whether the handset still answers and still tells the truth.
"""

import socket
import struct
import threading
import time

import quibb_wire as wire
from schedule import Tally, pick, weights

PORT = 2502

# Length words the handset must refuse.
BAD_LENGTHS = (0, 1, 11, 563, 600, 65535)
# The most PCM bytes of one AudioUpload the handset sends.
MAX_UPLOAD_PCM = 512

# Acts inside a connection and endings, with their default weights.
BODY_ACTS = {
    "mixed": 6, "display-flood": 3, "audio-flood": 3, "mode-storm": 2, "volume": 1,
    "trickle": 2, "short": 2, "bad-magic": 2, "unknown": 1, "stall": 0.2,
    "audio-under-flood": 0.5, "idle": 2,
}
ENDINGS = {
    "bad-length": 4, "truncate": 2, "reset": 3, "close-request": 2, "close": 1,
    "reconnect-storm": 1, "absent": 1,
}

# KeyMessages with these masks belong to checks; the hostile control client never sends them.
CHECK_MASK_HIGH = 0xA500
CLICK_MASK = 0x0008
# The figure of a block of 544 bytes right after a mode change with nothing queued.
LEVEL_EMPTY_QUEUE = -66 * 136


class ConnectionEnded(Exception):
    pass


class Connection:
    """One accepted handset: a reader thread collects its frames; the gateway sends."""

    def __init__(self, sock, gateway):
        self.sock = sock
        self.gateway = gateway
        self.cond = threading.Condition()
        self.frames = []
        # Requests sent and answers received on this connection, by kind ("u", "e"): an
        # answer carries nothing that names its request, so they are matched by count.
        self.asked = {"u": 0, "e": 0}
        self.answered = {"u": 0, "e": 0}
        self.eof = False
        self.closed = False
        self.reading = threading.Event()
        self.reading.set()
        self.stream = HandsetStream(CHECK_MASK_HIGH, CLICK_MASK)
        sock.settimeout(0.2)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while not self.closed:
            if not self.reading.wait(0.2):
                continue
            try:
                data = self.sock.recv(1 << 20)
            except socket.timeout:
                continue
            except OSError:
                data = b""
            if not data:
                with self.cond:
                    self.eof = True
                    self.cond.notify_all()
                return
            frames, problem = self.stream.feed(data)
            for kind, count in self.stream.take_counts().items():
                self.gateway.received.add(_RECEIVED_NAMES.get(kind, kind), count)
            for f in frames:
                if f.problem:
                    self.gateway.note_problem("handset frame: " + f.problem)
            if problem:
                self.gateway.note_problem("handset stream: " + problem)
            with self.cond:
                self.frames.extend(frames)
                for f in frames:
                    if f.kind in self.answered:
                        self.answered[f.kind] += 1
                if problem:
                    self.eof = True
                self.cond.notify_all()
            if problem:
                return

    def mark(self):
        with self.cond:
            return len(self.frames)

    def wait_frames(self, start, predicate, timeout):
        """Waits until predicate(frames since start) gives a true value; returns that value."""
        end = time.monotonic() + timeout
        with self.cond:
            while True:
                value = predicate(self.frames[start:])
                left = end - time.monotonic()
                if value or self.eof or left <= 0:
                    return value
                self.cond.wait(left)

    def ask(self, kind, data, deadline_s):
        with self.cond:
            self.asked[kind] += 1
        self.send(data, deadline_s)

    def wait_answers(self, kind, timeout):
        """Waits until every request of the kind has its answer; the last answer, or None."""
        end = time.monotonic() + timeout
        with self.cond:
            while self.answered[kind] < self.asked[kind]:
                left = end - time.monotonic()
                if self.eof or left <= 0:
                    return None
                self.cond.wait(left)
            for f in reversed(self.frames):
                if f.kind == kind:
                    return f
            return None

    def wait_eof(self, timeout):
        end = time.monotonic() + timeout
        with self.cond:
            while not self.eof and time.monotonic() < end:
                self.cond.wait(end - time.monotonic())
            return self.eof

    def send(self, data, deadline_s):
        end = time.monotonic() + deadline_s
        sent = 0
        while sent < len(data):
            if self.gateway.stop.is_set():
                raise ConnectionEnded("soak ending")
            try:
                sent += self.sock.send(data[sent:])
            except socket.timeout:
                if time.monotonic() > end:
                    self.gateway.tally_event("send stuck (handset not reading)")
                    raise ConnectionEnded("handset not reading")
            except OSError as e:
                raise ConnectionEnded(str(e))

    def close(self, reset=False):
        self.closed = True
        try:
            if reset:
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.sock.close()
        except OSError:
            pass
        self.reading.set()
        self.reader.join(2)


_RECEIVED_NAMES = {"k": "KeyMessage", "e": "StatusReport", "c": "ConnectRequest",
                   "u": "ProbeReply"}


class HandsetFrame:
    """One frame the handset sent, as read from the stream."""

    __slots__ = ("kind", "sub", "value", "body", "problem")

    def __init__(self, kind, sub, value, body, problem=None):
        self.kind = kind
        self.sub = sub
        self.value = value
        self.body = body
        self.problem = problem


def check_handset_frame(data):
    """Classifies one whole frame (length word included); a problem text when it is wrong."""
    body = data[wire.LENGTH_WORD_SIZE:]
    h = wire.parse_header(body)
    letter = chr(h.kind)
    problem = None
    if h.magic != wire.MAGIC or h.reserved != 0:
        problem = "bad header"
    elif h.kind in wire.HANDSET_FRAME_SIZES:
        if len(data) != wire.HANDSET_FRAME_SIZES[h.kind]:
            problem = "kind %s with length %d" % (letter, len(data))
        elif h.kind == wire.KIND_CONNECT and data != wire.CONNECT_REQUEST:
            problem = "ConnectRequest differs"
        elif h.kind == wire.KIND_PROBE and (h.sub != wire.SUB_PROBE_REPLY or
                                            h.value != wire.PROBE_REPLY_VALUE or
                                            h.unsequenced != 1):
            problem = "ProbeReply differs"
    elif h.kind == wire.KIND_AUDIO and h.sub == wire.SUB_AUDIO_DATA:
        if len(data) - wire.AUDIO_UPLOAD_HEAD > MAX_UPLOAD_PCM:
            problem = "AudioUpload of %d bytes" % (len(data) - wire.AUDIO_UPLOAD_HEAD)
    else:
        problem = "unknown kind 0x%02x" % h.kind
    return HandsetFrame(letter, h.sub, h.value, body, problem)


# Where the fields of a KeyMessage lie in its frame, for the stream's fast path.
_KEY_FRAME = wire.HANDSET_FRAME_SIZES[wire.KIND_KEY]
_KIND_AT = wire.LENGTH_WORD_SIZE + wire.KIND_OFFSET
_VALUE_AT = wire.LENGTH_WORD_SIZE + wire.VALUE_OFFSET
_LONGEST = wire.AUDIO_UPLOAD_HEAD + MAX_UPLOAD_PCM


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
        key_frame, kind_at, value_at, longest = _KEY_FRAME, _KIND_AT, _VALUE_AT, _LONGEST
        key, magic_low, magic_high = wire.KIND_KEY, wire.MAGIC & 0xFF, wire.MAGIC >> 8
        buf = self.buffer + data if self.buffer else data
        end = len(buf)
        pos = 0
        kept = []
        keys = 0
        problem = None
        while end - pos >= 2:
            length = buf[pos] | buf[pos + 1] << 8
            # The shortest frame the handset sends is a KeyMessage, an AudioUpload head or a
            # ProbeReply; the longest an AudioUpload.
            if length < key_frame or length > longest:
                problem = "length word %d" % length
                break
            if end - pos < length:
                break
            if length == key_frame and buf[pos + kind_at] == key and \
                    buf[pos + 2] == magic_low and buf[pos + 3] == magic_high and \
                    buf[pos + kind_at + 1] == 0:
                keys += 1
                value = buf[pos + value_at] | buf[pos + value_at + 1] << 8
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


class HostileGateway(threading.Thread):
    def __init__(self, address, opts, rng, control, clicker, log):
        super().__init__(daemon=True)
        self.address = address
        self.opts = opts
        self.rng = rng
        self.control = control
        self.clicker = clicker
        self.log = log
        self.stop = threading.Event()
        self.quiet = threading.Event()
        self.sent = Tally()
        self.received = Tally()
        self.events = Tally()
        self.checks = Tally()
        self.check_failures = []  # (time, check, detail)
        self.problems = []
        self.problem_count = 0
        self.lock = threading.Lock()
        self.connections = 0
        self.connected_now = False
        self.storm_left = 0
        self.last_check = 0.0
        self.longest_lag = 0.0
        self.started = time.monotonic()
        self.listener = None
        self.body_weights = weights(BODY_ACTS, opts.weight, opts.skip)
        self.ending_weights = weights(ENDINGS, opts.weight, opts.skip)

    # Book-keeping.

    def tally_event(self, name):
        self.events.add(name)

    def note_problem(self, text):
        with self.lock:
            self.problem_count += 1
            if len(self.problems) < 20:
                self.problems.append("%6.1f s %s" % (time.monotonic() - self.started, text))

    def record_check(self, name, ok, detail=""):
        self.checks.add(name + (" ok" if ok else " FAILED"))
        if not ok:
            with self.lock:
                self.check_failures.append((time.monotonic() - self.started, name, detail))
            self.log("check %s failed%s" % (name, ": " + detail if detail else ""))

    # Listening.

    def _listen(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((self.address, PORT))
        s.listen(4)
        s.settimeout(0.2)
        self.listener = s

    def open(self):
        self._listen()

    def run(self):
        while not self.stop.is_set():
            try:
                sock, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.connections += 1
            if self.storm_left > 0:
                self.storm_left -= 1
                reset = self.rng.random() < 0.5
                self.tally_event("storm connection " + ("reset" if reset else "closed"))
                _drop(sock, reset)
                continue
            conn = Connection(sock, self)
            self.connected_now = True
            try:
                self._serve(conn)
            except ConnectionEnded as e:
                self.tally_event("connection ended: " + str(e))
            finally:
                self.connected_now = False
                conn.close()
        self.listener.close()

    def _serve(self, conn):
        budget = time.monotonic() + self.rng.uniform(*self.opts.connection_seconds)
        if self.quiet.is_set():
            return self._idle_until_stop(conn)
        self._check_if_due(conn)
        while not self.stop.is_set():
            if self.quiet.is_set():
                return self._idle_until_stop(conn)
            if conn.eof:
                self.tally_event("connection ended by handset")
                return
            if time.monotonic() > budget:
                break
            act = pick(self.rng, self.body_weights)
            if act is None:
                break
            self.events.add("act " + act)
            self.log.detail("act %s" % act)
            t0 = time.monotonic()
            ended = getattr(self, "_act_" + act.replace("-", "_"))(conn) == "ended"
            took = time.monotonic() - t0
            if took > self.opts.slow_act_seconds and act not in ("stall", "idle"):
                self.log("act %s took %.1f s: the program takes frames slowly" % (act, took))
            if ended:
                return
            self._check_if_due(conn)
        ending = pick(self.rng, self.ending_weights) or "close"
        if ending in ("bad-length", "close-request") and not self._sync(conn):
            return
        self.events.add("ending " + ending)
        self.log.detail("ending %s" % ending)
        getattr(self, "_end_" + ending.replace("-", "_"))(conn)

    def _idle_until_stop(self, conn):
        while not self.stop.is_set() and not conn.eof:
            time.sleep(0.1)

    def _check_if_due(self, conn):
        if "check" in self.opts.skip:
            return
        if time.monotonic() - self.last_check >= self.opts.check_every:
            self._act_check(conn)
            self.last_check = time.monotonic()

    # Sending.

    def send(self, conn, data, name):
        if name == "ProbeRequest":
            conn.ask("u", data, self.opts.send_timeout)
        elif name == "StatusRequest":
            conn.ask("e", data, self.opts.send_timeout)
        else:
            conn.send(data, self.opts.send_timeout)
        self.sent.add(name)

    def random_valid(self):
        """A valid frame of a random kind and its name."""
        r = self.rng
        choice = r.randrange(14)
        if choice <= 2:
            line = r.randint(16, 127)
            count = r.choice((256, 512, wire.MAX_DISPLAY_BYTES, r.randint(0, 548)))
            return wire.frame(wire.display_lines(line, _bytes(r, count))), "DisplayLines full"
        if choice == 3:
            line = r.randint(1, 13)
            count = r.choice((136, 272, wire.MAX_DISPLAY_BYTES, r.randint(0, 548)))
            return wire.frame(wire.display_lines(line, _bytes(r, count))), "DisplayLines band"
        if choice == 4:
            line = r.choice((0, 14, 15, 126, 127, r.randint(128, 255)))
            count = r.randint(0, 548)
            return wire.frame(wire.display_lines(line, _bytes(r, count))), "DisplayLines edge line"
        if choice == 5:
            mode = r.randint(0, 4)
            return wire.frame(wire.audio_mode(mode)), "AudioModeCommand %d" % mode
        if choice == 6:
            mode = r.choice((5, 6, 255, 0x8001, 0xFFFF, r.randint(5, 0xFFFF)))
            return wire.frame(wire.audio_mode(mode)), "AudioModeCommand bad"
        if choice == 7:
            count = r.choice((544, 512, 0, 1, r.randint(0, 544)))
            return wire.frame(wire.audio_download(_bytes(r, count))), "AudioDownload"
        if choice == 8:
            return wire.frame(wire.volume(r.randrange(0x10000))), "VolumeCommand"
        if choice == 9:
            return wire.frame(wire.status_request(r.randrange(256))), "StatusRequest"
        if choice == 10:
            return wire.frame(wire.probe_request(r.randrange(256))), "ProbeRequest"
        if choice == 11:
            sub = 0 if r.random() < 0.7 else r.randint(1, 255)
            return wire.frame(wire.connect_notice(sub)), "ConnectNotice"
        if choice == 12:
            kind = r.choice((0, ord("k"), ord("z"), 0xFF, ord("A")))
            return wire.frame(wire.message(kind, r.randrange(256), r.randrange(0x10000))), \
                "unknown kind"
        kind, sub = r.choice((("a", "x"), ("d", "g"), ("a", 0)))
        size = r.choice((wire.MIN_MESSAGE, wire.MAX_MESSAGE, r.randint(10, 560)))
        body = wire.message(kind, sub)
        body = (body + _bytes(r, max(0, size - len(body))))[:size]
        return wire.frame(body), "unknown sub-kind"

    # Acts inside a connection. Each returns "ended" when the connection is over.

    def _act_mixed(self, conn):
        for _ in range(self.rng.randint(20, 200)):
            data, name = self.random_valid()
            self.send(conn, data, name)
            if self.rng.random() < 0.05:
                time.sleep(self.rng.uniform(0.01, 0.3))

    def _act_display_flood(self, conn):
        r = self.rng
        for _ in range(self.opts.flood_frames):
            if r.random() < 0.8:
                data = wire.display_lines(r.randint(16, 126), _bytes(r, 512))
                self.send(conn, wire.frame(data), "DisplayLines full")
            else:
                data = wire.display_lines(r.randint(1, 13), _bytes(r, 544))
                self.send(conn, wire.frame(data), "DisplayLines band")

    def _act_audio_flood(self, conn):
        r = self.rng
        mode = r.randint(1, 4)
        self.send(conn, wire.frame(wire.audio_mode(mode)), "AudioModeCommand %d" % mode)
        for _ in range(self.opts.flood_frames):
            self.send(conn, wire.frame(wire.audio_download(_bytes(r, 544))), "AudioDownload")
        if r.random() < 0.5:
            self.send(conn, wire.frame(wire.audio_mode(0)), "AudioModeCommand 0")

    def _act_mode_storm(self, conn):
        r = self.rng
        for _ in range(r.randint(max(1, self.opts.storm_modes // 4), self.opts.storm_modes)):
            mode = r.choice((0, 1, 2, 3, 4, 0, 1, 2, 3, 4, 7, 0xFFFF))
            name = "AudioModeCommand %d" % mode if mode <= 4 else "AudioModeCommand bad"
            self.send(conn, wire.frame(wire.audio_mode(mode)), name)
            for _ in range(r.randint(0, 3)):
                self.send(conn, wire.frame(wire.audio_download(_bytes(r, r.randint(0, 544)))),
                          "AudioDownload")
            if r.random() < 0.3:
                self.send(conn, wire.frame(wire.volume(r.randrange(0x10000))), "VolumeCommand")
        # Each mode change takes the program a good part of a second; storms one after another
        # would queue minutes of work.
        self._sync(conn)

    def _act_volume(self, conn):
        for _ in range(self.rng.randint(5, 100)):
            self.send(conn, wire.frame(wire.volume(self.rng.randrange(0x10000))), "VolumeCommand")

    def _act_trickle(self, conn):
        for _ in range(self.rng.randint(1, 3)):
            data, name = self.random_valid()
            kind = {"ProbeRequest": "u", "StatusRequest": "e"}.get(name)
            if kind:
                with conn.cond:
                    conn.asked[kind] += 1
            for i in range(len(data)):
                conn.send(data[i:i + 1], self.opts.send_timeout)
                time.sleep(self.opts.trickle_ms / 1000.0)
                if self.stop.is_set():
                    raise ConnectionEnded("soak ending")
            self.sent.add(name)
            self.sent.add("trickled")

    def _act_short(self, conn):
        # Each message stops before the field its kind reads.
        r = self.rng
        for _ in range(r.randint(1, 10)):
            kind, sub, limit = r.choice((("a", "c", 12), ("a", "v", 12), ("d", "f", 12),
                                         ("a", "s", 16)))
            size = r.randint(wire.MIN_MESSAGE, limit - 1)
            body = wire.message(kind, sub, r.randrange(0x10000))[:size]
            self.send(conn, wire.frame(body), "short for kind")

    def _act_bad_magic(self, conn):
        for _ in range(self.rng.randint(1, 20)):
            data, name = self.random_valid()
            magic = self.rng.choice((0, 0xFFFF, 0xDA5A, self.rng.randrange(0x10000)))
            data = data[:2] + struct.pack("<H", magic) + data[4:]
            self.send(conn, data, name)
            self.sent.add("bad magic")

    def _act_unknown(self, conn):
        for _ in range(self.rng.randint(1, 20)):
            kind = self.rng.choice((0, ord("b"), ord("k"), ord("z"), 0x80, 0xFF))
            body = wire.message(kind, self.rng.randrange(256), self.rng.randrange(0x10000),
                                _bytes(self.rng, self.rng.randint(0, 400)))
            self.send(conn, wire.frame(body), "unknown kind")

    def _act_idle(self, conn):
        end = time.monotonic() + self.rng.uniform(0.3, 3.0)
        while time.monotonic() < end and not self.stop.is_set() and not conn.eof:
            time.sleep(0.05)

    def _act_stall(self, conn):
        """Stops reading while the microphone and keys keep the handset sending."""
        r = self.rng
        mode = r.choice((2, 3))
        self.send(conn, wire.frame(wire.display_lines(40, _bytes(r, 256))), "DisplayLines full")
        self.send(conn, wire.frame(wire.audio_mode(mode)), "AudioModeCommand %d" % mode)
        conn.reading.clear()
        self.tally_event("stall")
        self.log("gateway stops reading for %.0f s (mode %d)" % (self.opts.stall_seconds, mode))
        # The microphone alone takes minutes to fill the socket buffers; a key flood, seconds.
        if self.control is not None:
            self.control.request("key-flood", self.opts.stall_flood_seconds)
        end = time.monotonic() + self.opts.stall_seconds
        while time.monotonic() < end and not self.stop.is_set() and not conn.eof:
            time.sleep(0.1)
        if conn.eof:
            self.tally_event("stall: handset ended the connection")
            self.log("handset ended the stalled connection")
            return "ended"
        if r.random() < 0.5:
            self.tally_event("stall ended by reset")
            conn.close(reset=True)
            return "ended"
        self.tally_event("stall ended by reading again")
        conn.reading.set()
        self.send(conn, wire.frame(wire.audio_mode(0)), "AudioModeCommand 0")

    def _act_audio_under_flood(self, conn):
        """Plays at the real rate while the control client floods an export that hangs."""
        r = self.rng
        self.send(conn, wire.frame(wire.audio_mode(1)), "AudioModeCommand 1")
        if self.control is not None:
            self.control.request("export-flood", None)
        # 544 bytes of 44100 Hz stereo last 3.08 ms; ten blocks a batch.
        end = time.monotonic() + self.opts.control_flood_ms / 1000.0 + 1.5
        while time.monotonic() < end:
            for _ in range(10):
                self.send(conn, wire.frame(wire.audio_download(_bytes(r, 544))), "AudioDownload")
            time.sleep(0.0308)
        self.send(conn, wire.frame(wire.audio_mode(0)), "AudioModeCommand 0")

    # Checks.

    def _sync(self, conn):
        """Waits until the program has handled every frame sent so far: the frames queued in
        its socket (a mode change takes over 100 ms) may keep it busy for a while. False when it
        did not catch up within the bound."""
        t0 = time.monotonic()
        self.send(conn, wire.frame(wire.probe_request()), "ProbeRequest")
        ok = conn.wait_answers("u", self.opts.sync_timeout) is not None
        lag = time.monotonic() - t0
        self.longest_lag = max(self.longest_lag, lag)
        if lag > self.opts.slow_act_seconds:
            self.log("the program took %.1f s to handle the frames queued for it" % lag)
        if not ok and not conn.eof:
            self.record_check("frames handled", False, "no ProbeReply within %.0f s" %
                              self.opts.sync_timeout)
        return bool(ok)

    def _act_check(self, conn):
        r = self.rng
        wait = self.opts.probe_timeout
        self.send(conn, wire.frame(wire.display_lines(20, _bytes(r, 256))), "DisplayLines full")
        if not self._sync(conn):
            return
        self.send(conn, wire.frame(wire.probe_request()), "ProbeRequest")
        ok = conn.wait_answers("u", wait) is not None
        self.record_check("probe reply", ok)
        if not ok:
            return
        self.send(conn, wire.frame(wire.status_request()), "StatusRequest")
        self.record_check("status report", conn.wait_answers("e", wait) is not None)

        if self.control is not None:
            mask = CHECK_MASK_HIGH | r.randrange(256)
            start = conn.mark()
            injected = self.control.inject_key(mask, wait)
            ok = injected and conn.wait_frames(
                start, lambda fs: any(f.kind == "k" and f.value == mask for f in fs), wait)
            self.record_check("injected key", bool(ok),
                              "" if injected else "no acknowledged registration first")

        if self.clicker is not None:
            start = conn.mark()
            clicked = self.clicker.click()
            ok = clicked and conn.wait_frames(start, lambda fs: _click_seen(fs), wait)
            self.record_check("mouse click", bool(ok), "" if clicked else "no window to click")

        if "playback" not in self.opts.skip:
            self._check_playback(conn)

    def _playback_level(self, conn, drain_s):
        self.send(conn, wire.frame(wire.audio_mode(1)), "AudioModeCommand 1")
        time.sleep(drain_s)
        self.send(conn, wire.frame(wire.audio_download(bytes(544))), "AudioDownload")
        self.send(conn, wire.frame(wire.status_request()), "StatusRequest")
        got = conn.wait_answers("e", self.opts.probe_timeout)
        self.send(conn, wire.frame(wire.audio_mode(0)), "AudioModeCommand 0")
        return wire.playback_level(got.body) if got else None

    def _check_playback(self, conn):
        """Right after a mode change the figure tells how many buffers the device still holds:
        (queued x 136) / 1024 above the empty-queue value. Buffers never given back show up."""
        tolerance = self.opts.playback_tolerance
        level = self._playback_level(conn, self.opts.drain_ms / 1000.0)
        if level is not None and level - LEVEL_EMPTY_QUEUE > tolerance:
            # A busy window may still be handling notices; look again after a longer pause.
            level = self._playback_level(conn, 3 * self.opts.drain_ms / 1000.0)
        if level is None:
            self.record_check("playback queue", False, "no StatusReport")
            return
        queued = (level - LEVEL_EMPTY_QUEUE) * 1024 // 136
        self.record_check("playback queue", level - LEVEL_EMPTY_QUEUE <= tolerance,
                          "figure %d: about %d buffers still counted as queued after %d ms" %
                          (level, queued, 3 * self.opts.drain_ms))

    # Endings.

    def _end_bad_length(self, conn):
        length = self.rng.choice(BAD_LENGTHS)
        filler = _bytes(self.rng, self.rng.randint(10, 600))
        self.send(conn, wire.LENGTH_WORD.pack(length) + filler, "bad length %d" % length)
        ok = conn.wait_eof(self.opts.probe_timeout)
        self.record_check("bad length refused", ok, "length word %d left the connection open" %
                          length)

    def _end_truncate(self, conn):
        data, _ = self.random_valid()
        cut = self.rng.randint(1, max(1, len(data) - 1))
        self.send(conn, data[:cut], "truncated")

    def _end_reset(self, conn):
        data, _ = self.random_valid()
        cut = self.rng.randint(1, max(1, len(data) - 1))
        self.send(conn, data[:cut], "reset mid-frame")
        conn.close(reset=True)

    def _end_close_request(self, conn):
        self.send(conn, wire.frame(wire.close_request(self.rng.randrange(256))), "CloseRequest")
        ok = conn.wait_eof(self.opts.probe_timeout)
        self.record_check("close request obeyed", ok)

    def _end_close(self, conn):
        pass

    def _end_reconnect_storm(self, conn):
        self.storm_left = self.rng.randint(2, self.opts.storm_connections)
        self.tally_event("reconnect storm")

    def _end_absent(self, conn):
        conn.close()
        self.listener.close()
        seconds = self.rng.uniform(1.0, self.opts.absent_seconds)
        self.tally_event("listener absent")
        end = time.monotonic() + seconds
        while time.monotonic() < end and not self.stop.is_set():
            time.sleep(0.1)
        self._listen()


def _click_seen(frames):
    masks = [f.value for f in frames if f.kind == "k"]
    try:
        return 0 in masks[masks.index(CLICK_MASK):]
    except ValueError:
        return False


def _drop(sock, reset):
    try:
        if reset:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()
    except OSError:
        pass


def _bytes(rng, n):
    return rng.getrandbits(8 * n).to_bytes(n, "little") if n > 0 else b""
