"""How a recording ends, and that the simulator goes on: a command line the recorder cannot use
is refused at the start (one line, exit status 2, no file); --record-limit ends it with one
line; a full disk or a file that may grow no more ends it with one line; a process killed
outright leaves a file that decodes in every container; a recording started and stopped at run
time through the control channel (quibb-ctl record, Handset.record_start) is a whole file."""

import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import harness
import record_support as rs
from ctl_support import ctl_path, run_ctl

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tools", "python"))
import quibb_ctl  # noqa: E402

rs.need_ffmpeg()
binary = sys.argv[1]
ctl = ctl_path(binary)
check = harness.Check()
work = tempfile.mkdtemp(prefix="quibb-record-ends-")
parts = []
QUIET = {"SDL_AUDIODRIVER": "dummy"}


def start(name, args, preexec=None):
    """A headless simulator with its own gateway; (simulator, gateway, stderr lines)."""
    address = harness.loopback_address("record_ends_" + name)
    gateway = harness.FakeGateway(address)
    parts.append(gateway)
    sim = harness.Simulator(binary, None, gateway_address=address, args=["--headless"] + args,
                            extra_env=QUIET)
    parts.append(sim)
    sim.proc = subprocess.Popen([binary] + sim.args, env=sim.env(), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, preexec_fn=preexec)
    return sim, gateway, harness.Lines(sim.proc.stderr)


def draw_for(gateway, seconds):
    """Changes the display every 100 ms for that long."""
    end = time.monotonic() + seconds
    k = 0
    while time.monotonic() < end:
        rs.draw_change(gateway, k % len(rs.CHANGES))
        gateway.send_display_line(127, bytes([k & 0xFF, 0]) * 128)
        k += 1
        time.sleep(0.1)
    return k


def goes_on(sim, what):
    """The simulator still runs and answers its control channel."""
    check.true(sim.proc.poll() is None, what + ": the simulator still runs")
    if os.path.exists(ctl):
        out = run_ctl(ctl, sim.runtime_dir, "screenshot", os.path.join(work, "shot.png"))
        check.equal(out.returncode, 0, what + ": the simulator answers a screenshot")


def ends_cleanly(sim, lines, what, want_lines):
    sim.proc.send_signal(signal.SIGTERM)
    check.equal(sim.wait(20), 0, what + ": exit status after SIGTERM")
    got = [line for line in lines.text().splitlines() if "record" in line]
    check.equal(len(got), want_lines, "%s: lines about the recording: %r" % (what, got))
    return got


