"""tools/python/quibb_ctl.py against the real simulator: keys reach the gateway as mask then 0,
clicks come out of keys(), screenshot() is the idle screen, wait_screen() waits for the
gateway's drawing and reports a mismatch; its errors are those of quibb-ctl, and its key table
and PNG reader agree with the program's. Hostile references (devices, FIFOs, huge files, bad
CRCs, pixel data that inflates past the picture, headers of pictures too large) are refused
with the reason, within bounded memory; times that no wait can use are refused before
anything is sent."""

import math
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

import harness
from ctl_support import (KEY_MASKS, SIDE, SOURCE_DIR, FakeSimulator, Rig, draw_lines,
                         idle_screen, pixel_diffs, rgb565, with_lines, write_png)

sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "python"))
import quibb_ctl  # noqa: E402

BINARY = sys.argv[1] if len(sys.argv) > 1 else None
rig = None


def setUpModule():
    global rig
    rig = Rig(BINARY, "ctl_python")


def tearDownModule():
    if rig is not None:
        rig.close()


class KeysTest(unittest.TestCase):
    def setUp(self):
        self.handset = quibb_ctl.Handset(rig.runtime_dir)

    def tearDown(self):
        self.handset.close()

    def test_each_key_reaches_the_gateway_as_mask_then_0(self):
        for name, mask in KEY_MASKS:
            with self.subTest(key=name):
                before = len(rig.gateway.key_masks())
                self.handset.press(name, hold=0, gap=0)
                self.assertEqual(rig.masks_after(before, 2), [mask, 0])

    def test_several_keys_and_raw_masks_keep_their_order(self):
        before = len(rig.gateway.key_masks())
        self.handset.press("7", "soft2", hold=0.01, gap=0)
        self.handset.mask(0x00010001)
        self.handset.mask(0)
        self.assertEqual(rig.masks_after(before, 6), [0x0080, 0, 0x0800, 0, 0x0001, 0])

    def test_table_equals_the_programs(self):
        out = rig.ctl("keys")
        listed = [(name, int(mask, 16)) for name, mask in
                  (line.split() for line in out.stdout.splitlines())]
        self.assertEqual(list(quibb_ctl.KEYS.items()), listed)
        self.assertEqual(tuple(quibb_ctl.KEYS.items()), KEY_MASKS)

    def test_clicks_come_out_of_keys(self):
        keys = self.handset.keys(timeout=10)
        rig.click("3")
        rig.click("ok")
        seen = [next(keys) for _ in range(4)]
        self.assertEqual([(k.mask, k.name, k.down) for k in seen],
                         [(0x0008, "3", True), (0, None, False), (0x0020, "5", True),
                          (0, None, False)])
        self.assertEqual([k.time for k in seen], sorted(k.time for k in seen))
        # A screenshot in between loses no key.
        rig.click("soft1")
        self.handset.screenshot()
        self.assertEqual([next(keys).mask for _ in range(2)], [0x0400, 0])

    def test_keys_raises_when_another_client_takes_the_registration(self):
        keys = self.handset.keys(timeout=10)
        # The click's notices are posted once the gateway has heard the release, and wait
        # unread while another client registers.
        before = len(rig.gateway.key_masks())
        rig.click("3")
        self.assertEqual(rig.masks_after(before, 2), [0x0008, 0])
        with quibb_ctl.Handset(rig.runtime_dir) as other:
            other.screenshot()
        self.assertEqual([next(keys).mask for _ in range(2)], [0x0008, 0])
        with self.assertRaisesRegex(quibb_ctl.Displaced, "another client took the registration"):
            next(keys)
        self.assertTrue(issubclass(quibb_ctl.Displaced, quibb_ctl.HandsetError))
        # keys() takes the place back.
        keys = self.handset.keys(timeout=10)
        rig.click("ok")
        self.assertEqual([next(keys).mask for _ in range(2)], [0x0020, 0])

    def test_keys_ends_at_its_timeout(self):
        self.assertEqual(list(self.handset.keys(timeout=0.2)), [])

    def test_bad_keys_are_refused_before_anything_is_sent(self):
        before = len(rig.gateway.key_masks())
        for args in (("bogus",), ("1", "OK"), ()):
            with self.subTest(args=args):
                with self.assertRaises(ValueError):
                    self.handset.press(*args)
        with self.assertRaises(ValueError):
            self.handset.mask(-1)
        self.assertEqual(len(rig.gateway.key_masks()), before)


