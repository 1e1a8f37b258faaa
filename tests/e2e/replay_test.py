"""quibb-gateway --replay reproduces what a gateway made the handset show: the simulator runs with
--capture against the demo gateway, keys move through its menu, and the program ends; the
capture, replayed to a fresh simulator, leaves its display exactly as the original run's last
export. The same holds for a capture whose simulator was killed with SIGKILL, which tshark opens
too (where it is installed). Files that are no capture are refused with exit status 3; a damaged
one is named as such, with where and how, not as a capture without connections."""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

import harness
from ctl_support import SOURCE_DIR, idle_screen

sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "python"))
import quibb_ctl  # noqa: E402

harness.need_tools()
binary = sys.argv[1]
gateway_binary = os.environ.get("QUIBB_GATEWAY")
if not gateway_binary or not os.path.exists(gateway_binary):
    harness.skip("quibb-gateway is not built")
check = harness.Check()
work = tempfile.mkdtemp(prefix="quibb-replay-")
LUA = os.path.join(SOURCE_DIR, "tools", "wireshark", "quibb.lua")
# No sound card is needed, and none of the machine's is touched.
QUIET = {"SDL_AUDIODRIVER": "dummy"}


def start_gateway(args):
    proc = subprocess.Popen([gateway_binary] + args, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, bufsize=1)
    out, err = harness.Lines(proc.stdout), harness.Lines(proc.stderr)
    if not out.wait("listening on", 10):
        proc.kill()
        raise AssertionError("%s did not listen: %s" % (args, err.snapshot()))
    return proc, out, err


def settled(handset):
    """The display once two exports a moment apart agree."""
    last = handset.screenshot()
    for _ in range(40):
        time.sleep(0.3)
        now = handset.screenshot()
        if now == last:
            return now
        last = now
    return last


def clear_of_minute_change():
    """The demo gateway draws the clock: a run whose last export is taken at least ten seconds
    before the minute changes captures no later picture than that export."""
    second = time.localtime().tm_sec
    if second > 45:
        time.sleep(61 - second)


def record(name, address, keys, end):
    """One run with --capture against the demo gateway: the keys, the last export, the end."""
    capture = os.path.join(work, name + ".pcapng")
    sim = harness.Simulator(binary, x, gateway_address=address, args=["--capture", capture],
                            extra_env=QUIET)
    parts.append(sim)
    sim.start()
    window = sim.wait_window()
    with quibb_ctl.Handset(sim.runtime_dir) as handset:
        idle = idle_screen()
        drawn = harness.wait_for(lambda: handset.screenshot() != idle, 20)
        check.true(drawn, "%s: the demo gateway drew" % name)
        clear_of_minute_change()
        first = settled(handset)
        for key in keys:
            handset.press(key)
            settled(handset)
        last = settled(handset)
        check.true(last != first, "%s: the keys changed the picture" % name)
    if end == "close":
        x.close_request(window)
        check.equal(sim.wait(10), 0, "%s: exit status" % name)
    else:
        sim.proc.kill()
        sim.proc.wait(10)
        check.equal(sim.proc.returncode, -9, "%s: ended by SIGKILL" % name)
    return capture, last


def replay(name, capture, address, speed, want):
    """The capture played to a fresh simulator; its display must end as want."""
    proc, _, report = start_gateway(["--replay", capture, "--listen", address, "--speed", speed,
                                     "--hold"])
    parts.append(proc)
    sim = harness.Simulator(binary, x, gateway_address=address, extra_env=QUIET)
    parts.append(sim)
    sim.start()
    window = sim.wait_window()
    sent = report.wait("frames sent", 60)
    check.true(sent, "%s: the replay sent every frame: %s" % (name, report.snapshot()[-5:]))
    with quibb_ctl.Handset(sim.runtime_dir) as handset:
        got = settled(handset)
    if got != want:
        for label, picture in (("original", want), ("replayed", got)):
            quibb_ctl.write_png(os.path.join(work, "%s-%s.png" % (name, label)), 128, 128,
                                picture)
        differing = sum(1 for i in range(0, len(want), 3) if got[i:i + 3] != want[i:i + 3])
        check.true(False, "%s: %d pixels differ from the original's last export (pictures in %s)"
                   % (name, differing, work))
    lines = report.snapshot()
    print("%s: %s; the display %s the original's last export" %
          (name, lines[0] if lines else "(no report)", "equals" if got == want else "differs from"))
    check.true(any("hs>gw c/0 ConnectRequest" in line for line in lines),
               "%s: the report names the handset's ConnectRequest" % name)
    check.true(not any("KeyMessage" in line for line in lines),
               "%s: nobody pressed a key during the replay" % name)
    x.close_request(window)
    check.equal(sim.wait(10), 0, "%s: the replayed simulator's exit status" % name)
    try:
        status = proc.wait(10)
    except subprocess.TimeoutExpired:
        status = None
    check.equal(status, 0, "%s: the replay ends when the handset leaves" % name)
    check.true(report.wait("the handset closed the connection", 1),
               "%s: the replay says the handset left" % name)


