"""Link conditions on the real program, headless, against a fake gateway that times the round
trip of its ProbeRequests: --link at start, quibb-ctl link set/show/stall/drop/down/up with
their answers, refusals (status 2), a stopped simulator (status 4) and none at all (status 3);
Handset.link in Python, whose set() restores the conditions before it; and the stderr lines
that name each change and event."""

import os
import signal
import sys
import tempfile
import threading
import time

import harness
from ctl_support import NO_SIMULATOR, NOT_ANSWERING, OK, SOURCE_DIR, USAGE, ctl_path, run_ctl

sys.path.insert(0, os.path.join(SOURCE_DIR, "tools", "python"))
import quibb_ctl  # noqa: E402
import quibb_wire as wire  # noqa: E402

binary = sys.argv[1]
ctl = ctl_path(binary)
if not os.path.exists(ctl):
    harness.skip("quibb-ctl is not built")
check = harness.Check()

address = harness.loopback_address("link_conditions_test")
gateway = harness.FakeGateway(address)
sim = harness.Simulator(binary, None, gateway_address=address, args=["--headless", "--link", "good"],
                        extra_env={"SDL_AUDIODRIVER": "dummy"}).start()
lines = []
reader = threading.Thread(target=lambda: lines.extend(l.rstrip("\n") for l in sim.proc.stderr),
                          daemon=True)
reader.start()


def link(*args, timeout=20):
    return run_ctl(ctl, sim.runtime_dir, "link", *args, timeout=timeout)


def connects():
    return sum(1 for f in gateway.snapshot() if f[0] == "c")


def round_trip_ms():
    """One ProbeRequest to its ProbeReply, as the gateway sees it."""
    before = sum(1 for f in gateway.snapshot() if f[0] == "u")
    start = time.monotonic()
    gateway.conn.sendall(wire.frame(wire.probe_request()))
    if not harness.wait_for(lambda: sum(1 for f in gateway.snapshot() if f[0] == "u") > before,
                            10, step=0.002):
        return None
    return (time.monotonic() - start) * 1000


def expect(out, status, stdout=None, stderr_has=None, what=""):
    check.equal(out.returncode, status, "%s: status (stderr %r)" % (what, out.stderr))
    if stdout is not None:
        check.equal(out.stdout, stdout, what + ": stdout")
    if stderr_has is not None:
        check.true(stderr_has in out.stderr and len(out.stderr.strip().splitlines()) == 1,
                   "%s: one line with %r on stderr: %r" % (what, stderr_has, out.stderr))


