"""The pytest plugin end to end, on a small suite of its own in a scratch folder: goldens made
when missing, a wrong golden failing with its expected, actual and diff pictures named in the
JUnit XML, --quibb-update-goldens=changed rewriting only the golden that changed, and the
artifacts kept or dropped as asked. Headless; needs pytest, pytest-xdist and Pillow."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

import harness

BINARY = sys.argv[1]
BUILD = os.path.dirname(BINARY)
SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
PYTHON_DIR = os.path.abspath(os.path.join(SOURCE_DIR, "python"))

SUITE = '''
import pytest

@pytest.mark.quibb_clock("2027-01-03T12:34")
def test_screens(handset, expect_screen):
    expect_screen("home")
    handset.press("ok", wait_change=True)
    expect_screen("menu")
'''


def run_pytest(folder, *args):
    env = dict(os.environ, PYTHONPATH=PYTHON_DIR, PYTHONDONTWRITEBYTECODE="1",
               QUIBB_MINI=BINARY,
               QUIBB_GATEWAY=os.path.join(BUILD, "tools", "gateway", "quibb-gateway"))
    return subprocess.run([sys.executable, "-m", "pytest", "-p", "quibb.plugin", "-p",
                           "no:cacheprovider", "-q", "--quibb-artifacts-dir",
                           os.path.join(folder, "artifacts"), "--junitxml",
                           os.path.join(folder, "junit.xml")] + list(args) + [folder],
                          env=env, capture_output=True, text=True, timeout=120, cwd=folder)


def read(path):
    with open(path, "rb") as f:
        return f.read()


class PluginTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="qpt-")
        with open(os.path.join(self.folder, "test_suite.py"), "w") as f:
            f.write(SUITE)
        self.goldens = os.path.join(self.folder, "goldens", "test_screens")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def golden(self, name):
        return os.path.join(self.goldens, name + ".png")

    def test_goldens_failures_and_updates(self):
        from PIL import Image

        out = run_pytest(self.folder)
        self.assertNotEqual(out.returncode, 0, "a missing golden fails")
        self.assertIn("--quibb-update-goldens=missing", out.stdout)

        out = run_pytest(self.folder, "--quibb-update-goldens=missing")
        self.assertEqual(out.returncode, 0, out.stdout)
        home, menu = read(self.golden("home")), read(self.golden("menu"))
        self.assertNotEqual(home, menu)
        out = run_pytest(self.folder, "--quibb-artifacts=off")
        self.assertEqual(out.returncode, 0, out.stdout)
        self.assertFalse(os.listdir(os.path.join(self.folder, "artifacts")))

        # A wrong golden: a block painted into the menu's picture.
        wrong = Image.open(self.golden("menu")).convert("RGB")
        wrong.paste((255, 255, 0), (10, 40, 30, 50))
        wrong.save(self.golden("menu"))
        out = run_pytest(self.folder)
        self.assertNotEqual(out.returncode, 0)
        self.assertIn("200 pixels differ in the closest frame", out.stdout)
        (case,) = ElementTree.parse(os.path.join(self.folder, "junit.xml")).iter("testcase")
        properties = {(p.get("name"), p.get("value")) for p in case.iter("property")}
        folder = dict(properties)["quibb_artifacts"]
        for name in ("menu.expected.png", "menu.actual.png", "menu.diff.png", "last.png",
                     "capture.pcapng", "capture.html", "simulator.stderr"):
            self.assertIn(("quibb_artifact", "simulator/" + name), properties)
            self.assertTrue(os.path.exists(os.path.join(folder, "simulator", name)), name)
        diff = Image.open(os.path.join(folder, "simulator", "menu.diff.png")).convert("RGB")
        magenta = sum(1 for pixel in diff.getdata() if pixel == (255, 0, 255))
        self.assertEqual(magenta, 200)

        # changed: only the menu's golden is written again, and as it was before.
        home_stat = os.stat(self.golden("home"))
        out = run_pytest(self.folder, "--quibb-update-goldens=changed")
        self.assertEqual(out.returncode, 0, out.stdout)
        self.assertEqual(os.stat(self.golden("home")).st_mtime_ns, home_stat.st_mtime_ns)
        self.assertEqual(read(self.golden("home")), home)
        self.assertEqual(_pixels(read(self.golden("menu"))), _pixels(menu))
        # on: the artifacts of a passing test are kept too.
        out = run_pytest(self.folder, "--quibb-artifacts=on", "-n", "2")
        self.assertEqual(out.returncode, 0, out.stdout)
        self.assertTrue(os.listdir(os.path.join(self.folder, "artifacts")))


def _pixels(png):
    import io
    from PIL import Image
    return Image.open(io.BytesIO(png)).convert("RGB").tobytes()


if __name__ == "__main__":
    try:
        import PIL  # noqa: F401
        import pytest  # noqa: F401
        import xdist  # noqa: F401
    except ImportError as e:
        harness.skip("%s (install python3-pytest, python3-pytest-xdist, python3-pil)" % e)
    unittest.main(argv=sys.argv[:1], verbosity=2)
