"""One instance per user: a second start ends at once; a killed instance blocks nothing."""

import os
import signal
import sys
import time

import harness

harness.need_tools()
binary = sys.argv[1]
check = harness.Check()

x = harness.XServer()
first = harness.Simulator(binary, x).start()
try:
    first.wait_window()
    # The second start shares the first one's runtime directory, so it is the same user desktop.
    second = harness.Simulator(binary, x, runtime_dir=first.runtime_dir)
    started = time.monotonic()
    status, _, _ = second.run_to_end(timeout=10)
    elapsed = time.monotonic() - started
    check.equal(status, 0, "second start's exit status")
    check.true(elapsed < 1.0, "second start ended within a second (took %.2f s)" % elapsed)
    check.equal(len(first.find_windows()), 1, "windows after the second start")
    check.true(first.proc.poll() is None, "the first instance still runs")

    # An instance killed outright leaves nothing that blocks the next one.
    os.kill(first.proc.pid, signal.SIGKILL)
    first.proc.wait()
    third = harness.Simulator(binary, x, runtime_dir=first.runtime_dir).start()
    try:
        third.wait_window()
        check.true(third.proc.poll() is None, "a start after SIGKILL runs")
    finally:
        third.stop()
finally:
    first.stop()
    x.stop()

check.finish()
