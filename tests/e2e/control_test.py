"""Another program drives the simulator through the control channel with quibb-ctl: it
registers, hears the keys clicked with the mouse, injects keys and fetches the display."""

import os
import subprocess
import sys
import time

import harness

harness.need_tools()
binary = sys.argv[1]
ctl = os.environ.get("QUIBB_CTL", os.path.join(os.path.dirname(binary), "tools", "ctl", "quibb-ctl"))
check = harness.Check()

address = harness.loopback_address("control")
gateway = harness.FakeGateway(address)
x = harness.XServer()
sim = harness.Simulator(binary, x, gateway_address=address).start()


def run_ctl(*args, timeout=10):
    env = dict(os.environ, XDG_RUNTIME_DIR=sim.runtime_dir)
    return subprocess.run([ctl] + list(args), env=env, capture_output=True, text=True,
                          timeout=timeout)


try:
    window = sim.wait_window()
    left, top, _, _ = sim.geometry(window)
    gateway.wait_connected()
    # Line 20 in pure red; any display line also lets keys through.
    gateway.send_display_line(20, b"\xf8\x00" * 128)

    channel = os.path.join(sim.runtime_dir, "7562DE6C-D6C1-4998-BA8F-D11F83DE9582", "simulator")
    check.true(os.path.exists(channel), "the control channel is open once the window shows")

    out = run_ctl("register")
    check.equal(out.returncode, 0, "register status (%s)" % out.stderr.strip())
    check.equal(out.stdout.strip(), "registered %d" % sim.proc.pid, "register answer")

    # A listener hears the masks of a click on "3" (mask 0x0008), then 0.
    env = dict(os.environ, XDG_RUNTIME_DIR=sim.runtime_dir)
    listener = subprocess.Popen([ctl, "listen", "4"], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
    time.sleep(1.0)
    sim.click(left + 175, top + 350)
    out, err = listener.communicate(timeout=10)
    check.true(out.splitlines()[-2:] == ["key 0x0008", "key 0x0000"],
               "listener heard the click: %r %r" % (out, err))
    harness.wait_for(lambda: len(gateway.key_masks()) >= 2, 3)
    check.equal(gateway.key_masks()[-2:], [0x0008, 0], "the click reached the gateway")

    # An injected key goes to the gateway.
    before = len(gateway.key_masks())
    out = run_ctl("key", "0x0020")
    check.equal(out.returncode, 0, "key status (%s)" % out.stderr.strip())
    harness.wait_for(lambda: len(gateway.key_masks()) > before, 3)
    check.equal(gateway.key_masks()[before:], [0x0020], "the injected key reached the gateway")

    # The display as a picture: 128 x 128, line 20 red.
    picture = os.path.join(sim.tmp, "display.ppm")
    out = run_ctl("display", picture)
    check.equal(out.returncode, 0, "display status (%s)" % out.stderr.strip())
    with open(picture, "rb") as f:
        data = f.read()
    header = b"P6\n128 128\n255\n"
    check.true(data.startswith(header) and len(data) == len(header) + 128 * 128 * 3,
               "a 128 x 128 PPM (%d bytes)" % len(data))
    row = data[len(header) + 20 * 128 * 3:len(header) + 21 * 128 * 3]
    check.equal(row, b"\xf8\x00\x00" * 128, "line 20 is red in the picture")

    out = run_ctl("bogus")
    check.true(out.returncode != 0 and out.stderr.strip() != "", "a bad subcommand is refused")

    x.close_request(window)
    check.equal(sim.wait(10), 0, "exit status")
finally:
    sim.stop()
    gateway.close()
    x.stop()

check.finish()