def tshark_opens(capture):
    """Where tshark is installed: it reads the capture through without an error, and the
    dissector finds the connection's messages in it."""
    tshark = shutil.which("tshark")
    if tshark is None:
        print("note: tshark is not installed; the killed capture is checked by the replay only")
        return
    env = dict(os.environ, HOME=work, XDG_CONFIG_HOME=work)
    out = subprocess.run([tshark, "-n", "-X", "lua_script:" + LUA, "-r", capture, "-Y", "quibb",
                          "-T", "fields", "-e", "quibb.message"], capture_output=True, text=True,
                         env=env, timeout=120)
    check.equal(out.returncode, 0, "tshark on the killed capture: %s" % out.stderr.strip())
    messages = set(",".join(out.stdout.split()).replace(";", ",").split(","))
    for name in ("ConnectRequest", "ConnectNotice", "DisplayLines", "KeyMessage"):
        check.true(name in messages, "tshark finds a %s in the killed capture" % name)


parts = []
x = None
try:
    # What cannot be replayed never listens.
    text_file = os.path.join(work, "notes.pcapng")
    with open(text_file, "w") as f:
        f.write("FoundQuibbBoxes=127.0.0.1\n")
    # A section header and an interface: a well-formed capture of nothing.
    section = struct.pack("<IIIHHqI", 0x0A0D0D0A, 28, 0x1A2B3C4D, 1, 0, -1, 28)
    interface = struct.pack("<IIHHII", 1, 20, 228, 0, 0, 20)

    def capture_file(name, data):
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
        return os.path.join(work, name)

    def first_length(length):
        return section[:4] + struct.pack("<I", length) + section[8:] + interface

    refusals = (
        ([text_file], 3, "not a capture file"),
        ([os.path.join(work, "missing.pcapng")], 3, "cannot be read"),
        ([text_file, "--speed", "fast"], 2, "not a speed"),
        ([capture_file("empty.pcapng", section + interface)], 3,
         "holds no connection on TCP port 2502"),
        ([capture_file("13.pcapng", first_length(13))], 3,
         "damaged at byte 0 (a section header with a length of 13, not a multiple of 4)"),
        ([capture_file("0.pcapng", first_length(0))], 3,
         "damaged at byte 0 (a section header with a length of 0, less than"),
        ([capture_file("ffffffff.pcapng", first_length(0xFFFFFFFF))], 3,
         "damaged at byte 0 (a section header with a length of 4294967295"),
        ([capture_file("2g.pcapng", first_length(1 << 31))], 3,
         "damaged at byte 0 (a section header of 2147483648 bytes, of which the file holds only "
         "48)"),
        ([capture_file("cut.pcapng", section[:20])], 3,
         "damaged at byte 0 (a section header of 28 bytes, of which the file holds only 20)"),
    )
    for args, status, says in refusals:
        out = subprocess.run([gateway_binary, "--replay"] + args +
                             ["--listen", harness.loopback_address("replay_refused")],
                             capture_output=True, text=True, timeout=10)
        check.equal(out.returncode, status, "exit status for %s" % args)
        check.true(says in out.stderr and "listening" not in out.stdout,
                   "%s: %r" % (args, out.stderr))
        if "damaged" in says:
            check.true("holds no connection" not in out.stderr,
                       "%s is not called empty: %r" % (args, out.stderr))

    x = harness.XServer()
    demo_address = harness.loopback_address("replay_demo")
    replay_address = harness.loopback_address("replay_play")
    demo, _, _ = start_gateway(["--listen", demo_address, "--silent"])
    parts.append(demo)

    # Menu, down to the settings, into them.
    capture, last = record("closed", demo_address, ["ok", "down", "down", "ok"], "close")
    replay("closed", capture, replay_address, "4", last)

    # The demo keeps its state: this run starts in the settings and moves down one row.
    capture, last = record("killed", demo_address, ["down"], "kill")
    replay("killed", capture, replay_address, "max", last)
    tshark_opens(capture)
finally:
    for part in reversed(parts):
        if isinstance(part, subprocess.Popen):
            part.kill()
            part.wait(5)
        else:
            part.stop()
    if x is not None:
        x.stop()
    if not check.failures:
        shutil.rmtree(work, ignore_errors=True)
check.finish()
