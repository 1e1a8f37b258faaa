"""Every way quibb-ctl can fail, with its exit status and one line on stderr that names the
cause: no channel, a socket left by a simulator that has ended, a simulator that does not read
or does not answer (fake ones), bad key names and arguments, unreadable references and an
unwritable output; --help lists every command with an example and --version answers."""

import os
import re
import resource
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

import harness
from ctl_support import (BAD_REFERENCE, CHANNEL, LOCAL, MISMATCH, NO_SIMULATOR, NOT_ANSWERING, OK,
                         SIDE, USAGE, FakeSimulator, ctl_path, read_png, run_ctl, write_png)

ctl = ctl_path(sys.argv[1])
if not os.path.exists(ctl):
    harness.skip("quibb-ctl is not built at " + ctl)
check = harness.Check()
tmp = tempfile.mkdtemp(prefix="quibb-ctl-errors-")


def place(name):
    """A runtime directory of its own for one case."""
    path = os.path.join(tmp, name)
    os.makedirs(path, mode=0o700)
    return path


ref = os.path.join(tmp, "ref.png")
write_png(ref, SIDE, SIDE, bytes(SIDE * SIDE * 3))
small = os.path.join(tmp, "small.png")
write_png(small, 64, 64, bytes(64 * 64 * 3))
text = os.path.join(tmp, "text.png")
with open(text, "w") as f:
    f.write("not a picture\n")
cut = os.path.join(tmp, "cut.png")
with open(ref, "rb") as f, open(cut, "wb") as g:
    g.write(f.read()[:60])

# Channels in every state but a working one.
no_channel = place("no-channel")
open_channel = place("open-channel")
os.mkdir(os.path.join(open_channel, CHANNEL), 0o700)
os.chmod(os.path.join(open_channel, CHANNEL), 0o755)
left_over = place("left-over")
os.mkdir(os.path.join(left_over, CHANNEL), 0o700)
dead = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
dead.bind(os.path.join(left_over, CHANNEL, "simulator"))
dead.close()
silent = FakeSimulator(place("silent"), "silent")
deaf = FakeSimulator(place("deaf"), "deaf")
serving = FakeSimulator(place("serving"), "serving")
runtime = {"unset": None, "none": no_channel, "open": open_channel, "left-over": left_over,
           "silent": os.path.dirname(silent.directory), "deaf": os.path.dirname(deaf.directory),
           "serving": os.path.dirname(serving.directory)}

