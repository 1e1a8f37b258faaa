"""What the session report's tests share: paths, the report command, a recorded session of the
real program against the fake gateway of tests/e2e/harness.py (headless, with --trace and
--capture), a model of the display that follows the fake gateway's lines, and the trace lines
the program printed."""

import os
import re
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "python"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "python"))

import harness  # noqa: E402
import quibb_ctl  # noqa: E402
import quibb_wire as wire  # noqa: E402
from ctl_support import idle_screen, rgb565  # noqa: E402

REPORT = os.path.join(SOURCE_DIR, "python", "bin", "quibb-report")
SIDE = 128
TRACE_LINE = re.compile(r"^\s*\d+\.\d{6} ((?:gw>hs|hs>gw) .*)$")


def run_report(capture, output, *args):
    """Runs quibb-report; returns (status, stderr)."""
    out = subprocess.run([sys.executable, REPORT, capture, "-o", output] + list(args),
                         capture_output=True, text=True, timeout=120)
    return out.returncode, out.stderr


def pattern(seed):
    """A picture of distinct wire pixels: pixel (x, y) -> 16-bit RGB565 value."""
    def pixel(x, y):
        return (((x * 7 + y * 3 + seed * 5) & 0x1F) << 11 | ((y * 5 + x + seed * 11) & 0x3F) << 5
                | ((x + 2 * y + seed) & 0x1F))
    return pixel


def wire_pixels(values):
    return b"".join(v.to_bytes(2, "big") for v in values)


class Screen:
    """The display as the handset shows it (RGB rows top-down), following DisplayLines: lines
    16 to 127 from column 0 wrapping at 128, lines 1 to 13 into columns 30 to 97 wrapping at 68,
    other lines nothing, pixels below line 127 dropped, an odd last byte ignored."""

    def __init__(self):
        self.rgb = bytearray(idle_screen())

    def idle(self):
        self.rgb = bytearray(idle_screen())

    def lines(self, line, data):
        count = len(data) // 2
        for i in range(count):
            if 16 <= line <= 127:
                x, y = i % SIDE, line + i // SIDE
            elif 1 <= line <= 13:
                x, y = 30 + i % 68, line + i // 68
            else:
                return
            if y > 127:
                return
            self.rgb[(y * SIDE + x) * 3:(y * SIDE + x) * 3 + 3] = \
                rgb565(data[2 * i] << 8 | data[2 * i + 1])

    def copy(self):
        return bytes(self.rgb)


class Session:
    """quibb-mini --headless --trace --capture against a fake gateway; every DisplayLines the
    test sends goes through draw(), which keeps the model in step."""

    def __init__(self, binary, name, capture):
        self.address = harness.loopback_address(name)
        self.gateway = harness.FakeGateway(self.address)
        self.sim = harness.Simulator(binary, None, gateway_address=self.address,
                                     args=["--headless", "--trace", "--capture", capture],
                                     extra_env={"SDL_AUDIODRIVER": "dummy"})
        self.screen = Screen()
        self.trace = []
        self.sim.start()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.sim.proc.stderr:
            self.trace.append(line.rstrip("\n"))

    def connect(self, count=1):
        """Waits for the count-th ConnectRequest."""
        self.gateway.wait_connected()
        if not harness.wait_for(lambda: sum(1 for f in self.gateway.snapshot() if f[0] == "c")
                                >= count, 15):
            raise AssertionError("connection %d did not come" % count)

    def send(self, message):
        self.gateway.conn.sendall(wire.frame(message))

    def draw(self, line, data):
        self.gateway.send_display_line(line, data)
        self.screen.lines(line, data)

    def draw_picture(self, pixel, first=16, last=127, band=True):
        """Lines first..last two a frame, and the band rows four a frame."""
        for line in range(first, last + 1, 2):
            rows = range(line, min(line + 2, last + 1))
            self.draw(line, wire_pixels(pixel(x, y) for y in rows for x in range(SIDE)))
        if band:
            for line in range(1, 14, 4):
                rows = range(line, min(line + 4, 14))
                self.draw(line, wire_pixels(pixel(x, y) for y in rows for x in range(30, 98)))

    def shown(self, timeout=10):
        """Waits until the program's display equals the model; returns the moment (s since
        1970) at which it did, or raises with the count of differing pixels."""
        want = self.screen.copy()
        got = None
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with quibb_ctl.Handset(self.sim.runtime_dir) as handset:
                got = handset.screenshot()
            if got == want:
                return time.time()
            time.sleep(0.05)
        differing = sum(1 for i in range(0, len(want), 3) if got[i:i + 3] != want[i:i + 3])
        raise AssertionError("the display did not show the expected picture: %d pixels differ"
                             % differing)

    def press(self, key):
        with quibb_ctl.Handset(self.sim.runtime_dir) as handset:
            handset.press(key)

    def wait_masks(self, count, timeout=10):
        if not harness.wait_for(lambda: len(self.gateway.key_masks()) >= count, timeout):
            raise AssertionError("the gateway heard %r, expected %d masks" % (
                self.gateway.key_masks(), count))

    def frame_lines(self):
        """The program's trace lines of frames, without their times, by direction."""
        lines = [m.group(1) for m in (TRACE_LINE.match(line) for line in self.trace) if m]
        return ([line for line in lines if line.startswith("gw>hs")],
                [line for line in lines if line.startswith("hs>gw")])

    def stop(self):
        self.sim.stop()
        self.gateway.close()
        self.reader.join(5)


def frames_by_direction(session):
    """The report's trace lines of whole frames, by direction, from a quibb.report Session."""
    lines = [f.text for f in session.frames
             if not f.type.endswith(("refused length word", "that are no frame"))]
    return ([line for line in lines if line.startswith("gw>hs")],
            [line for line in lines if line.startswith("hs>gw")])


def check_frames_as_traced(check, session, traced):
    """Checks the report's frames of session, by direction, against the (to, from) lines that
    the program traced."""
    traced_to, traced_from = traced
    report_to, report_from = frames_by_direction(session)
    check.true(report_to == traced_to, "gateway frames as traced: %s" %
               first_difference(report_to, traced_to))
    check.true(report_from == traced_from, "handset frames as traced: %s" %
               first_difference(report_from, traced_from))


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return "line %d: %r != %r" % (i, x, y)
    return "lengths %d and %d" % (len(a), len(b))


def differing_pixels(a, b):
    return sum(1 for i in range(0, min(len(a), len(b)), 3) if a[i:i + 3] != b[i:i + 3])
