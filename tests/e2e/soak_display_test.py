"""bench/soak/soak's --display: its Xvfb goes on the display number given, or on the first free
one of a range, so that a soak keeps clear of other X servers; without it Xvfb picks the lowest
free number as before; numbers and ranges that cannot be displays are refused."""

import contextlib
import importlib.machinery
import importlib.util
import io
import os
import shutil
import sys
import unittest

import harness

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BINARY = sys.argv[1] if len(sys.argv) > 1 else None
SCREEN = "320x240x24"


def load_soak():
    loader = importlib.machinery.SourceFileLoader(
        "soak_runner", os.path.join(SOURCE_DIR, "bench", "soak", "soak"))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


soak = load_soak()


def free_block(size):
    """The first of size display numbers in a row that no server holds, far above the ones that
    servers picking the lowest free number take."""
    for base in range(20000 + os.getpid() % 1000 * 16, 60000, size):
        if not any(os.path.exists(path % n) for n in range(base, base + size)
                   for path in ("/tmp/.X%d-lock", "/tmp/.X11-unix/X%d")):
            return base
    raise AssertionError("no free block of display numbers")


class DisplayTest(unittest.TestCase):
    def test_the_option_takes_a_number_or_a_range(self):
        for text, want in (("7", range(7, 8)), ("5-9", range(5, 10)), ("0", range(0, 1)),
                           ("65535", range(65535, 65536))):
            with self.subTest(display=text):
                self.assertEqual(soak.parse_args([BINARY, "--display", text]).display, want)
        self.assertIsNone(soak.parse_args([BINARY]).display)
        for text in ("9-5", "x", "-3", "1-", "1-2-3", " 4", "65536", "0-65536", ""):
            with self.subTest(display=text):
                err = io.StringIO()
                with contextlib.redirect_stderr(err), self.assertRaises(SystemExit) as caught:
                    soak.parse_args([BINARY, "--display", text])
                self.assertEqual(caught.exception.code, 2)
                self.assertIn("--display wants", err.getvalue())

    def test_servers_take_free_numbers_of_the_range(self):
        base = free_block(3)
        numbers = range(base, base + 3)
        servers = []
        try:
            servers.append(soak.XServer(SCREEN, numbers))
            servers.append(soak.XServer(SCREEN, numbers))
            first, second = (x.number for x in servers)
            self.assertIn(first, numbers)
            self.assertIn(second, numbers)
            self.assertNotEqual(first, second)
            for x in servers:
                self.assertEqual(x.display, ":%d" % x.number)
                self.assertTrue(os.path.exists("/tmp/.X11-unix/X%d" % x.number))
                self.assertIsNone(x.proc.poll())
            # A number that is taken is not shared.
            with self.assertRaisesRegex(RuntimeError, "display :%d: taken" % first):
                soak.XServer(SCREEN, range(first, first + 1))
            # Without a number Xvfb picks one itself, outside the block here.
            servers.append(soak.XServer(SCREEN))
            self.assertNotIn(servers[-1].number, (first, second))
        finally:
            for x in servers:
                x.stop()
        for x in servers:
            self.assertIsNotNone(x.proc.poll())


if __name__ == "__main__":
    if BINARY is None:
        harness.skip("usage: soak_display_test.py path/to/quibb-mini")
    if shutil.which("Xvfb") is None:
        harness.skip("Xvfb is not installed")
    unittest.main(argv=sys.argv[:1], verbosity=2)
