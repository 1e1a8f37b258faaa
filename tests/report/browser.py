"""Headless Chromium for the report's tests, through Debian's chromium, chromium-driver and
python3-selenium. Each browser gets a fresh profile and is started without anything that would
reach the network (no background networking, component updates, sync or first-run pages).

Debian's Selenium lies in /usr/lib/python3/dist-packages; an interpreter of another
installation (pyenv, a virtual environment) gets that folder on its path when it lacks
Selenium itself.
"""

import os
import shutil
import sys
import tempfile

SKIP = 77
CHROMIUM_NAMES = ("chromium", "chromium-browser")
DRIVER_NAMES = ("chromedriver",)
DEBIAN_MODULES = "/usr/lib/python3/dist-packages"


def find(names, extra=("/usr/bin", "/usr/lib/chromium")):
    for name in names:
        path = shutil.which(name)
        if path:
            return path
        for folder in extra:
            candidate = os.path.join(folder, name)
            if os.access(candidate, os.X_OK):
                return candidate
    return None


def skip_without_chromium():
    """Skips the test (exit 77) only when there is no Chromium at all; a Chromium without its
    driver or Selenium is a broken setup, and fails."""
    if find(CHROMIUM_NAMES) is None:
        print("SKIP: chromium is not installed (scripts/install-deps installs chromium, "
              "chromium-driver and python3-selenium)")
        sys.exit(SKIP)


def _selenium():
    try:
        import selenium  # noqa: F401
    except ImportError:
        if os.path.isdir(DEBIAN_MODULES) and DEBIAN_MODULES not in sys.path:
            sys.path.append(DEBIAN_MODULES)
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    return webdriver, Service


class Browser:
    """A headless Chromium at a given window size; use as a context manager."""

    def __init__(self, width=1400, height=1000):
        skip_without_chromium()
        chromium = find(CHROMIUM_NAMES)
        driver_path = find(DRIVER_NAMES)
        if driver_path is None:
            raise RuntimeError("chromium is installed but chromedriver is not "
                               "(install chromium-driver)")
        webdriver, Service = _selenium()
        self.profile = tempfile.mkdtemp(prefix="quibb-report-chromium-")
        options = webdriver.ChromeOptions()
        options.binary_location = chromium
        for flag in ("--headless", "--disable-gpu", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--no-first-run",
                     "--user-data-dir=" + self.profile, "--window-size=%d,%d" % (width, height),
                     "--hide-scrollbars", "--force-device-scale-factor=1"):
            options.add_argument(flag)
        if os.geteuid() == 0:
            # Chromium's sandbox refuses to run as root.
            options.add_argument("--no-sandbox")
        self.log = os.path.join(self.profile, "chromedriver.log")
        service = Service(executable_path=driver_path, log_path=self.log)
        try:
            self.driver = webdriver.Chrome(service=service, options=options)
        except Exception:
            shutil.rmtree(self.profile, ignore_errors=True)
            raise
        self.driver.set_page_load_timeout(60)
        self.driver.set_script_timeout(60)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)

    def open(self, path, timeout=60):
        """Loads a report and waits until its script has run; returns the load time in s."""
        self.driver.get("file://" + os.path.abspath(path))
        return self.wait("return document.body.classList.contains('ready') && "
                         "performance.now()", timeout)

    def wait(self, script, timeout=20):
        import time
        end = time.monotonic() + timeout
        while True:
            value = self.driver.execute_script(script)
            if value:
                return value
            if time.monotonic() > end:
                errors = self.console_errors()
                raise AssertionError("timed out waiting for %s; console: %s" % (script, errors))
            time.sleep(0.05)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def console_errors(self):
        try:
            return [entry["message"] for entry in self.driver.get_log("browser")
                    if entry.get("level") == "SEVERE"]
        except Exception:
            return []

    def canvas_rgb(self, element_id):
        """The canvas's 128 x 128 pixels as RGB bytes, rows top-down."""
        data = self.js("var c = document.getElementById(arguments[0]);"
                       "return Array.from(c.getContext('2d').getImageData(0, 0, c.width, "
                       "c.height).data);", element_id)
        rgba = bytes(data)
        return b"".join(rgba[i:i + 3] for i in range(0, len(rgba), 4))

    def screenshot(self, path, width=None, full_page=True):
        """A PNG of the page; full_page grows the window to the document's height first."""
        driver = self.driver
        if width is not None or full_page:
            size = driver.get_window_size()
            w = width or size["width"]
            driver.set_window_size(w, size["height"])
            if full_page:
                height = self.js("return Math.ceil(document.documentElement.scrollHeight)")
                driver.set_window_size(w, max(400, height))
        driver.save_screenshot(path)
        return path
