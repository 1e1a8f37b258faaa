"""tools/python/quibb_ctl.py against the real simulator: keys reach the gateway as mask then 0,
clicks come out of keys(), screenshot() is the idle screen, wait_screen() waits for the
gateway's drawing and reports a mismatch; its errors are those of quibb-ctl, and its key table
and PNG reader agree with the program's."""

import os
import socket
import sys
import tempfile
import unittest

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


if __name__ == "__main__":
    if BINARY is None:
        harness.skip("usage: ctl_python_test.py path/to/quibb-mini")
    harness.need_tools()
    unittest.main(argv=sys.argv[:1], verbosity=2)
