"""The control channel seen from a client: a probe that the window still answers, and a hostile
client that registers, injects keys, floods datagrams and leaves exports unanswered.

Datagrams are 16 bytes (u32 command, u32 0, u64 argument); the display comes as a data-copy
datagram (u32 0x4A, u32 0, u64 sender, u32 dwData, u32 cbData, bytes) that is answered with one
u64 to the address it came from. The numbers and layouts come from tools/python/quibb_ctl.py.
Every datagram received here is checked for the sender's user.
"""

import errno
import os
import queue
import select
import socket
import struct
import threading
import time

from quibb_ctl import (ACKNOWLEDGE, CHANNEL_NAME as CHANNEL, CONTROL_DATAGRAM, COPY_ANSWER,
                       COPY_DATA, COPY_DATA_HEADER, EXPORT_BYTES as DISPLAY_BYTES, KEY_MASK,
                       REGISTER, SEND_DISPLAY)
from schedule import pick, weights

_UCRED = struct.Struct("iII")

ACTS = {
    "register": 3, "register-missing": 1, "register-zero": 1, "key": 4, "key-storm": 2,
    "fetch": 3, "fetch-refused": 1, "fetch-silent": 2, "flood": 2, "malformed": 2,
    "export-flood": 1, "idle": 3,
}


