"""Clicks on the handset's keys reach the gateway as their masks, then 0; PC keys work too;
a click on the close button ends the program with status 0 and sends no key."""

import sys
import time

import harness

harness.need_tools()
binary = sys.argv[1]
check = harness.Check()

# A point inside each key, in skin pixels at scale 1, and the mask the key sends.
KEYS = (
    ("soft key 1", (50, 318), 0x0400), ("soft key 2", (92, 318), 0x0800),
    ("soft key 3", (132, 318), 0x1000), ("soft key 4", (173, 318), 0x2000),
    ("1", (50, 350), 0x0002), ("3", (175, 350), 0x0008), ("4 left", (50, 414), 0x0010),
    ("2 up", (112, 365), 0x0004), ("5 OK", (112, 415), 0x0020), ("8 down", (112, 462), 0x0100),
    ("6 right", (175, 414), 0x0040), ("7", (45, 470), 0x0080), ("0", (112, 495), 0x0001),
    ("9", (180, 470), 0x0200),
)
CLOSE = (213, 12)
# xdotool key names and the masks they send.
PC_KEYS = (("KP_7", 0x0080), ("Up", 0x0004), ("Return", 0x0020), ("F2", 0x0800), ("0", 0x0001))


def wait_masks(gateway, count, timeout=3):
    return harness.wait_for(lambda: len(gateway.key_masks()) >= count, timeout)


def connect(sim, gateway, window, origin, scale):
    """Sends a display line, then clicks OK until its mask arrives: from then on keys go through."""
    gateway.wait_connected()
    gateway.send_display_line(20)
    ok = KEYS[8][1]
    for _ in range(20):
        sim.click(origin[0] + int(ok[0] * scale), origin[1] + int(ok[1] * scale))
        if wait_masks(gateway, 2, timeout=0.5):
            settle(gateway)
            return True
    return False


def settle(gateway, quiet=1.0, timeout=10):
    """Waits until no mask has come for `quiet` seconds: on a slow run a click made while the
    first one was on its way still arrives, and must not count for the next key."""
    end = time.monotonic() + timeout
    seen = len(gateway.key_masks())
    last_change = time.monotonic()
    while time.monotonic() < end and time.monotonic() - last_change < quiet:
        time.sleep(0.05)
        now = len(gateway.key_masks())
        if now != seen:
            seen, last_change = now, time.monotonic()


for scale in (1.0, 1.5):
    args = [] if scale == 1.0 else ["-d", str(scale)]
    address = harness.loopback_address("skin_keys_%s" % scale)
    gateway = harness.FakeGateway(address)
    x = harness.XServer()
    sim = harness.Simulator(binary, x, gateway_address=address, args=args).start()
    try:
        window = sim.wait_window()
        size = (int(224 * scale), int(572 * scale))
        left, top, _, _ = sim.wait_geometry(window, lambda g: (g[2], g[3]) == size) or \
            sim.geometry(window)
        if not connect(sim, gateway, window, (left, top), scale):
            check.true(False, "scale %s: no key reached the gateway after a display line" % scale)
            continue
        before = len(gateway.key_masks())
        for name, (px, py), mask in KEYS:
            sim.click(left + int(px * scale), top + int(py * scale))
            wait_masks(gateway, before + 2)
            got = gateway.key_masks()[before:]
            check.equal(got, [mask, 0], "scale %s, key %s" % (scale, name))
            before = len(gateway.key_masks())

        if scale == 1.0:
            # PC keys need the keyboard focus, which no window manager hands out here.
            x.run("xdotool", "windowfocus", "--sync", str(window), check=False)
            for name, mask in PC_KEYS:
                x.run("xdotool", "key", "--delay", "50", name)
                wait_masks(gateway, before + 2)
                check.equal(gateway.key_masks()[before:], [mask, 0], "PC key %s" % name)
                before = len(gateway.key_masks())

        sim.click(left + int(CLOSE[0] * scale), top + int(CLOSE[1] * scale))
        check.equal(sim.wait(10), 0, "scale %s: exit status after the close button" % scale)
        time.sleep(0.2)
        check.equal(gateway.key_masks()[before:], [], "scale %s: keys sent by the close" % scale)
    finally:
        sim.stop()
        x.stop()
        gateway.close()

check.finish()
