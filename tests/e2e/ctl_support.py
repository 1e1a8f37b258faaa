"""What the quibb-ctl and quibb_ctl.py tests share: the program's path, the key table as the
handset defines it, the idle screen worked out from the pictures in res/, a PNG reader and
writer of their own, and a fake simulator for the error paths."""

import os
import socket
import struct
import subprocess
import threading
import time
import zlib

import harness
# The control channel's numbers; harness has put tools/python on the path.
from quibb_ctl import (ACKNOWLEDGE, CHANNEL_NAME as CHANNEL, CONTROL_DATAGRAM, COPY_DATA,
                       COPY_DATA_HEADER, EXPORT_TAG, REGISTER, SEND_DISPLAY)

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SIDE = 128

# Exit statuses of quibb-ctl.
OK, MISMATCH, USAGE, NO_SIMULATOR, NOT_ANSWERING, BAD_REFERENCE, LOCAL, DISPLACED = range(8)

# Each key name and the mask the gateway hears: the bit of the key's code.
KEY_MASKS = (
    ("0", 0x0001), ("1", 0x0002), ("2", 0x0004), ("3", 0x0008), ("4", 0x0010), ("5", 0x0020),
    ("6", 0x0040), ("7", 0x0080), ("8", 0x0100), ("9", 0x0200), ("up", 0x0004),
    ("down", 0x0100), ("left", 0x0010), ("right", 0x0040), ("ok", 0x0020), ("soft1", 0x0400),
    ("soft2", 0x0800), ("soft3", 0x1000), ("soft4", 0x2000),
)

# A point inside a key, in skin pixels at scale 1.
CLICK_POINTS = {"3": (175, 350), "ok": (112, 415), "soft1": (50, 318)}


def ctl_path(binary):
    return os.environ.get("QUIBB_CTL") or os.path.join(os.path.dirname(binary), "tools", "ctl",
                                                       "quibb-ctl")


def run_ctl(ctl, runtime_dir, *args, timeout=20, text=True, preexec_fn=None):
    env = dict(os.environ)
    env.pop("XDG_RUNTIME_DIR", None)
    if runtime_dir is not None:
        env["XDG_RUNTIME_DIR"] = runtime_dir
    return subprocess.run([ctl] + [str(a) for a in args], env=env, capture_output=True,
                          text=text, timeout=timeout, preexec_fn=preexec_fn)


def rgb565(value):
    """A wire pixel as the display shows it: the low bits of each channel stay 0."""
    return bytes(((value >> 11) << 3, ((value >> 5) & 0x3F) << 2, (value & 0x1F) << 3))


def idle_screen():
    """The idle screen as RGB rows top-down: status bar picture 205 over lines 0 to 15, main
    picture 207 over lines 16 to 127, both big-endian RGB565."""
    wire = b""
    for name in ("idle_205.raw", "idle_207.raw"):
        with open(os.path.join(SOURCE_DIR, "res", name), "rb") as f:
            wire += f.read()
    assert len(wire) == SIDE * SIDE * 2, len(wire)
    return b"".join(rgb565(wire[i] << 8 | wire[i + 1]) for i in range(0, len(wire), 2))


def with_lines(screen, first, last, colour):
    """screen with lines first..last filled with an RGB colour."""
    out = bytearray(screen)
    out[first * SIDE * 3:(last + 1) * SIDE * 3] = colour * (SIDE * (last - first + 1))
    return bytes(out)


def draw_lines(gateway, first, last, wire_pixel):
    """The gateway fills lines first..last (16 or later) with one wire pixel, a line each."""
    for line in range(first, last + 1):
        gateway.send_display_line(line, struct.pack(">H", wire_pixel) * SIDE)


def let_keys_through(gateway, press_ok):
    """A DisplayLines message for line 0 opens the way for keys and changes no pixel. It takes
    effect on the simulator's link thread, so OK is pressed (press_ok()) until its mask and the
    release arrive. False when they never do."""
    gateway.wait_connected()
    gateway.send_display_line(0, b"")
    for _ in range(20):
        before = len(gateway.key_masks())
        press_ok()
        if harness.wait_for(lambda: len(gateway.key_masks()) >= before + 2, 0.5):
            return True
    return False


