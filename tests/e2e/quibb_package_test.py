"""The quibb package against the real programs, headless: Gateway and Simulator isolate and
await each other, the demo gateway's --fresh and --clock, the way home, and the Handset's
argument checks, which refuse before anything is sent. Needs Pillow."""

import os
import subprocess
import sys
import tempfile
import unittest

import harness

BINARY = sys.argv[1]
BUILD = os.path.dirname(BINARY)
os.environ["QUIBB_MINI"] = BINARY
os.environ["QUIBB_GATEWAY"] = os.path.join(BUILD, "tools", "gateway", "quibb-gateway")
PYTHON_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "python"))
sys.path.insert(0, PYTHON_DIR)


def keys_logged(gateway):
    with open(gateway.log_path) as log:
        return [line for line in log.read().splitlines() if line.startswith("key ")]


class PackageTest(unittest.TestCase):
    def test_fresh_connections_start_at_home_with_default_settings(self):
        import quibb
        for fresh in (True, False):
            with self.subTest(fresh=fresh), quibb.Gateway(fresh=fresh, clock="09:30") as gw:
                with quibb.Simulator(gw) as sim:
                    home = sim.handset.wait_idle(200)
                    sim.handset.press("ok", "down", "down", "ok", "ok", "up")   # volume 6
                    volume6 = sim.handset.wait_idle(200)
                with quibb.Simulator(gw) as sim:
                    screen = sim.handset.wait_idle(200)
                    self.assertEqual(screen.tobytes(), (home if fresh else volume6).tobytes())

    def test_the_home_chord_and_the_frozen_clock(self):
        import quibb
        with quibb.Gateway(clock="2027-01-03T12:34") as gw, quibb.Simulator(gw) as sim:
            home = sim.handset.wait_idle(200)
            for keys in (("ok", "down"), ("soft4", "3", "0"), ("ok", "down", "down", "ok")):
                with self.subTest(keys=keys):
                    sim.handset.press(*keys, wait_change=True)
                    sim.handset.chord("soft1", "soft4")
                    self.assertEqual(sim.handset.expect_screen(home, timeout=2).tobytes(),
                                     home.tobytes())
            # The clock stays at 12:34 on Sunday 3 January, whatever the time says.
            self.assertEqual(sim.handset.wait_idle(300).tobytes(), home.tobytes())

    def test_bad_arguments_are_refused_before_anything_is_sent(self):
        import quibb
        with quibb.Gateway() as gw, quibb.Simulator(gw) as sim:
            h = sim.handset
            h.wait_idle(100)
            before = keys_logged(gw)
            cases = [
                ("press(5)", lambda: h.press(5), "named by strings"),
                ("press(ok, hold=-1)", lambda: h.press("ok", hold=-1), "hold"),
                ("press(ok, gap=inf)", lambda: h.press("ok", "1", gap=float("inf")), "gap"),
                ("press(nokey)", lambda: h.press("ok", "nokey"), "unknown key"),
                ("mask('0x20')", lambda: h.mask("0x20"), "an int"),
                ("mask(1.5)", lambda: h.mask(1.5), "an int"),
                ("mask(True)", lambda: h.mask(True), "an int"),
                ("chord()", lambda: h.chord(), "at least one key"),
                ("expect_screen mask", lambda: h.expect_screen(b"\0" * 49152,
                                                               masks=[(0, 0, 200, 10)]),
                 "inside"),
                ("expect_screen mask of floats", lambda: h.expect_screen(
                    b"\0" * 49152, masks=[(0, 0, 1.5, 10)]), "whole numbers"),
                ("expect_screen max_diff_pixels", lambda: h.expect_screen(
                    b"\0" * 49152, max_diff_pixels=-1), "max_diff_pixels"),
                ("wait_idle", lambda: h.wait_idle("100"), "milliseconds"),
                ("wait_screen diff", lambda: h.wait_screen(b"\0" * 49152, diff=3), "diff"),
            ]
            for name, call, reason in cases:
                with self.subTest(name):
                    with self.assertRaisesRegex(ValueError, reason):
                        call()
            self.assertEqual(keys_logged(gw), before, "a refused call sent no key")

    def test_a_display_shows_the_window_and_drives_it_alike(self):
        import quibb
        harness.need_tools()
        x = harness.XServer()
        try:
            with quibb.Gateway(clock="09:30") as gw, quibb.Simulator(gw, display=x.display) as sim:
                self.assertTrue(harness.wait_for(lambda: '"QUIBB! Mini"' in x.run(
                    "xwininfo", "-root", "-tree", check=False), 10), "no window on the display")
                sim.handset.press("ok", wait_change=True)
                with quibb.Gateway(clock="09:30") as gw2, quibb.Simulator(gw2) as headless:
                    headless.handset.press("ok", wait_change=True)
                    self.assertEqual(sim.handset.wait_idle(200).tobytes(),
                                     headless.handset.wait_idle(200).tobytes())
        finally:
            x.stop()

    def test_diff_false_writes_no_picture_and_leaves_stdin_alone(self):
        import quibb
        with quibb.Gateway() as gw, quibb.Simulator(gw) as sim:
            script = ("import sys; sys.path.insert(0, %r)\n"
                      "import quibb\n"
                      "h = quibb.Handset(%r)\n"
                      "try:\n"
                      "    h.wait_screen(b'\\0' * 49152, timeout=0, diff=False)\n"
                      "except quibb.ScreenMismatch as e:\n"
                      "    print('mismatch', e)\n" % (PYTHON_DIR, sim.runtime_dir))
            with tempfile.TemporaryFile("w+b") as stdin:
                out = subprocess.run([sys.executable, "-c", script], stdin=stdin,
                                     capture_output=True, text=True, timeout=30)
                self.assertTrue(out.stdout.startswith("mismatch"), out.stdout + out.stderr)
                self.assertNotIn("marked in", out.stdout)
                stdin.seek(0, os.SEEK_END)
                self.assertEqual(stdin.tell(), 0, "nothing went to fd 0")


if __name__ == "__main__":
    try:
        import PIL  # noqa: F401
    except ImportError:
        harness.skip("Pillow is not installed (python3-pil)")
    unittest.main(argv=sys.argv[:1], verbosity=2)
