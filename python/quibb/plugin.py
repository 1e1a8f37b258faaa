"""The pytest plugin: fixtures that give each test a fresh simulator and gateway.

Loaded by its entry point once the package is installed (pip install ./python), or with
`pytest -p quibb.plugin`. Fixtures:

- `handset`: a quibb.Handset of a fresh headless simulator connected to a fresh gateway; the
  simulator is `handset.simulator`, the gateway `handset.gateway`.
- `handset_factory`: `handset_factory(gateway=None, clock=None, **simulator_options)` makes
  more (each its own simulator; a gateway of its own unless one is given).
- `golden`: `golden("home")` is the path of this test's golden picture home.png, in
  `<test file's folder>/goldens/<test name>/`.

Options:
  --quibb-gateway=CMD|ADDR:PORT  a gateway command of your own ({address} and {port} filled in)
                                 or an address to dial; default: the demo gateway
  --quibb-clock=T                freeze the demo gateway's clock (HH:MM or YYYY-MM-DDTHH:MM)
  --quibb-update-goldens=missing|changed|all
                                 write goldens instead of comparing: only those missing, those
                                 missing or different, or every one
  --quibb-artifacts=retain-on-failure|on|off
                                 keep each test's folder (last screenshot, expected, actual and
                                 diff pictures, the capture and its session report, the trace and
                                 stderr) when it fails
                                 (default), always, or never; under --quibb-artifacts-dir
                                 (default quibb-artifacts), one folder a test
  --quibb-headed                 show the window on the current X display ($DISPLAY)

Safe under pytest-xdist (-n N): each simulator has its own runtime directory and each gateway
its own loopback address and free port, so workers share nothing.
"""

import os
import re
import shutil

import pytest

from quibb.handset import ScreenMismatch, as_image, difference_mask, check_masks
from quibb.instances import Gateway, Simulator

_UPDATE_CHOICES = ("missing", "changed", "all")
_ARTIFACT_CHOICES = ("retain-on-failure", "on", "off")


def pytest_addoption(parser):
    group = parser.getgroup("quibb", "handset simulator")
    group.addoption("--quibb-gateway", default=None,
                    help="a gateway command ({address} and {port} are filled in) or ADDR:PORT "
                         "to dial; default: the demo gateway quibb-gateway")
    group.addoption("--quibb-clock", default=None,
                    help="freeze the demo gateway's clock: HH:MM or YYYY-MM-DDTHH:MM")
    group.addoption("--quibb-update-goldens", default=None, choices=_UPDATE_CHOICES,
                    help="write golden pictures instead of failing: missing, changed or all")
    group.addoption("--quibb-artifacts", default="retain-on-failure", choices=_ARTIFACT_CHOICES,
                    help="keep each test's artifacts: retain-on-failure (default), on, off")
    group.addoption("--quibb-artifacts-dir", default="quibb-artifacts",
                    help="where the artifacts' folders go (default ./quibb-artifacts)")
    group.addoption("--quibb-headed", action="store_true",
                    help="show the simulator's window on $DISPLAY instead of running headless")


def pytest_configure(config):
    config.addinivalue_line("markers", "quibb_clock(T): freeze the demo gateway's clock at T")


def _test_folder_name(nodeid):
    return re.sub(r"[^A-Za-z0-9_.-]+", "_", nodeid).strip("_")[:150]


@pytest.hookimpl(tryfirst=True, hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, "_quibb_report_" + report.when, report)