NO_DIR = os.path.join(tmp, "no", "such", "dir", "shot.png")
# (channel, arguments, status, a word the message must hold)
CASES = (
    ("unset", ("press", "5"), NO_SIMULATOR, "XDG_RUNTIME_DIR is not set"),
    ("unset", ("watch",), NO_SIMULATOR, "XDG_RUNTIME_DIR is not set"),
    ("none", ("press", "5"), NO_SIMULATOR, "does not exist"),
    ("none", ("mask", "1"), NO_SIMULATOR, "does not exist"),
    ("none", ("screenshot", "x.png"), NO_SIMULATOR, "does not exist"),
    ("none", ("wait-screen", ref), NO_SIMULATOR, "does not exist"),
    ("none", ("register",), NO_SIMULATOR, "does not exist"),
    ("open", ("press", "5"), NO_SIMULATOR, "mode 0755"),
    ("left-over", ("press", "5"), NO_SIMULATOR, "has ended"),
    ("left-over", ("watch",), NO_SIMULATOR, "has ended"),
    # A stopped simulator reads nothing; a hung one reads but does not answer.
    ("silent", ("press", "5"), NOT_ANSWERING, "does not read"),
    ("silent", ("register",), NOT_ANSWERING, "does not read"),
    ("deaf", ("press", "5"), OK, None),
    ("deaf", ("register",), NOT_ANSWERING, "did not acknowledge"),
    ("deaf", ("watch", "--count", "1"), NOT_ANSWERING, "did not acknowledge"),
    ("deaf", ("screenshot", "x.png"), NOT_ANSWERING, "did not acknowledge"),
    ("deaf", ("wait-screen", ref), NOT_ANSWERING, "did not acknowledge"),
    # Arguments are checked before the channel is looked at.
    ("none", ("press", "bogus"), USAGE, "unknown key 'bogus'"),
    ("none", ("press", "OK"), USAGE, "unknown key 'OK'"),
    ("none", ("press", "10"), USAGE, "unknown key '10'"),
    ("none", ("press",), USAGE, "at least one key"),
    ("none", ("press", "5", "--hold", "-1"), USAGE, "--hold"),
    ("none", ("press", "5", "--hold", "abc"), USAGE, "--hold"),
    ("none", ("press", "5", "--gap", "60001"), USAGE, "--gap"),
    ("none", ("press", "5", "--gap"), USAGE, "needs a value"),
    ("none", ("press", "5", "--speed", "1"), USAGE, "unknown option --speed"),
    ("none", ("mask",), USAGE, "one mask"),
    ("none", ("mask", "abc"), USAGE, "one mask"),
    ("none", ("mask", "-1"), USAGE, "one mask"),
    ("none", ("mask", "0x"), USAGE, "one mask"),
    ("none", ("mask", "1", "2"), USAGE, "one mask"),
    ("none", ("mask", "0x20z"), USAGE, "one mask"),
    ("none", ("mask", "32 "), USAGE, "one mask"),
    # A key mask has 16 bits; more would be cut off without a word.
    ("none", ("mask", "0x12345"), USAGE, "16 bits"),
    ("none", ("mask", "0xffffffffff"), USAGE, "16 bits"),
    ("none", ("mask", "65536"), USAGE, "16 bits"),
    ("none", ("key", "0x10000"), USAGE, "16 bits"),
    ("none", ("mask", "99999999999999999999999"), USAGE, "16 bits"),
    ("none", ("mask", "0xffff"), NO_SIMULATOR, "does not exist"),
    ("none", ("watch", "--count", "0"), USAGE, "--count"),
    ("none", ("watch", "--for", "soon"), USAGE, "--for"),
    ("none", ("watch", "--for", "-1"), USAGE, "--for"),
    ("none", ("watch", "extra"), USAGE, "watch takes only"),
    ("none", ("screenshot",), USAGE, "one output file"),
    ("none", ("screenshot", "x.png", "--scale", "0"), USAGE, "--scale"),
    ("none", ("screenshot", "x.png", "--scale", "17"), USAGE, "--scale"),
    ("none", ("wait-screen",), USAGE, "one reference"),
    ("none", ("wait-screen", ref, "--region", "0,0,129,1"), USAGE, "--region"),
    ("none", ("wait-screen", ref, "--region", "1,2,3"), USAGE, "--region"),
    ("none", ("wait-screen", ref, "--region", "0,0,0,5"), USAGE, "--region"),
    ("none", ("wait-screen", ref, "--region", "100,0,29,1"), USAGE, "--region"),
    ("none", ("wait-screen", ref, "--tolerance", "256"), USAGE, "--tolerance"),
    ("none", ("wait-screen", ref, "--timeout", "x"), USAGE, "--timeout"),
    ("none", ("register", "now"), USAGE, "no argument"),
    ("none", ("frobnicate",), USAGE, "unknown command 'frobnicate'"),
    ("none", (), USAGE, "no command"),
    # The reference is read before the channel is looked at.
    ("none", ("wait-screen", os.path.join(tmp, "missing.png")), BAD_REFERENCE,
     "No such file or directory"),
    ("none", ("wait-screen", text), BAD_REFERENCE, "as a PNG picture"),
    ("none", ("wait-screen", cut), BAD_REFERENCE, "as a PNG picture"),
    ("none", ("wait-screen", small), BAD_REFERENCE, "64 x 64 pixels"),
    ("none", ("wait-screen", tmp), BAD_REFERENCE, "cannot read"),
    ("serving", ("screenshot", NO_DIR), LOCAL, "No such file or directory"),
)

