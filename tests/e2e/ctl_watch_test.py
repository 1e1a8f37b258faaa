"""quibb-ctl watch prints the keys clicked with the mouse (xdotool), one line each with a time
stamp of the monotonic clock, and ends with status 0 on the count, the time or Ctrl-C, with
status 7 and one line when another client takes the registration, and with status 3 soon after
the simulator is killed; `listen` keeps the old `key 0xMMMM` lines."""

import os
import signal
import subprocess
import sys
import time

import harness
from ctl_support import CHANNEL, DISPLACED, NO_SIMULATOR, OK, Rig

binary = sys.argv[1]
check = harness.Check()
rig = Rig(binary, "ctl_watch")


def start(*args):
    env = dict(os.environ, XDG_RUNTIME_DIR=rig.runtime_dir)
    return subprocess.Popen([rig.ctl_binary] + list(args), env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)


def lines_of(proc):
    """Reads the lines a running watcher has printed so far, without waiting for more."""
    os.set_blocking(proc.stdout.fileno(), False)
    lines = []
    while True:
        line = proc.stdout.readline()
        if not line:
            return lines
        lines.append(line.rstrip("\n"))


def click_until_heard(proc, seen):
    """Clicks "3" until the watcher prints something: then it is surely registered."""
    for _ in range(20):
        rig.click("3")
        if harness.wait_for(lambda: seen.extend(lines_of(proc)) or seen, 0.5):
            return True
    return False


try:
    # Until Ctrl-C: clicks on OK and soft key 1 after the watcher is surely registered.
    seen = []
    watcher = start("watch")
    check.true(click_until_heard(watcher, seen), "watch heard a click on 3: %r" % seen)
    time.sleep(0.3)
    seen.extend(lines_of(watcher))
    heard = len(seen)
    before = time.monotonic()
    rig.click("ok")
    rig.click("soft1")
    harness.wait_for(lambda: seen.extend(lines_of(watcher)) or len(seen) >= heard + 4, 5)
    after = time.monotonic()
    watcher.send_signal(signal.SIGINT)
    out, err = watcher.communicate(timeout=10)
    seen.extend(line for line in out.splitlines() if line)
    check.equal(watcher.returncode, 0, "watch ends on Ctrl-C with status 0 (%s)" % err.strip())
    fields = [line.split(" ", 1) for line in seen[heard:]]
    check.equal([f[1] for f in fields], ["down 5", "up", "down soft1", "up"],
                "watch lines of clicks on OK and soft key 1: %r" % seen)
    stamps = [float(f[0]) for f in fields]
    check.true(all(before <= t <= after for t in stamps) and stamps == sorted(stamps),
               "time stamps %r lie between %.3f and %.3f, in order" % (stamps, before, after))
    channel = os.path.join(rig.runtime_dir, CHANNEL)
    check.equal([n for n in os.listdir(channel) if n.startswith("client-")], [],
                "no client socket is left after Ctrl-C")

    # A count ends it after that many lines.
    seen = []
    watcher = start("watch", "--count", "3")
    click_until_heard(watcher, seen)
    for _ in range(3):
        if watcher.poll() is not None:
            break
        rig.click("3")
    out, err = watcher.communicate(timeout=10)
    seen.extend(line for line in out.splitlines() if line)
    check.equal((watcher.returncode, len(seen)), (OK, 3), "watch --count 3: %r" % seen)

    # A time limit ends it too, with nothing clicked.
    out = rig.ctl("watch", "--for", "0.3")
    check.equal((out.returncode, out.stdout), (OK, ""), "watch --for 0.3 without clicks")

    # The older form prints masks.
    seen = []
    listener = start("listen", "10")
    click_until_heard(listener, seen)
    time.sleep(0.3)
    seen.extend(lines_of(listener))
    heard = len(seen)
    rig.click("ok")
    harness.wait_for(lambda: seen.extend(lines_of(listener)) or len(seen) >= heard + 2, 5)
    listener.send_signal(signal.SIGINT)
    listener.communicate(timeout=10)
    check.equal(seen[heard:], ["key 0x0020", "key 0x0000"], "listen lines of a click on OK")

    # Another client's screenshot takes the registration: the watcher prints the keys that came
    # before (the gateway has heard OK's release, so its notices were posted first), then says
    # on one line why it ends, with status 7, for watch and listen alike.
    for command, lines in ((["watch", "--for", "60"], ["down 5", "up"]),
                           (["listen", "60"], ["key 0x0020", "key 0x0000"])):
        seen = []
        watcher = start(*command)
        check.true(click_until_heard(watcher, seen), "%s heard a click" % command[0])
        time.sleep(0.3)
        seen.extend(lines_of(watcher))
        heard = len(seen)
        before = len(rig.gateway.key_masks())
        rig.click("ok")
        check.equal(rig.masks_after(before, 2), [0x0020, 0], "the gateway heard OK")
        shot = rig.ctl("screenshot", os.path.join(rig.sim.tmp, "displacing.png"))
        check.equal(shot.returncode, OK, "the other client's screenshot (%s)" % shot.stderr)
        try:
            out, err = watcher.communicate(timeout=5)
        except subprocess.TimeoutExpired:
            watcher.send_signal(signal.SIGINT)
            out, err = watcher.communicate(timeout=10)
            err = "still waiting 5 s after the screenshot"
        seen.extend(line for line in out.splitlines() if line)
        check.equal(watcher.returncode, DISPLACED,
                    "%s after another client registered (%s)" % (command[0], err.strip()))
        check.equal([line.split(" ", 1)[1] if command[0] == "watch" else line
                     for line in seen[heard:]], lines,
                    "%s printed the keys before the notice: %r" % (command[0], seen))
        check.true(len(err.splitlines()) == 1 and
                   "another client took the registration" in err,
                   "%s says why it ended, on one line: %r" % (command[0], err))
    check.equal([n for n in os.listdir(channel) if n.startswith("client-")], [],
                "no client socket is left after the watchers were displaced")

    # The simulator killed outright (last: the rig has none after it) leaves its socket
    # behind; a watcher notices within a second or two that nothing reads there any more, ends
    # with status 3 and removes its own socket.
    seen = []
    watcher = start("watch", "--for", "60")
    check.true(click_until_heard(watcher, seen), "watch heard a click before the kill")
    rig.sim.proc.kill()
    rig.sim.proc.wait()
    try:
        _, err = watcher.communicate(timeout=5)
    except subprocess.TimeoutExpired:
        watcher.kill()
        watcher.communicate()
        err = "still waiting 5 s after the kill"
    check.equal(watcher.returncode, NO_SIMULATOR, "watch after kill -9 (%s)" % err.strip())
    check.true("has ended" in err, "watch after kill -9 says so: %r" % err)
    check.equal([n for n in os.listdir(channel) if n.startswith("client-")], [],
                "no client socket is left after the simulator was killed")
finally:
    rig.close()

check.finish()
