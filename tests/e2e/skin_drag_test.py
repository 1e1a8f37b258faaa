"""Dragging the skin by its background moves the window with the pointer, also when the
pointer moves faster than the window follows, and sends no key; a key hovered afterwards is
drawn lit."""

import sys
import time

import harness

harness.need_tools()
binary = sys.argv[1]
check = harness.Check()

address = harness.loopback_address("skin_drag")
gateway = harness.FakeGateway(address)
x = harness.XServer()
sim = harness.Simulator(binary, x, gateway_address=address).start()
OK = (112, 415)


def read_ppm(path):
    """(width, height, RGB bytes) of a binary PPM."""
    with open(path, "rb") as f:
        data = f.read()
    fields = []
    i = 0
    while len(fields) < 4:
        while data[i:i + 1].isspace():
            i += 1
        if data[i:i + 1] == b"#":
            i = data.index(b"\n", i)
            continue
        j = i
        while not data[j:j + 1].isspace():
            j += 1
        fields.append(data[i:j])
        i = j
    if fields[0] != b"P6" or fields[3] not in (b"255", b"65535"):
        raise AssertionError("not a PPM of 8 or 16 bits: %r" % fields)
    width, height = int(fields[1]), int(fields[2])
    pixels = data[i + 1:]
    if fields[3] == b"65535":
        pixels = pixels[0::2]  # the high byte of each big-endian sample
    return width, height, pixels


def pixel(image, px, py):
    offset = 3 * (py * image[0] + px)
    return image[2][offset:offset + 3]

try:
    window = sim.wait_window()
    left, top, _, _ = sim.wait_geometry(window, lambda g: (g[2], g[3]) == (224, 572)) or \
        sim.geometry(window)
    gateway.wait_connected()
    gateway.send_display_line(20)
    # Keys go through once the display line has been handled.
    for _ in range(20):
        sim.click(left + OK[0], top + OK[1])
        if harness.wait_for(lambda: len(gateway.key_masks()) >= 2, 0.5):
            break
    harness.wait_for(lambda: len(gateway.key_masks()) >= 2, 3)
    check.true(len(gateway.key_masks()) >= 2, "keys reach the gateway before the drag")
    before = len(gateway.key_masks())

    # Press on the background beside the display, move in steps, release.
    start = (left + 8, top + 200)
    x.run("xdotool", "mousemove", str(start[0]), str(start[1]))
    time.sleep(0.1)
    x.run("xdotool", "mousedown", "1")
    time.sleep(0.1)
    for step in range(1, 11):
        x.run("xdotool", "mousemove", str(start[0] + 12 * step), str(start[1] + 7 * step))
        time.sleep(0.03)
    moved = sim.wait_geometry(window, lambda g: (g[0], g[1]) == (left + 120, top + 70))
    x.run("xdotool", "mouseup", "1")
    check.equal(moved and moved[:2], (left + 120, top + 70), "window position after the drag")
    left, top, _, _ = sim.geometry(window)

    # Again with the moves in one burst, faster than the window can follow: events then come
    # from before the window's last moves took effect, and the window must still end where the
    # pointer's displacement puts it.
    start = (left + 8, top + 200)
    x.run("xdotool", "mousemove", str(start[0]), str(start[1]))
    time.sleep(0.1)
    x.run("xdotool", "mousedown", "1")
    time.sleep(0.1)
    burst = []
    for step in range(1, 21):
        burst += ["mousemove", str(start[0] - 5 * step), str(start[1] + 3 * step)]
    x.run("xdotool", *burst)
    moved = sim.wait_geometry(window, lambda g: (g[0], g[1]) == (left - 100, top + 60))
    x.run("xdotool", "mouseup", "1")
    check.equal(moved and moved[:2], (left - 100, top + 60), "window position after a fast drag")
    left, top, _, _ = sim.geometry(window)

    # The pointer no longer moves the window once the button is up.
    x.run("xdotool", "mousemove", str(left + 30), str(top + 100))
    time.sleep(0.3)
    check.equal(sim.geometry(window)[:2], (left, top), "window position after the release")
    check.equal(gateway.key_masks()[before:], [], "keys sent by the drag")

    # Hovering OK lights it: the picture changes inside the OK disc and nowhere outside the
    # keypad area.
    idle = read_ppm(sim.screenshot(window, "/tmp/skin_drag_idle.ppm"))
    x.run("xdotool", "mousemove", str(left + OK[0]), str(top + OK[1]))
    time.sleep(0.5)
    lit = read_ppm(sim.screenshot(window, "/tmp/skin_drag_hover_ok.ppm"))
    check.equal((lit[0], lit[1]), (224, 572), "screenshot size")
    changed = [(px, py) for py in range(572) for px in range(224)
               if pixel(idle, px, py) != pixel(lit, px, py)]
    in_ok = [p for p in changed if 84 <= p[0] <= 140 and 387 <= p[1] <= 443]
    outside = [p for p in changed if not (28 <= p[0] < 200 and 288 <= p[1] < 524)]
    check.true(len(in_ok) > 1000, "pixels lit inside the OK disc: %d" % len(in_ok))
    check.equal(outside[:5], [], "pixels changed outside the keypad area")
    # A click at the new place still works the key under the pointer.
    sim.click(left + OK[0], top + OK[1])
    harness.wait_for(lambda: len(gateway.key_masks()) >= before + 2, 3)
    check.equal(gateway.key_masks()[before:], [0x0020, 0], "OK after the drag")
finally:
    sim.stop()
    x.stop()
    gateway.close()

check.finish()
