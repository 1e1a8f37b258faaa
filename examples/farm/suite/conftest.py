"""Fixtures of the example suite: each pytest-xdist worker drives a simulator of its own.

`quibb-farm-run suite DIR -n N` starts a gateway and a headless simulator for each of the N
workers in slots 1 to N, waits until all are connected and runs pytest; worker gwK drives slot
K + 1 through $QUIBB_FARM_DIR/h<slot> with the Python client. QUIBB_SHARD=I/COUNT (set from
JOB_COMPLETION_INDEX in an Indexed Job) keeps every COUNT-th test from the I-th on, the same
split in every worker.
"""

import os
import time

import pytest
from quibb_ctl import SIDE, Handset

SOFT_BAR = (0, 114, SIDE, 14)  # the soft keys' labels
TITLE = (0, 16, SIDE, 14)      # a screen's title


def region_of(screen, region):
    x, y, w, h = region
    return b"".join(screen[((y + r) * SIDE + x) * 3:((y + r) * SIDE + x + w) * 3]
                    for r in range(h))


def pytest_collection_modifyitems(config, items):
    shard = os.environ.get("QUIBB_SHARD")
    if not shard:
        return
    index, count = (int(part) for part in shard.split("/"))
    if not 0 <= index < count:
        raise pytest.UsageError("QUIBB_SHARD=%s: the index is 0 to COUNT - 1" % shard)
    kept = [item for n, item in enumerate(items) if n % count == index]
    config.hook.pytest_deselected(items=[item for item in items if item not in kept])
    items[:] = kept


class Phone:
    """The worker's simulator, with waits for what its screen shows."""

    def __init__(self, handset):
        self.handset = handset
        self.home_bar = None

    def screen(self):
        return self.handset.screenshot()

    def press(self, *keys):
        self.handset.press(*keys)

    def wait_change(self, before, region=(0, 0, SIDE, SIDE), timeout=3.0):
        """The first screen whose region differs from that of `before`."""
        end = time.monotonic() + timeout
        while True:
            screen = self.screen()
            if region_of(screen, region) != region_of(before, region):
                return screen
            if time.monotonic() > end:
                raise AssertionError("the screen did not change in %g s" % timeout)
            time.sleep(0.02)

    def wait_region(self, region, want, timeout=3.0):
        end = time.monotonic() + timeout
        while True:
            screen = self.screen()
            if region_of(screen, region) == want:
                return screen
            if time.monotonic() > end:
                raise AssertionError("the region %r did not come back in %g s" % (region,
                                                                                 timeout))
            time.sleep(0.02)

    def at_home(self):
        return region_of(self.screen(), SOFT_BAR) == self.home_bar

    def go_home(self):
        # Back from any screen of the demo leads home in at most three steps.
        for _ in range(4):
            if self.at_home():
                return
            self.press("soft4")
            time.sleep(0.15)
        assert self.at_home(), "could not get back to the home screen"


@pytest.fixture(scope="session")
def phone_session():
    worker = os.environ.get("PYTEST_XDIST_WORKER", "gw0")
    slot = int(worker[2:]) + 1
    runtime_dir = os.path.join(os.environ.get("QUIBB_FARM_DIR", "/farm"), "h%d" % slot)
    with Handset(runtime_dir) as handset:
        phone = Phone(handset)
        # Fresh from its start the simulator shows the gateway's home screen.
        phone.home_bar = region_of(phone.screen(), SOFT_BAR)
        yield phone


@pytest.fixture
def phone(phone_session):
    """The simulator at its home screen, brought back there after the test."""
    phone_session.go_home()
    yield phone_session
    phone_session.go_home()
