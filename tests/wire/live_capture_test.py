#!/usr/bin/env python3
"""The dissector against a real conversation: quibb-mini --capture talks to a fake gateway (under
a private Xvfb), which greets it, draws, sets the volume, asks for a status report and a probe
reply, hears a key pressed through the control channel and sees the program close. tshark decodes
the capture with the dissector into fields, which must be the values below, in this order; every
segment has good checksums and nothing for TCP analysis to flag.

    live_capture_test.py QUIBB_MINI DISSECTOR_LUA

Skipped (exit 77) only where tshark is not installed; a missing Xvfb is a failure.
"""

import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "python"))
import harness  # noqa: E402
import quibb_ctl  # noqa: E402
from dissector_test import (CONNECT_REQUEST, EVERY_PACKET, FIELDS, HEADER_ONLY,  # noqa: E402
                            gateway, handset, run_tshark)

SKIP = 77
VOLUME = 0x80E3

# The quibb fields of each message in capture order. Fields that carry the handset's clock
# (time stamps, the level's time) are left out: they differ from run to run.
CLOCKED = {"quibb.timestamp", "quibb.status.level_time"}
EXPECTED = [
    CONNECT_REQUEST,
    gateway("18", "ConnectNotice", "0x63", **HEADER_ONLY),
    gateway("270", "DisplayLines", "0x64", "0x66", **{
        "quibb.display.line": "16", "quibb.display.pixel_count": "128"}),
    gateway("18", "VolumeCommand", "0x61", "0x76", **{
        "quibb.volume.word": "0x80e3",
        "quibb.volume.level_bits": "0x0007", "quibb.volume.step": "3", "quibb.volume.up": "1"}),
    gateway("18", "StatusRequest", "0x65", **HEADER_ONLY),
    # The first sequenced message after the ConnectNotice carries 2; no sound is open.
    handset("42", "StatusReport", "0x65", seq="2", **{
        "quibb.status.fixed14": "4000", "quibb.status.fixed18": "-20",
        "quibb.status.flags": "0x001f", "quibb.status.flags.audio20": "0",
        "quibb.status.flags.audio40": "0", "quibb.status.level": "0"}),
    gateway("18", "ProbeRequest", "0x75", **HEADER_ONLY),
    # Unsequenced: it carries 0 and moves the counter on by one.
    handset("18", "ProbeReply", "0x75", "0x13", unsequenced="1", **{"quibb.value": "0x0004"}),
    handset("18", "KeyMessage", "0x6b", seq="5", **{
        "quibb.value": "0x0020", "quibb.key.mask": "0x0020", "quibb.key.code5": "1"}),
    handset("18", "KeyMessage", "0x6b", seq="7", **{
        "quibb.value": "0x0000", "quibb.key.mask": "0x0000", "quibb.key.code5": "0"}),
]


def expected(index):
    row = {field: "" for field in FIELDS if field != "frame.number"}
    row.update(EVERY_PACKET)
    row.update(EXPECTED[index])
    if row["quibb.direction"] == "0":
        for field in CLOCKED:
            row.pop(field, None)
    return row


def converse(binary, capture, failures):
    """One run of the program against the fake gateway; the capture is left at capture."""
    x = harness.XServer()
    address = harness.loopback_address("wire_live_capture")
    fake = harness.FakeGateway(address)
    sim = harness.Simulator(binary, x, gateway_address=address, args=["--capture", capture],
                            extra_env={"SDL_AUDIODRIVER": "dummy"})
    try:
        sim.start()
        window = sim.wait_window()
        fake.wait_connected()
        fake.send_message("c", "\0")
        fake.send_display_line(16, b"\xf8\x00" * 128)
        fake.send_volume(VOLUME)

        def answered(kind, count=1):
            return harness.wait_for(
                lambda: sum(1 for f in fake.snapshot() if f[0] == kind) >= count, 10)

        fake.send_message("e", "\0")
        if not answered("e"):
            failures.append("no StatusReport came")
        fake.send_message("u", "\0")
        if not answered("u"):
            failures.append("no ProbeReply came")
        with quibb_ctl.Handset(sim.runtime_dir) as control:
            control.press("ok")
        if not harness.wait_for(lambda: len(fake.key_masks()) >= 2, 10):
            failures.append("the key did not reach the gateway: %r" % fake.key_masks())
        x.close_request(window)
        if sim.wait(10) != 0:
            failures.append("the program ended with %r" % sim.proc.returncode)
    finally:
        sim.stop()
        fake.close()
        x.stop()


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    binary, lua = sys.argv[1], os.path.abspath(sys.argv[2])
    tshark = shutil.which("tshark")
    if tshark is None:
        print("SKIP: tshark is not installed (scripts/install-deps installs it)")
        return SKIP
    if shutil.which("Xvfb") is None:
        print("FAIL Xvfb is not installed (scripts/install-deps installs it)")
        return 1
    failures = []
    with tempfile.TemporaryDirectory(prefix="quibb-wire-live-") as work:
        capture = os.path.join(work, "live.pcapng")
        converse(binary, capture, failures)
        code, rows, err = run_tshark(tshark, lua, capture, work)
        if code != 0:
            failures.append("tshark ended with %d: %s" % (code, err))
        for row in rows:
            for field, want in EVERY_PACKET.items():
                if row[field] != want:
                    failures.append("packet %s: %s = %r, expected %r"
                                    % (row["frame.number"], field, row[field], want))
        messages = [row for row in rows if row["quibb.direction"]]
        if len(messages) != len(EXPECTED):
            failures.append("%d packets with messages, expected %d: %s" % (
                len(messages), len(EXPECTED), [row["quibb.message"] for row in messages]))
        for index, row in enumerate(messages[:len(EXPECTED)]):
            want = expected(index)
            for field, value in want.items():
                if row[field] != value:
                    failures.append("message %d (packet %s, %s): %s = %r, expected %r" % (
                        index + 1, row["frame.number"], row["quibb.message"], field, row[field],
                        value))
        if not failures:
            print("tshark decoded %d packets, %d with messages, as expected"
                  % (len(rows), len(messages)))
    for failure in failures:
        print("FAIL " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