class _TestRun:
    """One test's simulators, gateways and artifacts folder."""

    def __init__(self, request):
        self.request = request
        config = request.config
        self.headed = config.getoption("--quibb-headed")
        self.gateway_option = config.getoption("--quibb-gateway")
        marker = request.node.get_closest_marker("quibb_clock")
        self.clock = marker.args[0] if marker else config.getoption("--quibb-clock")
        self.mode = config.getoption("--quibb-artifacts")
        base = os.path.abspath(config.getoption("--quibb-artifacts-dir"))
        self.folder = os.path.join(base, _test_folder_name(request.node.nodeid))
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(self.folder)
        self.instances = []
        self.handsets = []

    def gateway(self, clock=None):
        option = self.gateway_option
        if option and re.fullmatch(r"\d+\.\d+\.\d+\.\d+(:\d+)?", option):
            gateway = Gateway(address=option)
        elif option:
            gateway = Gateway(command=option,
                              work_dir=os.path.join(self.folder, "gateway%d" % len(self.instances)))
        else:
            gateway = Gateway(clock=clock or self.clock,
                              work_dir=os.path.join(self.folder, "gateway%d" % len(self.instances)))
        self.instances.append(gateway)
        return gateway.start()

    def handset(self, gateway=None, clock=None, **options):
        if gateway is None:
            gateway = self.gateway(clock)
        n = len(self.handsets)
        work = os.path.join(self.folder, "simulator%d" % n if n else "simulator")
        os.makedirs(work, exist_ok=True)
        options.setdefault("capture", os.path.join(work, "capture.pcapng"))
        options.setdefault("trace", True)
        if self.headed:
            display = os.environ.get("DISPLAY")
            if not display:
                pytest.fail("--quibb-headed needs an X display in $DISPLAY")
            options.setdefault("display", display)
        simulator = Simulator(gateway, work_dir=work, **options)
        self.instances.append(simulator)
        simulator.start()
        handset = simulator.handset
        handset.simulator = simulator
        handset.gateway = gateway
        handset.artifacts = work
        handset.last_screen = None
        self.handsets.append(handset)
        return handset

    def finish(self):
        node = self.request.node
        failed = any(getattr(getattr(node, "_quibb_report_" + when, None), "failed", False)
                     for when in ("setup", "call"))
        for handset in self.handsets:
            # The last screen, for the record, while the simulator still runs.
            try:
                handset.screenshot_image().save(os.path.join(handset.artifacts, "last.png"))
            except Exception:
                pass
        for instance in reversed(self.instances):
            instance.stop()
        keep = self.mode == "on" or (self.mode == "retain-on-failure" and failed)
        if not keep:
            shutil.rmtree(self.folder, ignore_errors=True)
            return
        if failed:
            self._write_reports()
        record = self.request.node.user_properties
        record.append(("quibb_artifacts", self.folder))
        for root, _, files in os.walk(self.folder):
            for name in sorted(files):
                path = os.path.join(root, name)
                record.append(("quibb_artifact", os.path.relpath(path, self.folder)))


    def _write_reports(self):
        """A session report (report.html) beside each capture of a failed test."""
        from quibb.report.cli import ReportError, build_report
        for root, _, files in os.walk(self.folder):
            for name in files:
                if not name.endswith(".pcapng"):
                    continue
                path = os.path.join(root, name)
                try:
                    build_report(path, os.path.join(root, name[:-len(".pcapng")] + ".html"))
                except (ReportError, OSError, ValueError):
                    pass  # the capture itself stays; a report is a convenience


@pytest.fixture
def _quibb_run(request):
    run = _TestRun(request)
    yield run
    run.finish()


@pytest.fixture
def handset_factory(_quibb_run):
    """handset_factory(gateway=None, clock=None, **simulator_options) -> a fresh Handset."""
    return _quibb_run.handset


@pytest.fixture
def handset(handset_factory):
    """A fresh simulator connected to a fresh gateway, driven through its one Handset."""
    return handset_factory()


class _Goldens:
    """goldens beside the test file: <folder>/goldens/<test name>/<name>.png."""

    def __init__(self, request):
        self.mode = request.config.getoption("--quibb-update-goldens")
        name = re.sub(r"[^A-Za-z0-9_.-]+", "_", request.node.name)
        self.folder = os.path.join(os.path.dirname(str(request.node.fspath)), "goldens", name)

    def path(self, name):
        return os.path.join(self.folder, name + ".png")


@pytest.fixture
def golden(request):
    """golden(name) -> the path of this test's golden picture `name`."""
    goldens = _Goldens(request)
    return goldens.path


@pytest.fixture
def expect_screen(request, _quibb_run):
    """expect_screen(name, target=None, **options): the Handset's expect_screen (target, else the
    test's first handset) against this test's golden `name`, or, with --quibb-update-goldens,
    the golden written from the settled screen."""
    goldens = _Goldens(request)

    def expect(name, target=None, masks=(), max_diff_pixels=0, tolerance=0, timeout=5.0,
               quiet_ms=300):
        if target is None:
            target = (_quibb_run.handsets[0] if _quibb_run.handsets
                      else request.getfixturevalue("handset"))
        path = goldens.path(name)
        mode = goldens.mode
        exists = os.path.exists(path)
        if mode == "all" or (mode in ("missing", "changed") and not exists):
            return _write_golden(target, path, quiet_ms, timeout)
        if not exists:
            pytest.fail("no golden %s; run with --quibb-update-goldens=missing to make it" % path)
        try:
            return target.expect_screen(path, masks=masks, max_diff_pixels=max_diff_pixels,
                                        tolerance=tolerance, timeout=timeout, name=name)
        except ScreenMismatch:
            if mode != "changed":
                raise
            screen = target.wait_idle(quiet_ms, timeout)
            _, count = difference_mask(screen, as_image(path), check_masks(masks), tolerance)
            if count > max_diff_pixels:
                screen.save(path)
            return screen

    return expect


def _write_golden(target, path, quiet_ms, timeout):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    screen = target.wait_idle(quiet_ms, timeout)
    screen.save(path)
    return screen