# Named so that it runs after KeysTest: it makes the gateway draw.
class ScreenTest(unittest.TestCase):
    GREEN, BLUE = 0x07E0, 0x001F

    def setUp(self):
        self.handset = quibb_ctl.Handset(rig.runtime_dir)
        self.tmp = tempfile.mkdtemp(dir=rig.sim.tmp)

    def tearDown(self):
        self.handset.close()

    def test_screens(self):
        idle = idle_screen()
        # The idle screen, and the same through quibb-ctl and the module's PNG reader.
        screen = self.handset.screenshot()
        self.assertEqual(pixel_diffs(screen, idle), 0)
        self.assertEqual(len(screen), SIDE * SIDE * 3)
        shot = os.path.join(self.tmp, "shot.png")
        rig.ctl("screenshot", shot, "--scale", "2")
        width, height, pixels = quibb_ctl.read_png(shot)
        self.assertEqual((width, height), (2 * SIDE, 2 * SIDE))
        self.assertEqual(pixels[:6], idle[:3] * 2)

        green = with_lines(idle, 16, 127, rgb565(self.GREEN))
        ref = os.path.join(self.tmp, "green.png")
        quibb_ctl.write_png(ref, SIDE, SIDE, green)
        draw_lines(rig.gateway, 16, 127, self.GREEN)
        self.assertEqual(self.handset.wait_screen(ref, timeout=20), green)

        # A mismatch: the count, the last screen and the diff beside the reference.
        blue = os.path.join(self.tmp, "blue.png")
        write_png(blue, SIDE, SIDE, with_lines(idle, 16, 127, rgb565(self.BLUE)))
        with self.assertRaises(quibb_ctl.ScreenMismatch) as caught:
            self.handset.wait_screen(blue, timeout=0.2, region=(0, 10, 128, 10))
        self.assertEqual(caught.exception.differing, 4 * SIDE)
        self.assertEqual(caught.exception.screen, green)
        _, _, diff = quibb_ctl.read_png(os.path.join(self.tmp, "blue.diff.png"))
        marked = {i // 3 for i in range(0, len(diff), 3) if diff[i:i + 3] == b"\xff\x00\xff"}
        self.assertEqual(marked, set(range(16 * SIDE, 20 * SIDE)))
        # In bytes, with a tolerance that covers the difference.
        self.assertEqual(self.handset.wait_screen(with_lines(green, 16, 127, b"\x04\xff\x04"),
                                                  timeout=0, tolerance=4), green)
        for bad in (os.path.join(self.tmp, "missing.png"), b"short", shot):
            with self.subTest(reference=bad):
                with self.assertRaises(quibb_ctl.BadReference):
                    self.handset.wait_screen(bad, timeout=0)
        with self.assertRaises(ValueError):
            self.handset.wait_screen(green, region=(0, 0, 129, 1))


def _chunk(kind, body, crc=None):
    crc = zlib.crc32(kind + body) if crc is None else crc
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", crc)


def _png(width, height, idat, colour=2, header=None):
    """A PNG of an RGB picture's header (or the header bytes given) and the IDAT data given."""
    header = struct.pack(">IIBBBBB", width, height, 8, colour, 0, 0, 0) if header is None \
        else header
    return (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", header) + _chunk(b"IDAT", idat) +
            _chunk(b"IEND", b""))


def _zeros_stream(size):
    """A zlib stream of size zero bytes, made a MiB at a time."""
    z = zlib.compressobj(9)
    block = bytes(1 << 20)
    out = [z.compress(block) for _ in range(size >> 20)]
    return b"".join(out) + z.compress(bytes(size & ((1 << 20) - 1))) + z.flush()


# Each hostile reference is read in a child limited to 1 GiB of address space, so that a reader
# without bounds fails its case instead of taking the machine's memory.
_READER = r"""
import resource, sys
resource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))
sys.path.insert(0, sys.argv[1])
import quibb_ctl
try:
    if sys.argv[2] == "wait_screen":
        quibb_ctl.Handset(sys.argv[3]).wait_screen(sys.argv[4], timeout=0)
    else:
        quibb_ctl.read_png(sys.argv[4])
    print("read")
except BaseException as e:
    print(type(e).__name__, e)
"""


class ReferenceTest(unittest.TestCase):
    RAW = SIDE * (SIDE * 3 + 1)

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(dir=rig.sim.tmp)

    def place(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def outcome(self, reader, path):
        out = subprocess.run([sys.executable, "-c", _READER,
                              os.path.join(SOURCE_DIR, "tools", "python"), reader,
                              rig.runtime_dir, path], capture_output=True, text=True,
                             timeout=60)
        return out.stdout.strip() or out.stderr.strip()

    def test_hostile_references_are_refused_with_the_reason(self):
        good = zlib.compress(bytes(self.RAW))
        z = zlib.compressobj()
        unended = z.compress(bytes(self.RAW)) + z.flush(zlib.Z_SYNC_FLUSH)
        bad_crc = bytearray(_png(SIDE, SIDE, good))
        bad_crc[-13] ^= 1  # the last byte of the IDAT chunk's CRC
        fifo = os.path.join(self.tmp, "fifo.png")
        os.mkfifo(fifo)
        header = struct.pack(">IIBBBBB", SIDE, SIDE, 8, 2, 0, 0, 0)
        huge = (b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", header) +
                _chunk(b"zzTx", bytes(17 << 20)) + _chunk(b"IDAT", good) + _chunk(b"IEND", b""))
        cases = (
            ("a device", "wait_screen", "/dev/zero", "/dev/zero: not a regular file"),
            ("a FIFO", "wait_screen", fifo, "not a regular file"),
            ("a directory", "wait_screen", self.tmp, "not a regular file"),
            ("17 MiB", "wait_screen", self.place("huge.png", huge),
             "bytes are more than a reference may hold"),
            ("a bad CRC", "wait_screen", self.place("crc.png", bytes(bad_crc)),
             "'IDAT' chunk has a bad CRC"),
            ("64 MiB of pixel data", "wait_screen",
             self.place("bomb.png", _png(SIDE, SIDE, _zeros_stream(64 << 20))),
             "more pixel data than 128 x 128 pixels hold"),
            ("one byte too many", "wait_screen",
             self.place("extra.png", _png(SIDE, SIDE, zlib.compress(bytes(self.RAW + 1)))),
             "more pixel data than 128 x 128 pixels hold"),
            ("too little", "wait_screen",
             self.place("little.png", _png(SIDE, SIDE, zlib.compress(bytes(self.RAW - 1)))),
             "the pixel data is cut short"),
            ("a stream that does not end", "wait_screen",
             self.place("open.png", _png(SIDE, SIDE, unended)), "does not end"),
            ("4096 x 4096 for a reference", "wait_screen",
             self.place("big.png", _png(4096, 4096, b"")), "4096 x 4096 pixels, not 128 x 128"),
            ("4096 x 4096", "read_png", self.place("big.png", _png(4096, 4096, b"")),
             "4096 x 4096 pixels cannot be a display picture"),
            ("2049 x 1", "read_png", self.place("wide.png", _png(2049, 1, zlib.compress(
                bytes(2049 * 3 + 1)))), "2049 x 1 pixels cannot be a display picture"),
            ("a header of 12 bytes", "wait_screen",
             self.place("header.png", _png(SIDE, SIDE, good, header=header[:12])),
             "a header of 12 bytes"),
            ("a cut chunk header", "wait_screen",
             self.place("cut.png", _png(SIDE, SIDE, good)[:8 + 5]),
             "cut short inside a chunk's header"),
        )
        for name, reader, path, reason in cases:
            with self.subTest(name):
                outcome = self.outcome(reader, path)
                self.assertRegex(outcome, "^BadReference .*%s" % reason)
                self.assertIn(path, outcome)
        # The widest picture read_png takes.
        self.assertEqual(self.outcome("read_png", self.place("widest.png", _png(
            2048, 1, zlib.compress(bytes(2048 * 3 + 1))))), "read")

    def test_every_colour_type_and_filter_reads_as_imagemagick_reads_it(self):
        if shutil.which("convert") is None:
            self.skipTest("ImageMagick's convert is not installed")
        base = os.path.join(self.tmp, "base.png")
        subprocess.run(["convert", "-seed", "7", "-size", "128x128", "plasma:fractal", "-depth",
                        "8", base], check=True, capture_output=True)
        grey = os.path.join(self.tmp, "grey.png")
        subprocess.run(["convert", base, "-colorspace", "Gray", grey], check=True)
        alpha = ["-alpha", "set", "-channel", "A", "-evaluate", "set", "50%", "+channel"]
        made = {"palette": [base, "-colors", "50", "PNG8:%s"]}
        for f in range(5):
            made["rgb filter %d" % f] = [base, "-define", "png:color-type=2", "-define",
                                         "png:compression-filter=%d" % f, "%s"]
        made["grey"] = [grey, "-define", "png:color-type=0", "%s"]
        made["grey and alpha"] = [grey] + alpha + ["-define", "png:color-type=4", "%s"]
        made["rgba"] = [base] + alpha + ["-define", "png:color-type=6", "%s"]
        for name, args in made.items():
            with self.subTest(name):
                path = os.path.join(self.tmp, name.replace(" ", "_") + ".png")
                subprocess.run(["convert"] + args[:-1] + [args[-1] % path], check=True)
                want = subprocess.run(["convert", path, "-alpha", "off", "-depth", "8", "rgb:-"],
                                      check=True, capture_output=True).stdout
                self.assertEqual(quibb_ctl.read_png(path), (SIDE, SIDE, want))


class ErrorTest(unittest.TestCase):
    def test_channel_failures(self):
        tmp = tempfile.mkdtemp(dir=rig.sim.tmp)
        with self.assertRaisesRegex(quibb_ctl.NoSimulator, "does not exist"):
            quibb_ctl.Handset(tmp)
        silent = FakeSimulator(tmp, "silent")
        try:
            with quibb_ctl.Handset(tmp, timeout=0.3) as handset:
                with self.assertRaisesRegex(quibb_ctl.NotAnswering, "does not read"):
                    handset.press("5")
        finally:
            silent.close()
        deaf = FakeSimulator(tmp, "deaf")
        left_over = os.path.join(deaf.directory, "simulator")
        try:
            with quibb_ctl.Handset(tmp, timeout=0.3) as handset:
                handset.press("5")
                with self.assertRaisesRegex(quibb_ctl.NotAnswering, "acknowledge"):
                    handset.screenshot()
            self.assertEqual([n for n in os.listdir(deaf.directory) if n != "simulator"], [])
        finally:
            deaf.close()
        dead = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        dead.bind(left_over)
        dead.close()
        with self.assertRaisesRegex(quibb_ctl.NoSimulator, "has ended"):
            quibb_ctl.Handset(tmp)

    def test_unusable_times_are_refused_before_anything_is_sent(self):
        tmp = tempfile.mkdtemp(dir=rig.sim.tmp)
        silent = FakeSimulator(tmp, "silent")
        screen = bytes(SIDE * SIDE * 3)
        calls = {
            "Handset": lambda h, t: quibb_ctl.Handset(tmp, timeout=t),
            "wait_screen": lambda h, t: h.wait_screen(screen, timeout=t),
            "keys": lambda h, t: next(h.keys(timeout=t)),
            "press hold": lambda h, t: h.press("5", hold=t),
            "press gap": lambda h, t: h.press("5", "6", gap=t),
        }
        try:
            with quibb_ctl.Handset(tmp, timeout=0.3) as handset:
                for value in (math.nan, math.inf, -math.inf, -1, -1e-9, None):
                    for name, call in calls.items():
                        if value is None and name == "keys":
                            continue  # keys(timeout=None) runs without end
                        with self.subTest(call=name, value=value):
                            with self.assertRaisesRegex(ValueError, "finite number of seconds"):
                                call(handset, value)
            with self.assertRaises(BlockingIOError):
                silent.sock.recv(64, socket.MSG_DONTWAIT)
        finally:
            silent.close()


if __name__ == "__main__":
    if BINARY is None:
        harness.skip("usage: ctl_python_test.py path/to/quibb-mini")
    harness.need_tools()
    unittest.main(argv=sys.argv[:1], verbosity=2)
