#!/usr/bin/env python3
"""The Wireshark dissector against a capture that the handset's own writer made.

    dissector_test.py CAPTURE_SAMPLE_PROGRAM DISSECTOR_LUA

The sample program writes a made-up conversation (every message kind from both sides, a frame
split over two segments, two frames in one segment, a refused length word); tshark decodes it
with the dissector into fields, which must be the values below. The same holds for a capture
whose writer was killed with SIGKILL, and a capture cut inside a block still decodes every packet
before the cut. Skipped (exit 77) only where tshark is not installed.
"""

import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile

SKIP = 77

FIELDS = [
    "frame.number", "ip.checksum.status", "tcp.checksum.status",
    "tcp.analysis.flags", "quibb.direction", "quibb.length", "quibb.message", "quibb.seq",
    "quibb.unsequenced", "quibb.kind", "quibb.subkind", "quibb.value", "quibb.timestamp",
    "quibb.key.mask", "quibb.key.code5", "quibb.audio.mode", "quibb.audio.pcm_bytes",
    "quibb.volume.word", "quibb.volume.level_bits", "quibb.volume.step", "quibb.volume.up",
    "quibb.display.line", "quibb.display.pixel_count", "quibb.status.fixed14",
    "quibb.status.fixed18", "quibb.status.flags", "quibb.status.flags.audio20",
    "quibb.status.flags.audio40", "quibb.status.level", "quibb.status.level_time",
    "quibb.connect.u16_30", "quibb.connect.u16_40", "quibb.length_refused",
    "quibb.length_refused.expert", "quibb.ignored.expert", "quibb.after_refusal.expert",
    "quibb.unframed",
]

# Every TCP segment carries good checksums and nothing that the TCP analysis flags.
EVERY_PACKET = {"ip.checksum.status": "1", "tcp.checksum.status": "1", "tcp.analysis.flags": ""}


def header(direction, length, message, kind, subkind="0x00", seq="0", unsequenced="0"):
    return {"quibb.direction": direction, "quibb.length": length, "quibb.message": message,
            "quibb.seq": seq, "quibb.unsequenced": unsequenced, "quibb.kind": kind,
            "quibb.subkind": subkind}


def gateway(length, message, kind, subkind="0x00", **more):
    row = header("1", length, message, kind, subkind)
    row.update(more)
    return row


def handset(length, message, kind, subkind="0x00", seq="0", unsequenced="0", **more):
    row = header("0", length, message, kind, subkind, seq, unsequenced)
    row.update(more)
    return row


CONNECT_REQUEST = handset("44", "ConnectRequest", "0x63", unsequenced="1", **{
    "quibb.value": "0x0001", "quibb.timestamp": "5", "quibb.connect.u16_30": "558",
    "quibb.connect.u16_40": "39"})
HEADER_ONLY = {"quibb.value": "0x0000", "quibb.timestamp": "0"}

# Packet number: the quibb fields it must show; fields of two messages in one packet are joined
# with ";". Packets not listed carry no message (handshake, closing, the first half of a split).
EXPECTED = {
    4: CONNECT_REQUEST,
    5: gateway("18", "ConnectNotice", "0x63", **HEADER_ONLY),
    6: handset("18", "KeyMessage", "0x6b", seq="2", **{
        "quibb.value": "0x0020", "quibb.timestamp": "1000", "quibb.key.mask": "0x0020",
        "quibb.key.code5": "1"}),
    7: handset("18", "KeyMessage", "0x6b", seq="4", **{
        "quibb.value": "0x0000", "quibb.timestamp": "2000", "quibb.key.mask": "0x0000",
        "quibb.key.code5": "0"}),
    8: gateway("18", "AudioModeCommand", "0x61", "0x63", **{"quibb.audio.mode": "2"}),
    9: gateway("18", "VolumeCommand", "0x61", "0x76", **{
        "quibb.volume.word": "0x80e3", "quibb.volume.level_bits": "0x0007",
        "quibb.volume.step": "3", "quibb.volume.up": "1"}),
    10: gateway("50", "AudioDownload", "0x61", "0x73", **{"quibb.audio.pcm_bytes": "32"}),
    11: handset("338", "AudioUpload", "0x61", "0x73", seq="6", **{
        "quibb.audio.mode": "2", "quibb.timestamp": "3000", "quibb.audio.pcm_bytes": "320"}),
    12: gateway("18", "StatusRequest", "0x65", **HEADER_ONLY),
    13: handset("42", "StatusReport", "0x65", seq="8", **{
        "quibb.status.fixed14": "4000", "quibb.status.fixed18": "-20",
        "quibb.status.flags": "0x003f", "quibb.status.flags.audio20": "1",
        "quibb.status.flags.audio40": "0", "quibb.status.level": "-5",
        "quibb.status.level_time": "4000"}),
    14: gateway("18", "ProbeRequest", "0x75", **HEADER_ONLY),
    15: handset("18", "ProbeReply", "0x75", "0x13", unsequenced="1", **{
        "quibb.value": "0x0004", "quibb.timestamp": "0"}),
    # The DisplayLines frame that began in packet 16.
    17: gateway("22", "DisplayLines", "0x64", "0x66", **{
        "quibb.display.line": "5", "quibb.display.pixel_count": "4"}),
    18: {"quibb.direction": "1;1", "quibb.length": "18;270", "quibb.message": "Ignored;DisplayLines",
         "quibb.seq": "0;0", "quibb.unsequenced": "0;0", "quibb.kind": "0x6b;0x64",
         "quibb.subkind": "0x00;0x66", "quibb.value": "0x0000", "quibb.timestamp": "0",
         "quibb.display.line": "6", "quibb.display.pixel_count": "128",
         "quibb.ignored.expert": "1"},
    19: gateway("18", "CloseRequest", "0x72", **HEADER_ONLY),
    26: CONNECT_REQUEST,
    27: {"quibb.direction": "1", "quibb.length": "563", "quibb.length_refused": "563",
         "quibb.length_refused.expert": "1",
         "quibb.unframed": "da5a000000000000646600000000000000000000"},
    28: {"quibb.direction": "1", "quibb.after_refusal.expert": "1",
         "quibb.unframed": "ee" * 10},
}
PACKETS = 31


