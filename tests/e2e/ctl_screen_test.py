"""quibb-ctl screenshot saves the display as a PNG that equals the idle pictures of res/ turned
into RGB (also scaled, also to stdout, also as the old PPM); wait-screen succeeds once the
gateway draws the reference and fails after its timeout with the count of differing pixels and
a picture that marks exactly those."""

import os
import subprocess
import sys

import harness
from ctl_support import (BAD_REFERENCE, MISMATCH, OK, SIDE, Rig, decode_png, draw_lines,
                         idle_screen, pixel_diffs, read_png, rgb565, with_lines, write_png)

binary = sys.argv[1]
check = harness.Check()
rig = Rig(binary, "ctl_screen")
tmp = rig.sim.tmp
idle = idle_screen()
GREEN, RED = 0x07E0, 0xF800


def path(name):
    return os.path.join(tmp, name)


try:
    # The idle screen, as a file, on stdout, and in the old PPM form.
    out = rig.ctl("screenshot", path("idle.png"))
    check.equal(out.returncode, OK, "screenshot status (%s)" % out.stderr.strip())
    width, height, pixels = read_png(path("idle.png"))
    check.equal((width, height), (SIDE, SIDE), "screenshot size")
    check.true(pixels == idle, "screenshot equals the idle pictures (%d pixels differ)" %
               pixel_diffs(pixels, idle))

    out = rig.ctl("screenshot", "-", text=False)
    check.true(out.returncode == OK and decode_png(out.stdout) == (SIDE, SIDE, idle),
               "screenshot - writes the idle screen to stdout")

    for scale in (2, 3):
        out = rig.ctl("screenshot", path("big.png"), "--scale", scale)
        width, height, big = read_png(path("big.png"))
        want = b"".join(idle[((y // scale) * SIDE + x // scale) * 3:][:3]
                        for y in range(SIDE * scale) for x in range(SIDE * scale))
        check.true((width, height) == (SIDE * scale,) * 2 and big == want,
                   "--scale %d repeats each pixel %d x %d times" % (scale, scale, scale))

    out = rig.ctl("display", path("idle.ppm"))
    with open(path("idle.ppm"), "rb") as f:
        check.equal(f.read(), b"P6\n128 128\n255\n" + idle, "display writes the idle PPM")

    # References: the idle status bar above a green or a red main area.
    green = with_lines(idle, 16, 127, rgb565(GREEN))
    red = with_lines(idle, 16, 127, rgb565(RED))
    write_png(path("green.png"), SIDE, SIDE, green)
    write_png(path("red.png"), SIDE, SIDE, red)

    out = rig.ctl("wait-screen", path("green.png"), "--timeout", "0")
    check.equal(out.returncode, MISMATCH, "before drawing, the green reference does not match")

    # The gateway draws while wait-screen waits, and another client registering meanwhile
    # does not keep the screens from it.
    waiter = subprocess.Popen([rig.ctl_binary, "wait-screen", path("green.png"), "--timeout",
                               "20"], env=dict(os.environ, XDG_RUNTIME_DIR=rig.runtime_dir),
                              stderr=subprocess.PIPE, text=True)
    check.equal(rig.ctl("register").returncode, OK, "another client registers")
    draw_lines(rig.gateway, 16, 127, GREEN)
    _, err = waiter.communicate(timeout=30)
    check.equal(waiter.returncode, OK, "wait-screen matches once drawn (%s)" % err.strip())

    # Against the green screen now showing: (arguments, status, differing pixels of the count).
    red_diff = path("red.diff.png")
    cases = (
        ((path("red.png"),), MISMATCH, "14336 of 16384"),
        ((path("red.png"), "--region", "0,0,128,16"), OK, None),
        ((path("red.png"), "--region", "0,10,128,10"), MISMATCH, "512 of 1280"),
        ((path("red.png"), "--region", "127,127,1,1"), MISMATCH, "1 of 1"),
        ((path("green.png"), "--region", "5,5,100,100"), OK, None),
        # Red and green differ by 248 and 252 in two channels.
        ((path("red.png"), "--tolerance", "252"), OK, None),
        ((path("red.png"), "--tolerance", "251"), MISMATCH, "14336 of 16384"),
        ((path("idle.png"),), MISMATCH, "14336 of 16384"),
        ((path("idle.png"), "--tolerance", "255"), OK, None),
    )
    for args, status, count in cases:
        if os.path.exists(red_diff):
            os.unlink(red_diff)
        out = rig.ctl("wait-screen", *args, "--timeout", "0.2")
        what = "wait-screen " + " ".join(os.path.basename(a) for a in args)
        check.equal(out.returncode, status, "%s: status (%s)" % (what, out.stderr.strip()))
        if count is not None:
            check.true(count + " pixels differ" in out.stderr, "%s: %r" % (what, out.stderr))
            check.equal(len(out.stderr.strip().splitlines()), 1, what + ": one line")

    # The diff marks exactly the differing pixels in magenta, and --diff puts it elsewhere.
    out = rig.ctl("wait-screen", path("red.png"), "--timeout", "0.3", "--region", "0,0,128,20",
                  "--diff", path("elsewhere.png"))
    check.equal(out.returncode, MISMATCH, "wait-screen --diff status")
    width, height, diff = read_png(path("elsewhere.png"))
    marked = {(i // 3 % SIDE, i // 3 // SIDE) for i in range(0, len(diff), 3)
              if diff[i:i + 3] == b"\xff\x00\xff"}
    check.equal(marked, {(x, y) for x in range(SIDE) for y in range(16, 20)},
                "the diff marks lines 16 to 19, where the region and the pictures differ")
    check.true("marked in " + path("elsewhere.png") in out.stderr, "the message names the diff")

    # A reference that cannot be read is told apart from a mismatch.
    write_png(path("small.png"), 64, 64, bytes(64 * 64 * 3))
    for name in ("small.png", "missing.png"):
        out = rig.ctl("wait-screen", path(name), "--timeout", "0")
        check.equal(out.returncode, BAD_REFERENCE, "wait-screen %s (%s)" % (name, out.stderr))
finally:
    rig.close()

check.finish()