try:
    for channel, args, status, words in CASES:
        out = run_ctl(ctl, runtime[channel], *args)
        what = "%s: quibb-ctl %s" % (channel, " ".join(os.path.basename(a) for a in args))
        check.equal(out.returncode, status, "%s: status (%s)" % (what, out.stderr.strip()))
        if words is None:
            continue
        lines = out.stderr.splitlines()
        check.true(len(lines) == 1 and lines[0].startswith("quibb-ctl: ") and words in lines[0],
                   "%s: one line naming %r, got %r" % (what, words, out.stderr))

    # The serving fake makes the successful paths of the same commands real.
    shot = os.path.join(tmp, "shot.png")
    out = run_ctl(ctl, runtime["serving"], "screenshot", shot)
    check.true(out.returncode == OK and read_png(shot) == (SIDE, SIDE, bytes(SIDE * SIDE * 3)),
               "screenshot from the serving fake (%s)" % out.stderr.strip())
    out = run_ctl(ctl, runtime["serving"], "wait-screen", ref, "--timeout", "0")
    check.equal(out.returncode, OK, "wait-screen against the serving fake")
    out = run_ctl(ctl, runtime["serving"], "register")
    check.equal(out.stdout, "registered %d\n" % os.getpid(), "register prints the handle")

    # Files that are not regular ones are refused before anything is sent: a FIFO would keep
    # the command waiting for its other end, a device or a directory is no picture. Each case
    # is given a few seconds, so that a hang shows as a failure.
    fifo = os.path.join(tmp, "fifo")
    os.mkfifo(fifo)
    white = os.path.join(tmp, "white.png")
    write_png(white, SIDE, SIDE, b"\xff" * (SIDE * SIDE * 3))
    odd = os.path.join(tmp, "odd.png")
    write_png(odd, SIDE, SIDE, b"\xff" * (SIDE * SIDE * 3))
    os.mkfifo(os.path.join(tmp, "odd.diff.png"))
    FILE_CASES = (
        (("screenshot", fifo), USAGE, "is a FIFO, not a regular file"),
        (("screenshot", fifo, "--scale", "2"), USAGE, "is a FIFO, not a regular file"),
        (("screenshot", "/dev/full"), USAGE, "is a device, not a regular file"),
        (("screenshot", tmp), USAGE, "is a directory, not a regular file"),
        (("display", fifo), USAGE, "is a FIFO, not a regular file"),
        (("wait-screen", fifo, "--timeout", "0.5"), BAD_REFERENCE, "is a FIFO, not a regular"),
        (("wait-screen", "/dev/zero", "--timeout", "0.5"), BAD_REFERENCE, "is a device"),
        (("wait-screen", white, "--timeout", "0", "--diff", fifo), USAGE, "is a FIFO"),
        (("wait-screen", odd, "--timeout", "0"), USAGE, "odd.diff.png: it is a FIFO"),
    )
    for args, status, words in FILE_CASES:
        what = "quibb-ctl " + " ".join(os.path.basename(a) for a in args)
        try:
            out = run_ctl(ctl, runtime["serving"], *args, timeout=5)
        except subprocess.TimeoutExpired:
            check.true(False, what + ": still waiting after 5 s")
            continue
        lines = out.stderr.splitlines()
        check.equal(out.returncode, status, "%s: status (%s)" % (what, out.stderr.strip()))
        check.true(len(lines) == 1 and words in lines[0], "%s: %r" % (what, out.stderr))

    # A picture is written whole or not at all: a file size limit stands in for a full disk. A
    # failed write names its reason and leaves what was there before; nothing is left beside it.
    def file_size_limit(size):
        def apply():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
        return apply

    out_dir = os.path.join(tmp, "out")
    os.mkdir(out_dir)
    kept = os.path.join(out_dir, "kept.png")
    with open(kept, "wb") as f:
        f.write(b"the earlier picture")
    os.chmod(kept, 0o640)
    kept_ppm = os.path.join(out_dir, "kept.ppm")
    shutil.copy(kept, kept_ppm)
    real = os.path.join(out_dir, "real.png")
    shutil.copy(kept, real)
    link = os.path.join(out_dir, "link.png")
    os.symlink("real.png", link)
    fresh = os.path.join(out_dir, "fresh.png")
    diff = os.path.join(out_dir, "diff.png")
    before = sorted(os.listdir(out_dir))
    LIMIT_CASES = (
        (("screenshot", fresh), LOCAL, "cannot write %s: File too large" % fresh),
        (("screenshot", kept, "--scale", "2"), LOCAL, "cannot write %s: File too large" % kept),
        (("display", kept_ppm), LOCAL, "cannot write %s: File too large" % kept_ppm),
        (("wait-screen", white, "--timeout", "0", "--diff", diff), MISMATCH,
         "no diff picture: cannot write %s: File too large" % diff),
    )
    for args, status, words in LIMIT_CASES:
        what = "quibb-ctl %s under a 64-byte file size limit" % " ".join(
            os.path.basename(a) for a in args)
        out = run_ctl(ctl, runtime["serving"], *args, timeout=5, preexec_fn=file_size_limit(64))
        check.equal(out.returncode, status, "%s: status (%s)" % (what, out.stderr.strip()))
        check.true(words in out.stderr, "%s: %r" % (what, out.stderr))
        check.equal(sorted(os.listdir(out_dir)), before, what + ": the files beside it")
        for path in (kept, kept_ppm):
            with open(path, "rb") as f:
                check.equal(f.read(), b"the earlier picture", what + ": " + path + " is kept")
    # Without the limit, a file that was there is replaced with its mode, and a link is
    # written through.
    for target, written in ((kept, kept), (link, real)):
        out = run_ctl(ctl, runtime["serving"], "screenshot", target)
        check.true(out.returncode == OK and read_png(written) == (SIDE, SIDE, bytes(SIDE * SIDE * 3)),
                   "screenshot %s replaces %s (%s)" % (target, written, out.stderr.strip()))
    check.equal(stat.S_IMODE(os.stat(kept).st_mode), 0o640, "the replaced file keeps its mode")
    check.true(os.path.islink(link), "the link stays a link")
    check.equal(sorted(os.listdir(out_dir)), before, "nothing is left beside the pictures")

    # A simulator that goes away while a watcher waits, killed (its socket stays behind) or
    # ended (it removes the socket): the watcher ends within a second or two with status 3,
    # not at the end of its time or never, and removes its own socket.
    for args, leave_socket in ((("watch",), True), (("watch", "--for", "60"), False),
                               (("listen", "60"), True)):
        what = "quibb-ctl %s when the simulator %s" % (" ".join(args), "is killed" if leave_socket
                                                      else "ends")
        fake = FakeSimulator(place("gone-%s-%s" % (args[0], leave_socket)), "serving")
        env = dict(os.environ, XDG_RUNTIME_DIR=os.path.dirname(fake.directory))
        watcher = subprocess.Popen([ctl] + list(args), env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        registered = harness.wait_for(lambda: fake.client, 5)
        fake.close(leave_socket=leave_socket)
        try:
            _, err = watcher.communicate(timeout=5)
        except subprocess.TimeoutExpired:
            watcher.kill()
            _, err = watcher.communicate()
            err = "still waiting after 5 s"
        check.true(registered, what + ": the watcher registered")
        check.equal(watcher.returncode, NO_SIMULATOR, "%s: status (%s)" % (what, err.strip()))
        check.true("has ended" in err, "%s: %r" % (what, err))
        check.equal([n for n in os.listdir(fake.directory) if n.startswith("client-")], [],
                    what + ": no client socket is left")

    # A simulator whose queue is full, as under a flood of other clients, is given until the
    # command's time-out to take the message; one that never takes it is not answering.
    for args, busy_for, status in ((("register",), 0.5, OK), (("press", "5"), 0.5, OK),
                                   (("register",), None, NOT_ANSWERING)):
        what = "quibb-ctl %s with a full queue %s" % (" ".join(args), "for %g s" % busy_for
                                                      if busy_for else "for ever")
        fake = (FakeSimulator(place("full-%s-%s" % (args[0], busy_for)), "serving",
                              busy_for=busy_for) if busy_for else
                FakeSimulator(place("full-%s" % args[0]), "silent"))
        fake.fill_queue()
        started = time.monotonic()
        out = run_ctl(ctl, os.path.dirname(fake.directory), *args)
        waited = time.monotonic() - started
        fake.close()
        check.equal(out.returncode, status, "%s: status (%s)" % (what, out.stderr.strip()))
        if status != OK:
            check.true("queue is full" in out.stderr and waited >= 1.5,
                       "%s: gave up after %.2f s: %r" % (what, waited, out.stderr))

    out = run_ctl(ctl, None, "--help")
    check.equal(out.returncode, OK, "--help status")
    for command in ("press", "mask", "watch", "screenshot", "wait-screen", "register", "keys"):
        check.true(re.search(r"^  %s\b" % command, out.stdout, re.M) and
                   "example: quibb-ctl %s" % command in out.stdout,
                   "--help lists %s with an example" % command)
    for status in range(8):
        check.true(re.search(r"\b%d [a-z]" % status, out.stdout), "--help names status %d" % status)
    out = run_ctl(ctl, None, "--version")
    check.true(out.returncode == OK and re.fullmatch(r"quibb-ctl \d+\.\d+\.\d+\n", out.stdout),
               "--version: %r" % out.stdout)
finally:
    for fake in (silent, deaf, serving):
        fake.close()
    shutil.rmtree(tmp, ignore_errors=True)

check.finish()
