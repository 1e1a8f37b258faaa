"""Every way quibb-ctl can fail, with its exit status and one line on stderr that names the
cause: no channel, a socket left by a simulator that has ended, a simulator that does not read
or does not answer (fake ones), bad key names and arguments, unreadable references and an
unwritable output; --help lists every command with an example and --version answers."""

import os
import re
import shutil
import socket
import stat
import sys
import tempfile

import harness
from ctl_support import (BAD_REFERENCE, CHANNEL, LOCAL, NO_SIMULATOR, NOT_ANSWERING, OK, SIDE,
                         USAGE, FakeSimulator, ctl_path, read_png, run_ctl, write_png)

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

    out = run_ctl(ctl, None, "--help")
    check.equal(out.returncode, OK, "--help status")
    for command in ("press", "mask", "watch", "screenshot", "wait-screen", "register", "keys"):
        check.true(re.search(r"^  %s\b" % command, out.stdout, re.M) and
                   "example: quibb-ctl %s" % command in out.stdout,
                   "--help lists %s with an example" % command)
    for status in range(7):
        check.true(re.search(r"\b%d [a-z]" % status, out.stdout), "--help names status %d" % status)
    out = run_ctl(ctl, None, "--version")
    check.true(out.returncode == OK and re.fullmatch(r"quibb-ctl \d+\.\d+\.\d+\n", out.stdout),
               "--version: %r" % out.stdout)
finally:
    for fake in (silent, deaf, serving):
        fake.close()
    shutil.rmtree(tmp, ignore_errors=True)

check.finish()
