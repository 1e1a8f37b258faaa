"""quibb-mini --headless with no X server at all: two simulators at once, each with its own
runtime directory and gateway, driven separately (one by quibb-ctl, one by quibb_ctl.py); keys
reach their own gateway as mask then 0, screenshots show what their gateway drew, sound plays
through SDL's disk and dummy drivers, a second start in the same directory ends at once, and
SIGTERM ends each with status 0. Without --headless and without a display the program still
refuses."""

import os
import shutil
import signal
import sys
import tempfile

import harness
from ctl_support import (OK, SIDE, SOURCE_DIR, ctl_path, decode_png, draw_lines, idle_screen,
                         let_keys_through, pixel_diffs, rgb565, run_ctl, with_lines)

sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "python"))
import quibb_ctl  # noqa: E402

binary = sys.argv[1]
ctl = ctl_path(binary)
if not os.path.exists(ctl):
    harness.skip("quibb-ctl is not built")
check = harness.Check()
work = tempfile.mkdtemp(prefix="quibb-headless-")
played_file = os.path.join(work, "played.raw")
parts = []


def screen_via_ctl(runtime_dir):
    out = run_ctl(ctl, runtime_dir, "screenshot", "-", text=False)
    if out.returncode != OK:
        return None
    width, height, rgb = decode_png(out.stdout)
    return rgb if (width, height) == (SIDE, SIDE) else None


def screen_via_module(runtime_dir):
    with quibb_ctl.Handset(runtime_dir) as handset:
        return handset.screenshot()


def press_via_module(runtime_dir, key):
    with quibb_ctl.Handset(runtime_dir) as handset:
        handset.press(key)


class Rig:
    """A fake gateway and a headless simulator connected to it."""

    def __init__(self, name, driver, env):
        self.address = harness.loopback_address(name)
        self.gateway = harness.FakeGateway(address=self.address)
        parts.append(self.gateway)
        # x=None: the harness removes DISPLAY from the program's environment.
        self.sim = harness.Simulator(binary, None, gateway_address=self.address,
                                     args=["--headless"],
                                     extra_env=dict(env, SDL_AUDIODRIVER=driver))
        parts.append(self.sim)
        self.sim.start()

    @property
    def runtime_dir(self):
        return self.sim.runtime_dir

    def masks_after(self, before, count):
        harness.wait_for(lambda: len(self.gateway.key_masks()) >= before + count, 5)
        return self.gateway.key_masks()[before:]


os.environ.pop("DISPLAY", None)
os.environ.pop("WAYLAND_DISPLAY", None)
try:
    # The refusal stays as it was for the windowed program.
    plain = harness.Simulator(binary, None)
    parts.append(plain)
    status, _, err = plain.run_to_end()
    check.equal(status, 1, "without --headless and without a display: exit status")
    check.true("cannot open the display: DISPLAY is not set" in err,
               "without --headless the reason is given: %r" % err)

    a = Rig("headless_a", "disk", {"SDL_DISKAUDIOFILE": played_file})
    b = Rig("headless_b", "dummy", {})
    drivers = (
        (a, lambda: run_ctl(ctl, a.runtime_dir, "press", "ok")),
        (b, lambda: press_via_module(b.runtime_dir, "ok")),
    )
    for rig, press_ok in drivers:
        if not let_keys_through(rig.gateway, press_ok):
            raise AssertionError("no key reached the gateway of %s (stderr: %s)" %
                                 (rig.address, rig.sim.proc.stderr.read()
                                  if rig.sim.proc.poll() is not None else "running"))

    # Each is driven on its own: a key reaches its own gateway only.
    cases = (
        ("quibb-ctl press 5", a, b, lambda: run_ctl(ctl, a.runtime_dir, "press", "5")),
        ("Handset().press('5')", b, a, lambda: press_via_module(b.runtime_dir, "5")),
    )
    for what, rig, other, press in cases:
        before, other_before = len(rig.gateway.key_masks()), len(other.gateway.key_masks())
        press()
        check.equal(rig.masks_after(before, 2), [0x0020, 0], what + " at its gateway")
        check.equal(other.gateway.key_masks()[other_before:], [], what + " at the other gateway")

    # The screenshot is the idle screen until a gateway draws, then what that gateway drew.
    idle = idle_screen()
    draws = (
        ("quibb-ctl screenshot", a, screen_via_ctl, 0xF800),
        ("Handset().screenshot()", b, screen_via_module, 0x07E0),
    )
    for what, rig, screen_of, _ in draws:
        got = screen_of(rig.runtime_dir)
        check.true(got == idle, "%s before drawing: %s pixels differ from the idle screen" %
                   (what, "all" if got is None else pixel_diffs(got, idle)))
    for _, rig, _, wire in draws:
        draw_lines(rig.gateway, 16, SIDE - 1, wire)
    for what, rig, screen_of, wire in draws:
        want = with_lines(idle, 16, SIDE - 1, rgb565(wire))
        got = harness.wait_for(lambda: (lambda s: s if s == want else None)(
            screen_of(rig.runtime_dir)), 5) or screen_of(rig.runtime_dir)
        check.true(got == want, "%s after its gateway drew: %s pixels differ" %
                   (what, "all" if got is None else pixel_diffs(got, want)))

    # Sound: the disk driver gets the gateway's PCM; the dummy one takes it silently.
    block = bytes((i * 7 + 1) & 0xFF for i in range(544))
    for rig in (a, b):
        rig.gateway.send_audio_mode(1)
        for _ in range(8):
            rig.gateway.send_audio(block)

    def played():
        return harness.file_bytes(played_file)

    # Each block plays whole, but a slow machine may play silence between two of them.
    check.true(harness.wait_for(lambda: played().count(block) >= 8, 10),
               "the disk driver played the gateway's 8 blocks (%d found in %d bytes)" %
               (played().count(block), len(played())))
    for rig in (a, b):
        rig.gateway.send_audio_mode(0)
    check.true(screen_via_ctl(b.runtime_dir) is not None, "b still answers after its sound")

    # A second start in a's directory finds the lock taken and ends without disturbing a.
    again = harness.Simulator(binary, None, gateway_address=a.address, args=["--headless"],
                              runtime_dir=a.runtime_dir)
    parts.append(again)
    status, _, err = again.run_to_end()
    check.equal(status, 0, "a second start beside a running one: exit status (%s)" % err)
    check.true("an instance already runs in %s (pid %d); it has no window to bring forward"
               % (a.runtime_dir, a.sim.proc.pid) in err,
               "a second start beside a headless one says who runs there: %r" % err)
    before = len(a.gateway.key_masks())
    run_ctl(ctl, a.runtime_dir, "press", "1")
    check.equal(a.masks_after(before, 2), [0x0002, 0], "a still takes keys after that start")

    # SIGTERM is a close request: each ends on its own, with status 0.
    for name, rig, other in (("a", a, b), ("b", b, a)):
        rig.sim.proc.send_signal(signal.SIGTERM)
        status = rig.sim.wait(5)
        check.equal(status, 0, "%s after SIGTERM: exit status" % name)
        if status is None:
            continue
        err = rig.sim.proc.stderr.read()
        check.true("cannot" not in err, "%s wrote no error: %r" % (name, err))
        if other.sim.proc.poll() is None:
            check.true(screen_via_ctl(other.runtime_dir) is not None,
                       "the other one still runs after %s ended" % name)
finally:
    for part in reversed(parts):
        part.stop() if hasattr(part, "stop") else part.close()
    shutil.rmtree(work, ignore_errors=True)

check.finish()
