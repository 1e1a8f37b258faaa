"""quibb-ctl press and mask reach the gateway as a click would: each named key as its mask,
then 0; raw masks of 16 bits as given (the simulator cuts a wider one that another client
sends to 16 bits); `keys` lists the same table."""

import os
import socket
import struct
import sys

import harness
from ctl_support import CHANNEL, KEY_MASKS, OK, Rig

binary = sys.argv[1]
check = harness.Check()
rig = Rig(binary, "ctl_press")

try:
    out = rig.ctl("keys")
    listed = tuple((name, int(mask, 16)) for name, mask in
                   (line.split() for line in out.stdout.splitlines()))
    check.equal(listed, KEY_MASKS, "quibb-ctl keys")

    # Each key name alone: its mask, then 0.
    for name, mask in KEY_MASKS:
        before = len(rig.gateway.key_masks())
        out = rig.ctl("press", name, "--hold", "0", "--gap", "0")
        check.equal(out.returncode, OK, "press %s: status (%s)" % (name, out.stderr.strip()))
        check.equal(rig.masks_after(before, 2), [mask, 0], "press %s at the gateway" % name)

    # Several keys in one command keep their order; options may come first or with "=".
    cases = (
        (("press", "1", "up", "soft4"), [0x0002, 0, 0x0004, 0, 0x2000, 0]),
        (("press", "--hold=0", "--gap", "5", "9", "9"), [0x0200, 0, 0x0200, 0]),
        (("mask", "0x0020"), [0x0020]),
        (("mask", "0xffff"), [0xFFFF]),
        (("mask", "0"), [0]),
        (("mask", "256"), [0x0100]),
        (("key", "0x0040"), [0x0040]),
    )
    for args, want in cases:
        before = len(rig.gateway.key_masks())
        out = rig.ctl(*args)
        check.equal(out.returncode, OK, "%s: status (%s)" % (" ".join(args), out.stderr.strip()))
        check.equal(rig.masks_after(before, len(want)), want, " ".join(args))

    # quibb-ctl refuses a mask over 16 bits; the simulator takes the low 16 bits of one that
    # another client sends.
    before = len(rig.gateway.key_masks())
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sender:
        sender.sendto(struct.pack("<IIQ", 2, 0, 0x00010008),
                      os.path.join(rig.runtime_dir, CHANNEL, "simulator"))
    check.equal(rig.masks_after(before, 1), [0x0008], "a wide mask from another client")
finally:
    rig.close()

check.finish()
