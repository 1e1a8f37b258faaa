"""quibb-mini --capture FILE from the command line, headless: what is no regular file (a device,
a FIFO, even one with a reader) is refused with the real reason and status 2; a symbolic link is
refused, not followed, and its target left alone; a new file is made 0600, while an older file
keeps its owner's mode."""

import os
import shutil
import signal
import stat
import sys
import tempfile

import harness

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
        (path("link"), "symbolic links"),
        (path("dangling"), "symbolic links"),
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


try:
    refusals()
    modes()
finally:
    shutil.rmtree(work, ignore_errors=True)
check.finish()