class Endpoint:
    """A client socket bound at client-<handle> in the channel's directory."""

    def __init__(self, directory, handle, bind=True):
        self.handle = handle
        self.server = os.path.join(directory, "simulator")
        self.path = os.path.join(directory, "client-%d" % handle)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        self.sock.setblocking(False)
        if bind:
            self.sock.bind(self.path)

    def send_raw(self, data):
        """True when sent; the errno otherwise (EAGAIN: the simulator's queue is full)."""
        try:
            self.sock.sendto(data, self.server)
            return True
        except OSError as e:
            return e.errno or errno.EIO

    def send(self, command, argument):
        return self.send_raw(CONTROL_DATAGRAM.pack(command, 0, argument & 0xFFFFFFFFFFFFFFFF))

    def receive(self, timeout):
        """One datagram from the same user: ("control", command, argument),
        ("copy", sender, data, address), ("other", size) or None at the timeout."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                return None
            try:
                data, ancillary, _, address = self.sock.recvmsg(
                    DISPLAY_BYTES + 1024, socket.CMSG_SPACE(_UCRED.size))
            except BlockingIOError:
                continue
            if not _same_user(ancillary):
                continue
            if len(data) == CONTROL_DATAGRAM.size:
                command, pad, argument = CONTROL_DATAGRAM.unpack(data)
                if pad == 0:
                    return ("control", command, argument)
            if len(data) >= COPY_DATA_HEADER.size:
                command, pad, sender, _, size = COPY_DATA_HEADER.unpack_from(data)
                if command == COPY_DATA and pad == 0 and size == len(data) - COPY_DATA_HEADER.size:
                    return ("copy", sender, data[COPY_DATA_HEADER.size:], address)
            return ("other", len(data))

    def answer(self, address, result):
        try:
            self.sock.sendto(COPY_ANSWER.pack(result), address)
        except OSError:
            pass

    def drain(self):
        while True:
            try:
                self.sock.recv(DISPLAY_BYTES + 1024)
            except OSError:
                return

    def close(self):
        self.sock.close()
        try:
            os.unlink(self.path)
        except OSError:
            pass


def _same_user(ancillary):
    for level, kind, data in ancillary:
        if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS and \
                len(data) >= _UCRED.size:
            return _UCRED.unpack_from(data)[1] == os.getuid()
    return False


class ControlSide(threading.Thread):
    """Owns every client of the soak. Acts and probes hold one lock, so a probe never meets a
    hostile registration halfway."""

    def __init__(self, directory, simulator_pid, opts, rng, tally, log):
        super().__init__(daemon=True)
        self.directory = directory
        self.simulator_pid = simulator_pid
        self.opts = opts
        self.rng = rng
        self.tally = tally
        self.log = log
        self.lock = threading.Lock()
        self.requests = queue.Queue()
        self.stop = threading.Event()
        self.quiet = threading.Event()
        base = 1000000 + rng.randrange(1000000)
        self.probe_end = Endpoint(directory, base)
        self.answering = Endpoint(directory, base + 1)
        self.silent = Endpoint(directory, base + 2)
        self.missing_handle = base + 3  # never bound: every post to it fails
        self.weights = weights(ACTS, opts.weight, opts.skip)

    def close(self):
        for e in (self.probe_end, self.answering, self.silent):
            e.close()

    def request(self, act, argument):
        """Lets the gateway time an act with its own (a flood during a stall, say)."""
        self.requests.put((act, argument))

    # The probe.

    def probe(self, timeout):
        """Registers, then fetches the display. (ok, detail, register ms, fetch ms)."""
        with self.lock:
            e = self.probe_end
            e.drain()
            t0 = time.monotonic()
            sent = e.send(REGISTER, e.handle)
            if sent is not True:
                return False, "register not sent (%s)" % os.strerror(sent), None, None
            if not self._wait_ack(e, timeout):
                return False, "no acknowledgement in %.0f s" % timeout, None, None
            t1 = time.monotonic()
            sent = e.send(SEND_DISPLAY, 0)
            if sent is not True:
                return False, "display request not sent (%s)" % os.strerror(sent), None, None
            end = time.monotonic() + timeout
            while True:
                got = e.receive(end - time.monotonic())
                if got is None:
                    return False, "no display in %.0f s" % timeout, (t1 - t0) * 1000, None
                if got[0] == "copy":
                    e.answer(got[3], 1)
                    if len(got[2]) != DISPLAY_BYTES or got[1] != self.simulator_pid:
                        return False, "display of %d bytes from %d" % (len(got[2]), got[1]), \
                            (t1 - t0) * 1000, None
                    return True, "", (t1 - t0) * 1000, (time.monotonic() - t1) * 1000

    def _wait_ack(self, e, timeout):
        end = time.monotonic() + timeout
        while True:
            got = e.receive(end - time.monotonic())
            if got is None:
                return False
            if got[0] == "control" and got[1] == ACKNOWLEDGE:
                if got[2] != self.simulator_pid:
                    self.tally.add("acknowledgement with a wrong handle")
                return True

    def inject_key(self, mask, timeout):
        """Sends one key mask for a check once an acknowledged registration shows that the
        window has worked through the datagrams before it (a receiver that bounds what it
        queues drops those beyond the bound). False when that never happened."""
        if not self.lock.acquire(timeout=timeout):
            return False
        try:
            e = self.probe_end
            for _ in range(3):
                e.drain()
                if e.send(REGISTER, e.handle) is True and self._wait_ack(e, timeout / 3):
                    return e.send(KEY_MASK, mask) is True
                time.sleep(0.2)
            return False
        finally:
            self.lock.release()

    # The hostile client.

    def run(self):
        while not self.stop.is_set():
            try:
                act, argument = self.requests.get(timeout=self.rng.expovariate(
                    1000.0 / max(1, self.opts.control_pause_ms)))
            except queue.Empty:
                act, argument = None, None
            if self.quiet.is_set():
                continue
            if act is None:
                act = pick(self.rng, self.weights)
                if act is None:
                    continue
            with self.lock:
                self.tally.add("act " + act)
                method = getattr(self, "_act_" + act.replace("-", "_"))
                if argument is None:
                    method()
                else:
                    method(argument)
                self.answering.drain()

    def _send(self, e, command, argument, name):
        sent = e.send(command, argument)
        self.tally.add(name if sent is True else name + " refused")
        return sent is True

    def hostile_mask(self):
        while True:
            mask = self.rng.choice((0, 1 << self.rng.randrange(16), self.rng.randrange(1 << 16),
                                    self.rng.randrange(1 << 64)))
            low = mask & 0xFFFF
            # Those belong to the gateway's checks.
            if low != 0x0008 and (low & 0xFF00) != 0xA500:
                return mask

    def _register(self, e):
        e.drain()
        return self._send(e, REGISTER, e.handle, "register") and self._wait_ack(e, 2.0)

    def _act_register(self):
        if not self._register(self.answering):
            self.tally.add("register not acknowledged")

    def _act_register_missing(self):
        self._send(self.answering, REGISTER, self.missing_handle, "register missing client")

    def _act_register_zero(self):
        self._send(self.answering, REGISTER, 0, "register handle 0")

    def _act_key(self):
        self._send(self.answering, KEY_MASK, self.hostile_mask(), "key mask")

    def _act_key_storm(self, count=None):
        for _ in range(count or self.rng.randint(10, 500)):
            self._send(self.answering, KEY_MASK, self.hostile_mask(), "key mask")

    def _fetch(self, e, result):
        if not self._register(e):
            self.tally.add("register not acknowledged")
            return
        self._send(e, SEND_DISPLAY, 0, "display request")
        end = time.monotonic() + 2.0
        while True:
            got = e.receive(end - time.monotonic())
            if got is None:
                self.tally.add("display not delivered")
                return
            if got[0] == "copy":
                if result is not None:
                    e.answer(got[3], result)
                self.tally.add("display answered %d" % result if result is not None else
                               "display never answered")
                return

    def _act_fetch(self):
        self._fetch(self.answering, 1)

    def _act_fetch_refused(self):
        self._fetch(self.answering, 0)

    def _act_fetch_silent(self):
        self._fetch(self.silent, None)

    def _flood(self, duration_ms):
        e = self.answering
        end = time.monotonic() + duration_ms / 1000.0
        r = self.rng
        while time.monotonic() < end and not self.stop.is_set():
            choice = r.randrange(8)
            if choice < 3:
                self._send(e, KEY_MASK, self.hostile_mask(), "flood key mask")
            elif choice < 6:
                self._send(e, r.choice((ACKNOWLEDGE, 4, 0xFFFFFFFF, r.randrange(1 << 32))),
                           r.randrange(1 << 64), "flood unknown command")
            else:
                self._send_malformed("flood malformed")

    def _send_malformed(self, name):
        r = self.rng
        size = r.choice((0, 1, 8, 15, 17, 23, 24, 100, 4096))
        data = r.getrandbits(8 * size).to_bytes(size, "little") if size else b""
        sent = self.answering.send_raw(data)
        self.tally.add(name if sent is True else name + " refused")

    def _act_flood(self):
        self._flood(self.opts.control_flood_ms)

    def _act_malformed(self):
        for _ in range(self.rng.randint(1, 50)):
            self._send_malformed("malformed datagram")
        # A key mask with a non-zero padding word must be dropped too.
        bad = CONTROL_DATAGRAM.pack(KEY_MASK, 1, self.hostile_mask())
        sent = self.answering.send_raw(bad)
        self.tally.add("malformed datagram" if sent is True else "malformed datagram refused")

    def _act_export_flood(self):
        """The window waits for an export nobody answers while datagrams pile up."""
        if not self._register(self.silent):
            self.tally.add("register not acknowledged")
            return
        self._send(self.silent, SEND_DISPLAY, 0, "display request")
        self.tally.add("display never answered")
        self._flood(self.opts.control_flood_ms)
        self.silent.drain()

    def _act_key_flood(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end and not self.stop.is_set():
            self._send(self.answering, KEY_MASK, self.hostile_mask(), "flood key mask")

    def _act_idle(self):
        pass
