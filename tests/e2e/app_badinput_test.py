"""Bad scale factors and a missing display end with a clear message and a non-zero status."""

import signal
import subprocess
import sys

import harness

harness.need_tools()
binary = sys.argv[1]
check = harness.Check()

# --help and --version answer without a display.
for flag, text in (("--help", "usage: quibb-mini"), ("--version", "quibb-mini ")):
    out = subprocess.run([binary, flag], capture_output=True, text=True, timeout=10)
    check.equal(out.returncode, 0, flag + " status")
    check.true(out.stdout.startswith(text), flag + " prints " + text)

# No display at all.
sim = harness.Simulator(binary, None)
status, _, err = sim.run_to_end()
check.true(status != 0, "status without a display is non-zero (got %r)" % status)
check.true("display" in err and len(err.strip().splitlines()) == 1,
           "one line about the display on stderr: %r" % err)
sim.stop()

x = harness.XServer()
try:
    # " -1" has a blank before it; "-1" looks like a flag but counts as the factor after -d.
    for value in ("0", " -1", "-1", "-0.5", "abc", "1e999", "30", "nan"):
        sim = harness.Simulator(binary, x, args=["-d", value]).start()
        try:
            # The refusal is also shown in a message box; answer it as a user would.
            try:
                box = sim.wait_window(name="quibb-mini")
            except AssertionError:
                # SDL's message box needs the X server's core fonts.
                if x.run("xlsfonts", "-fn", "fixed", check=False).strip() == "":
                    raise AssertionError("no message box: the X server has no core fonts "
                                         "(Debian package xfonts-base; scripts/install-deps)")
                raise
            x.run("xdotool", "key", "--window", str(box), "Return", check=False)
            status = sim.wait(5)
            if status is None:
                x.close_request(box)
                status = sim.wait(5)
            err = sim.proc.stderr.read()
            check.true(status not in (None, 0), "-d %s is refused (status %r)" % (value, status))
            check.true(len(err.strip().splitlines()) == 1 and "scale" in err,
                       "-d %s: one line about the scale on stderr: %r" % (value, err))
            check.equal(sim.find_windows(), [], "-d %s: no handset window" % value)
        finally:
            sim.stop()

    # Nobody answers (a script under a virtual X server): the box closes by itself within its
    # bound of 20 s, and the program ends with its status.
    unanswered = harness.Simulator(binary, x, args=["-d", "0"]).start()
    try:
        unanswered.wait_window(name="quibb-mini")
        status = unanswered.wait(30)
        check.equal(status, 2, "an unanswered box closes by itself and -d 0 ends with status 2")
        check.true(harness.wait_for(lambda: unanswered.find_windows("quibb-mini") == [], 5),
                   "the unanswered box is gone")
    finally:
        unanswered.stop()

    # A refusal on screen must neither keep a later start away nor outlive a signal.
    for signal_name, signal_number in (("SIGTERM", signal.SIGTERM), ("SIGINT", signal.SIGINT),
                                       ("SIGKILL", signal.SIGKILL)):
        refused = harness.Simulator(binary, x, args=["-d", "0"]).start()
        try:
            refused.wait_window(name="quibb-mini")
            refused.proc.send_signal(signal_number)
            status = refused.wait(5)
            check.true(status is not None, "%s ends the program while its box is shown" %
                       signal_name)
            gone = harness.wait_for(lambda: refused.find_windows("quibb-mini") == [], 5)
            check.true(gone, "%s ends the box too" % signal_name)
            # A later start with the same runtime directory shows its window.
            later = harness.Simulator(binary, x, runtime_dir=refused.runtime_dir).start()
            try:
                later.wait_window()
                check.true(later.proc.poll() is None, "after %s a new start runs" % signal_name)
            finally:
                later.stop()
        finally:
            refused.stop()
finally:
    x.stop()

check.finish()