def decode_png(data):
    """(width, height, RGB) of an 8-bit RGB PNG, the only kind quibb-ctl writes."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", data[:8]
    at, header, idat = 8, None, b""
    while at < len(data):
        length, kind = struct.unpack_from(">I4s", data, at)
        body = data[at + 8:at + 8 + length]
        crc = struct.unpack_from(">I", data, at + 8 + length)[0]
        assert zlib.crc32(kind + body) & 0xFFFFFFFF == crc, "bad CRC in %r" % kind
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert (depth, colour, interlace) == (8, 2, 0), header
    stride = width * 3
    raw = zlib.decompress(idat)
    assert len(raw) == height * (stride + 1), len(raw)
    out, previous = bytearray(), bytearray(stride)
    for y in range(height):
        at = y * (stride + 1)
        kind, row = raw[at], bytearray(raw[at + 1:at + 1 + stride])
        for i in range(stride):
            a = row[i - 3] if i >= 3 else 0
            b = previous[i]
            c = previous[i - 3] if i >= 3 else 0
            if kind == 1:
                row[i] = (row[i] + a) & 0xFF
            elif kind == 2:
                row[i] = (row[i] + b) & 0xFF
            elif kind == 3:
                row[i] = (row[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                row[i] = (row[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
            else:
                assert kind == 0, kind
        out += row
        previous = row
    return width, height, bytes(out)


def read_png(path):
    with open(path, "rb") as f:
        return decode_png(f.read())


def write_png(path, width, height, rgb):
    raw = b"".join(b"\0" + rgb[y * width * 3:(y + 1) * width * 3] for y in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(
            ">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2,
                                                                  0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def pixel_diffs(a, b):
    return sum(1 for i in range(0, len(a), 3) if a[i:i + 3] != b[i:i + 3])


class FakeSimulator:
    """A socket where the simulator's would be, in a channel directory of its own.

    "silent": never reads a datagram (a stopped simulator). "deaf": reads but never answers.
    "serving": acknowledges registrations and answers display requests with `screen`, a
    framebuffer of 65536 bytes. `busy_for` seconds pass before it reads anything.
    """

    def __init__(self, runtime_dir, mode, screen=bytes(65536), busy_for=0):
        self.directory = os.path.join(runtime_dir, CHANNEL)
        os.makedirs(self.directory, mode=0o700, exist_ok=True)
        self.path = os.path.join(self.directory, "simulator")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.mode, self.screen, self.busy_for = mode, screen, busy_for
        self.client = None
        self.stopping = False
        self.thread = None
        if mode != "silent":
            self.sock.settimeout(0.1)
            self.thread = threading.Thread(target=self._serve, daemon=True)
            self.thread.start()

    def fill_queue(self):
        """Queues empty datagrams until the socket takes no more, as a flood of other clients
        would. Each sender's own buffer holds only so many, so fresh ones join until the first
        datagram of a fresh one is refused."""
        senders = []
        try:
            for _ in range(1000):
                sender = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
                senders.append(sender)
                try:
                    sender.sendto(b"", socket.MSG_DONTWAIT, self.path)
                except BlockingIOError:
                    return
                try:
                    while True:
                        sender.sendto(b"", socket.MSG_DONTWAIT, self.path)
                except BlockingIOError:
                    pass
            raise AssertionError("the queue of %s never filled" % self.path)
        finally:
            # Datagrams stay queued after their sender is closed.
            for sender in senders:
                sender.close()

    def _serve(self):
        deadline = time.monotonic() + self.busy_for
        while not self.stopping and time.monotonic() < deadline:
            time.sleep(0.01)
        while not self.stopping:
            try:
                data = self.sock.recv(64)
            except socket.timeout:
                continue
            except OSError:
                return
            if self.mode != "serving" or len(data) != CONTROL_DATAGRAM.size:
                continue
            command, _, argument = CONTROL_DATAGRAM.unpack(data)
            if command == REGISTER:
                self.client = os.path.join(self.directory, "client-%d" % argument)
                self._post(CONTROL_DATAGRAM.pack(ACKNOWLEDGE, 0, os.getpid()))
            elif command == SEND_DISPLAY and self.client:
                self._post(COPY_DATA_HEADER.pack(COPY_DATA, 0, os.getpid(), EXPORT_TAG,
                                                 len(self.screen)) + self.screen)

    def _post(self, data):
        try:
            self.sock.sendto(data, self.client)
        except OSError:
            pass

    def close(self, leave_socket=False):
        """Ends the fake; `leave_socket` keeps the socket's file, as a killed simulator does."""
        self.stopping = True
        if self.thread is not None:
            self.thread.join()
        self.sock.close()
        if not leave_socket:
            os.unlink(self.path)


class Rig:
    """Xvfb, a fake gateway and the simulator connected to it, with keys let through and the
    idle screen still showing."""

    def __init__(self, binary, name):
        harness.need_tools()
        self.ctl_binary = ctl_path(binary)
        self.gateway = self.x = self.sim = None
        try:
            address = harness.loopback_address(name)
            self.gateway = harness.FakeGateway(address)
            self.x = harness.XServer()
            self.sim = harness.Simulator(binary, self.x, gateway_address=address).start()
            self.window = self.sim.wait_window()
            self.left, self.top, _, _ = self.sim.geometry(self.window)
            if not let_keys_through(self.gateway, lambda: self.ctl("press", "ok")):
                raise AssertionError("no key reached the gateway after a display line")
        except BaseException:
            self.close()
            raise

    @property
    def runtime_dir(self):
        return self.sim.runtime_dir

    def ctl(self, *args, **kwargs):
        return run_ctl(self.ctl_binary, self.sim.runtime_dir, *args, **kwargs)

    def click(self, key):
        x, y = CLICK_POINTS[key]
        self.sim.click(self.left + x, self.top + y)

    def masks_after(self, before, count, timeout=3):
        """The key masks the gateway heard after the first `before`, once there are `count`."""
        harness.wait_for(lambda: len(self.gateway.key_masks()) >= before + count, timeout)
        return self.gateway.key_masks()[before:]

    def close(self):
        for part in (self.sim, self.gateway, self.x):
            if part is not None:
                part.stop() if hasattr(part, "stop") else part.close()
