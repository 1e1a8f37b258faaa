"""quibb-mini --capture FILE from the command line, headless: what is no regular file (a device,
a FIFO, even one with a reader) is refused with the real reason and status 2; a symbolic link is
refused, not followed, and its target left alone; a new file is made 0600, while an older file
keeps its owner's mode. A capture that meets a full disk (a file size limit stands in for one)
stops with one line that says so, its file ends after its last whole block, and the simulator
goes on."""

import os
import resource
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading

import harness
from ctl_support import SOURCE_DIR, let_keys_through

sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "python"))
import quibb_ctl  # noqa: E402

binary = sys.argv[1]
check = harness.Check()
work = tempfile.mkdtemp(prefix="quibb-capture-")
QUIET = {"SDL_AUDIODRIVER": "dummy"}
SECTION_HEADER = b"\x0a\x0d\x0d\x0a"
os.environ.pop("DISPLAY", None)
os.environ.pop("WAYLAND_DISPLAY", None)


def path(name):
    return os.path.join(work, name)


def simulator(capture, gateway_address=None):
    return harness.Simulator(binary, None, gateway_address=gateway_address,
                             args=["--headless", "--capture", capture], extra_env=QUIET)


def run_briefly(sim, timeout=10):
    """(status, stderr) of a run that should end by itself; status None when it did not."""
    sim.start()
    try:
        status = sim.wait(timeout)
        if status is None:
            sim.proc.kill()
            sim.proc.wait()
        return status, sim.proc.stderr.read()
    finally:
        sim.stop()


def refusals():
    """Each refused file: status 2, one line that names it and says why."""
    os.mkfifo(path("fifo"))
    os.mkfifo(path("read-fifo"))
    reader = os.open(path("read-fifo"), os.O_RDONLY | os.O_NONBLOCK)
    theirs = b"someone else's file"
    with open(path("target"), "wb") as f:
        f.write(theirs)
    os.chmod(path("target"), 0o644)
    os.symlink("target", path("link"))
    os.symlink("nowhere", path("dangling"))
    cases = (
        ("/dev/full", "not a regular file"),
        ("/dev/null", "not a regular file"),
        (path("fifo"), "not a regular file"),
        (path("read-fifo"), "not a regular file"),
        (path("link"), "symbolic link, which is not followed"),
        (path("dangling"), "symbolic link, which is not followed"),
        (work, "Is a directory"),
        (path("no/such/dir"), "No such file or directory"),
    )
    try:
        for capture, says in cases:
            status, err = run_briefly(simulator(capture))
            lines = err.strip().splitlines()
            check.equal(status, 2, "%s: exit status" % capture)
            check.true(len(lines) == 1 and capture in lines[0] and says in lines[0],
                       "%s: one line that says %r: %r" % (capture, says, err))
    finally:
        os.close(reader)
    with open(path("target"), "rb") as f:
        check.equal(f.read(), theirs, "the links' target keeps its bytes")
    check.equal(stat.S_IMODE(os.stat(path("target")).st_mode), 0o644,
                "the links' target keeps its mode")
    check.true(not os.path.lexists(path("nowhere")), "nothing was made behind the dangling link")


def modes():
    """A new capture file is 0600; an older file is emptied and keeps its mode."""
    with open(path("old.pcapng"), "wb") as f:
        f.write(b"an older file" * 100)
    os.chmod(path("old.pcapng"), 0o640)
    for name, mode in (("new.pcapng", 0o600), ("old.pcapng", 0o640)):
        sim = simulator(path(name))
        sim.start()
        try:
            def started():
                with open(path(name), "rb") as f:
                    return f.read(4) == SECTION_HEADER
            check.true(harness.wait_for(lambda: os.path.exists(path(name)) and started(), 10),
                       "%s: the capture began" % name)
            sim.proc.send_signal(signal.SIGTERM)
            check.equal(sim.wait(10), 0, "%s: exit status after SIGTERM" % name)
        finally:
            sim.stop()
        check.equal(oct(stat.S_IMODE(os.stat(path(name)).st_mode)), oct(mode), "%s: mode" % name)
        with open(path(name), "rb") as f:
            check.true(b"an older file" not in f.read(), "%s: nothing older is left" % name)


def whole_blocks(data):
    """(blocks, where the last whole block ends) of a little-endian pcapng file."""
    at, blocks = 0, 0
    while len(data) - at >= 12:
        length = struct.unpack_from("<I", data, at + 4)[0]
        if length < 12 or length % 4 or length > len(data) - at or \
                struct.unpack_from("<I", data, at + length - 4)[0] != length:
            break
        at += length
        blocks += 1
    return blocks, at


def full_disk():
    """The file may grow to 64 KiB; the gateway draws far more than that. The simulator says once
    that the capture stopped and why, keeps the file whole, and still takes keys."""
    limit = 64 * 1024
    capture = path("full.pcapng")
    address = harness.loopback_address("capture_full_disk")
    gateway = harness.FakeGateway(address)
    sim = simulator(capture, gateway_address=address)

    def limited():
        # A write past the limit fails with EFBIG, as one on a full disk fails with ENOSPC; the
        # signal that comes with it would end the program.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE,
                           (limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))

    sim.proc = subprocess.Popen([binary] + sim.args, env=sim.env(), stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True, preexec_fn=limited)
    lines = []
    reader = threading.Thread(
        target=lambda: lines.extend(line.rstrip("\n") for line in sim.proc.stderr), daemon=True)
    reader.start()

    def stopped():
        return [line for line in list(lines) if "capture stopped" in line]

    try:
        gateway.wait_connected()
        for i in range(400):
            gateway.send_display_line(1 + i % 127)
        check.true(harness.wait_for(stopped, 10), "a line says the capture stopped: %r" % lines)

        def press_ok():
            with quibb_ctl.Handset(sim.runtime_dir) as handset:
                handset.press("ok")
        check.true(let_keys_through(gateway, press_ok), "keys still reach the gateway")
        sim.proc.send_signal(signal.SIGTERM)
        check.equal(sim.wait(10), 0, "exit status after SIGTERM")
        reader.join(5)
        said = stopped()
        check.true(len(said) == 1 and capture in said[0] and "File too large" in said[0],
                   "one line names the file and the reason: %r" % lines)
        with open(capture, "rb") as f:
            data = f.read()
        blocks, end = whole_blocks(data)
        check.true(len(data) <= limit, "the file stays within the limit: %d bytes" % len(data))
        check.equal(end, len(data), "the file ends after its last whole block (%d blocks)" % blocks)
        check.true(blocks > 100, "the file holds what came before: %d blocks" % blocks)
    finally:
        gateway.close()
        sim.stop()


try:
    refusals()
    modes()
    full_disk()
finally:
    shutil.rmtree(work, ignore_errors=True)
check.finish()