def expected_row(number):
    row = {field: "" for field in FIELDS}
    row["frame.number"] = str(number)
    row.update(EVERY_PACKET)
    row.update(EXPECTED.get(number, {}))
    return row


def run_tshark(tshark, lua, capture, home):
    command = [tshark, "-n", "-X", "lua_script:" + lua, "-r", capture,
               "-o", "ip.check_checksum:TRUE", "-o", "tcp.check_checksum:TRUE",
               "-o", "tcp.desegment_tcp_streams:TRUE", "-o", "tcp.analyze_sequence_numbers:TRUE",
               "-T", "fields", "-E", "separator=/t", "-E", "aggregator=;", "-E", "occurrence=a"]
    for field in FIELDS:
        command += ["-e", field]
    # A private home, so that no one's own preferences change the decoding.
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home)
    done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=120)
    rows = []
    for line in done.stdout.splitlines():
        values = line.split("\t")
        rows.append(dict(zip(FIELDS, values + [""] * (len(FIELDS) - len(values)))))
    return done.returncode, rows, done.stderr


def compare(label, rows, numbers, failures):
    got = {int(row["frame.number"]): row for row in rows}
    if sorted(got) != list(numbers):
        failures.append("%s: packets %s, expected %s" % (label, sorted(got), list(numbers)))
    for number in numbers:
        want = expected_row(number)
        have = got.get(number, {})
        for field in FIELDS:
            if have.get(field, "") != want[field]:
                failures.append("%s: packet %d, %s = %r, expected %r"
                                % (label, number, field, have.get(field, ""), want[field]))


def block_starts(data):
    """Offsets of the pcapng blocks (little-endian, as the writer makes them)."""
    starts, at = [], 0
    while at + 8 <= len(data):
        starts.append(at)
        at += struct.unpack_from("<I", data, at + 4)[0]
    return starts


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    sample, lua = sys.argv[1], os.path.abspath(sys.argv[2])
    tshark = shutil.which("tshark")
    if tshark is None:
        print("SKIP: tshark is not installed (scripts/install-deps installs it)")
        return SKIP
    failures = []
    with tempfile.TemporaryDirectory(prefix="quibb-wire-") as work:
        whole = os.path.join(work, "whole.pcapng")
        done = subprocess.run([sample, whole], timeout=60)
        if done.returncode != 0:
            print("FAIL the sample program ended with %d" % done.returncode)
            return 1
        code, rows, err = run_tshark(tshark, lua, whole, work)
        if code != 0:
            failures.append("tshark ended with %d on the whole capture: %s" % (code, err))
        compare("whole", rows, range(1, PACKETS + 1), failures)

        killed = os.path.join(work, "killed.pcapng")
        done = subprocess.run([sample, killed, "--kill"], timeout=60)
        if done.returncode != -signal.SIGKILL:
            failures.append("the sample program ended with %d, not by SIGKILL" % done.returncode)
        code, rows, err = run_tshark(tshark, lua, killed, work)
        if code != 0:
            failures.append("tshark ended with %d on the killed writer's capture: %s" % (code, err))
        compare("killed", rows, range(1, PACKETS + 1), failures)

        # Cut inside the block of packet 19: packets 1 to 18 stay whole and decode as before.
        with open(whole, "rb") as f:
            data = f.read()
        starts = block_starts(data)
        # Two header blocks come before the packets.
        cut_at = starts[2 + 18] + 13
        cut = os.path.join(work, "cut.pcapng")
        with open(cut, "wb") as f:
            f.write(data[:cut_at])
        code, rows, err = run_tshark(tshark, lua, cut, work)
        if code != 0 and "cut short" not in err:
            failures.append("tshark on the cut capture: %d %s" % (code, err))
        compare("cut", rows, range(1, 19), failures)

    for failure in failures:
        print("FAIL " + failure)
    if not failures:
        print("the dissector decoded all three captures as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