try:
    # Refused at the start: one line and exit status 2, before anything is written.
    os.makedirs(os.path.join(work, "folder.mkv"))
    refusals = [
        (["--record", os.path.join(work, "talk.avi")], "must end in .mkv", "talk.avi"),
        (["--record", os.path.join(work, "missing", "talk.mkv")], "No such file", None),
        (["--record", os.path.join(work, "folder.mkv")], "cannot write", None),
        (["--record", os.path.join(work, "a.mkv"), "--record-scale", "0"], "--record-scale",
         "a.mkv"),
        (["--record", os.path.join(work, "a.mkv"), "--record-limit", "soon"], "--record-limit",
         "a.mkv"),
        (["--record"], "--record needs a value", None),
    ]
    for args, says, absent in refusals:
        sim = harness.Simulator(binary, None, args=["--headless"] + args, extra_env=QUIET)
        parts.append(sim)
        status, _, err = sim.run_to_end(20)
        lines = err.strip().splitlines()
        check.equal(status, 2, "%r: exit status" % args)
        check.true(len(lines) == 1 and says in lines[0], "%r: one line saying %r: %r" %
                   (args, says, lines))
        if absent:
            check.true(not os.path.exists(os.path.join(work, absent)), "%r: no file" % args)

    # Started and stopped at run time, from quibb-ctl and from Python; the window never waits.
    if os.path.exists(ctl):
        sim, gateway, lines = start("runtime", [])
        gateway.wait_connected()
        path = os.path.join(work, "runtime.mkv")
        out = run_ctl(ctl, sim.runtime_dir, "record", "start", "--scale", "2", path)
        check.equal((out.returncode, out.stdout.strip()), (0, "recording into " + path),
                    "quibb-ctl record start")
        out = run_ctl(ctl, sim.runtime_dir, "record", "start", path)
        check.true(out.returncode != 0, "a second start while one runs is refused")
        drawn = draw_for(gateway, 1.0)
        check.equal(run_ctl(ctl, sim.runtime_dir, "record", "show").stdout.strip(), "recording",
                    "record show")
        out = run_ctl(ctl, sim.runtime_dir, "record", "stop")
        check.equal((out.returncode, out.stdout.strip()), (0, "stopped"), "quibb-ctl record stop")
        check.true(harness.wait_for(
            lambda: run_ctl(ctl, sim.runtime_dir, "record", "show").stdout.strip() ==
            "not recording", 5), "no recording runs after the stop")
        draw_for(gateway, 0.3)
        time.sleep(0.5)  # the recording's thread finishes the file
        info = rs.probe(path)
        video = info["streams"][0]
        check.equal(int(video["width"]), 256, "run time: --scale 2 gives 256 pixels")
        check.true(int(video["nb_read_frames"]) >= 2, "run time: frames: %s of %d changes" %
                   (video["nb_read_frames"], drawn))
        check.equal(rs.decodes_cleanly(path)[0], 0, "a run-time recording decodes")

        python_path = os.path.join(work, "from python.mp4")
        with quibb_ctl.Handset(sim.runtime_dir) as handset:
            check.equal(handset.record_start(python_path, limit=30),
                        "recording into " + python_path, "Handset.record_start")
            draw_for(gateway, 0.5)
            check.equal(handset.record_stop(), "stopped", "Handset.record_stop")
            for bad in (lambda: handset.record_start(python_path, scale=0),
                        lambda: handset.record_start(python_path, limit=float("nan"))):
                try:
                    bad()
                    check.true(False, "a bad scale or limit is refused before sending")
                except ValueError:
                    pass
        time.sleep(0.5)
        check.equal(rs.decodes_cleanly(python_path)[0], 0, "Python's recording decodes")
        goes_on(sim, "run time")
        ends_cleanly(sim, lines, "run time", 0)

    # The limit ends the recording with one line; the simulator goes on.
    path = os.path.join(work, "limited.mkv")
    sim, gateway, lines = start("limit", ["--record", path, "--record-limit", "1.5"])
    gateway.wait_connected()
    draw_for(gateway, 2.0)
    check.true(lines.wait("reached its limit of 1.5 s", 5), "the limit's line")
    goes_on(sim, "limit")
    ends_cleanly(sim, lines, "limit", 1)
    info = rs.probe(path)
    check.true(abs(float(info["format"]["duration"]) - 1.5) < 0.05,
               "limit: the file lasts 1.5 s: %s" % info["format"]["duration"])

    # Killed outright: the file decodes, up to its last second or so.
    for container in ("mkv", "webm", "mp4"):
        path = os.path.join(work, "killed." + container)
        sim, gateway, lines = start("kill_" + container, ["--record", path])
        gateway.wait_connected()
        drawn = draw_for(gateway, 3.0)
        sim.proc.kill()
        sim.wait(10)
        status, messages = rs.decodes_cleanly(path)
        check.equal((status, messages), (0, ""), container + ": a killed recording decodes")
        frames = int(rs.probe(path)["streams"][0]["nb_read_frames"])
        # A change every 100 ms: at most about two seconds of them may be missing.
        check.true(frames >= drawn - 20, "%s: %d frames of %d changes survived" %
                   (container, frames, drawn + 1))

    # A full disk: one line, and the simulator goes on.
    full = os.path.join(work, "full.mkv")
    os.symlink("/dev/full", full)
    sim, gateway, lines = start("full", ["--record", full])
    gateway.wait_connected()
    check.true(lines.wait("No space left on device", 5), "full disk: the line")
    draw_for(gateway, 0.5)
    goes_on(sim, "full disk")
    ends_cleanly(sim, lines, "full disk", 1)

    # A file that may grow no further in the middle of a recording (a limit on file sizes
    # stands in for a disk that fills up): one line, and the simulator goes on.
    def small_files():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (200000, 200000))

    path = os.path.join(work, "grows.mkv")
    sim, gateway, lines = start("fsize", ["--record", path, "--record-scale", "8"], small_files)
    gateway.wait_connected()
    for _ in range(100):
        draw_for(gateway, 0.2)
        if any("File too large" in line for line in lines.snapshot()):
            break
    check.true(lines.wait("File too large", 5), "a file that cannot grow: the line")
    check.true(rs.file_size(path) > 100000, "the recording was written up to the limit")
    goes_on(sim, "file that cannot grow")
    ends_cleanly(sim, lines, "file that cannot grow", 1)
    status, _ = rs.decodes_cleanly(path)
    check.equal(status, 0, "what was written before the file stopped growing decodes")
finally:
    for part in reversed(parts):
        if isinstance(part, harness.Simulator):
            part.stop()
        else:
            part.close()
    shutil.rmtree(work, ignore_errors=True)

check.finish()