try:
    gateway.wait_connected()
    expect(link("show"), OK, "delay=5ms,jitter=2ms; connected; in coverage\n", what="show")

    # A delay of 150 ms each way makes the round trip at least 300 ms.
    expect(link("set", "delay=150ms"), OK, "delay=150ms,jitter=2ms\n", what="set")
    rtt = round_trip_ms()
    check.true(rtt is not None and 296 <= rtt < 2000, "round trip at 150 ms each way: %r" % rtt)
    expect(link("set", "off"), OK, "off\n", what="set off")
    rtt = round_trip_ms()
    check.true(rtt is not None and rtt < 100, "round trip without conditions: %r" % rtt)

    # Refusals are bad arguments, and change nothing.
    expect(link("set", "jitter=999ms"), USAGE, "", "jitter of 999 ms is more than its delay",
           "jitter above the delay")
    expect(link("set", "delay=fast"), USAGE, "", "a time of 0 to 10000 ms", "bad delay")
    expect(link("fly"), USAGE, "", "unknown link subcommand 'fly'", "unknown subcommand")
    expect(link("stall", "0"), USAGE, "", "link stall takes one time", "stall 0")
    out = run_ctl(ctl, sim.runtime_dir, "link")
    expect(out, USAGE, "", "link needs a subcommand", "no subcommand")
    expect(link("set", "x" * 2000), USAGE, "", "longer than the 1024 bytes", "too long")
    expect(link("show"), OK, "off; connected; in coverage\n", what="show after refusals")

    # A stall holds the probe and its reply; the connection stays.
    expect(link("stall", "600"), OK, "stalled for 600 ms\n", what="stall")
    rtt = round_trip_ms()
    check.true(rtt is not None and rtt >= 500, "round trip during a stall of 600 ms: %r" % rtt)
    check.equal(connects(), 1, "connections after the stall")

    # A drop: the usual pause, then the next connection.
    dropped = time.monotonic()
    expect(link("drop"), OK, "dropped\n", what="drop")
    check.true(harness.wait_for(lambda: connects() == 2, 15), "a connection after the drop")
    waited = time.monotonic() - dropped
    check.true(3.3 <= waited < 10, "the next connection %.2f s after the drop" % waited)

    # Out of coverage: nothing connects until up.
    harness.wait_for(lambda: "connected" in link("show").stdout.split("; ")[1:2], 5)
    expect(link("down"), OK, "out of coverage until link up\n", what="down")
    expect(link("drop"), USAGE, "", "no connection is up to drop", "drop while down")
    time.sleep(4.5)
    check.equal(connects(), 2, "connections while out of coverage")
    expect(link("show"), OK, "off; not connected; out of coverage until link up\n",
           what="show while down")
    up = time.monotonic()
    expect(link("up"), OK, "in coverage\n", what="up")
    check.true(harness.wait_for(lambda: connects() == 3, 5), "a connection after up")
    check.true(time.monotonic() - up < 1.5, "the connection came %.2f s after up"
               % (time.monotonic() - up))

    # Python: the context manager restores what was set before it.
    with quibb_ctl.Handset(sim.runtime_dir) as handset:
        harness.wait_for(lambda: "; connected" in handset.link.show(), 5)
        handset.link.set("edge")
        with handset.link.set("delay=100ms", up_delay=200, rate=None) as conditions:
            check.equal(conditions.conditions(), "up.delay=200ms,down.delay=100ms,jitter=60ms",
                        "conditions inside the block")
            rtt = round_trip_ms()
            check.true(rtt is not None and rtt >= 175, "round trip inside the block: %r" % rtt)
        check.equal(handset.link.conditions(), "delay=150ms,jitter=60ms,rate=256k",
                    "conditions after the block")
        try:
            handset.link.set("warp=9")
            check.true(False, "warp=9 was taken")
        except quibb_ctl.CommandError as e:
            check.true("is no link condition" in str(e), "the refusal says why: %s" % e)
        for bad in (lambda: handset.link.stall(0), lambda: handset.link.roam(float("nan")),
                    lambda: handset.link.set(speed=3), lambda: handset.link.set()):
            try:
                bad()
                check.true(False, "a bad argument was taken")
            except ValueError:
                pass
        check.equal(handset.link.stall(100), "stalled for 100 ms", "stall from Python")
        handset.link.set("off")

    # A stopped simulator does not answer; none at all is no simulator.
    os.kill(sim.proc.pid, signal.SIGSTOP)
    try:
        expect(link("show"), NOT_ANSWERING, "", "did not answer the command", "stopped")
    finally:
        os.kill(sim.proc.pid, signal.SIGCONT)
    empty = tempfile.mkdtemp(prefix="quibb-link-")
    expect(run_ctl(ctl, empty, "link", "show"), NO_SIMULATOR, "", "no simulator is running",
           "no simulator")
    os.rmdir(empty)

    sim.proc.send_signal(signal.SIGTERM)
    check.equal(sim.wait(10), 0, "exit status after SIGTERM")
    reader.join(5)
    peer = "%s:2502" % address
    expected = [
        "quibb-mini: link conditions: delay=5ms,jitter=2ms",
        "quibb-mini: connecting to " + peer,
        "quibb-mini: connected to " + peer,
        "quibb-mini: link conditions: delay=150ms,jitter=2ms",
        "quibb-mini: link conditions: off",
        "quibb-mini: link stalled for 600 ms",
        "quibb-mini: connection to %s lost (dropped by link drop); next attempt in 3500 ms" % peer,
        "quibb-mini: connected to " + peer,
        "quibb-mini: out of coverage until link up",
        "quibb-mini: connection to %s lost (out of coverage); next attempt in 3500 ms" % peer,
        "quibb-mini: back in coverage",
        "quibb-mini: connected to " + peer,
        "quibb-mini: link conditions: delay=150ms,jitter=60ms,rate=256k",
        "quibb-mini: link conditions: up.delay=200ms,down.delay=100ms,jitter=60ms",
        "quibb-mini: link conditions: delay=150ms,jitter=60ms,rate=256k",
        "quibb-mini: link stalled for 100 ms",
        "quibb-mini: link conditions: off",
    ]
    check.equal(lines, expected, "stderr")
finally:
    sim.stop()
    gateway.close()

check.finish()
