"""What the program says on stderr: one line per change of the connection's state, one warning
per ignored parameter, --gateway ahead of the configuration, and clear refusals of bad values
(--gateway, --capture, --link)."""

import sys
import threading

import harness

harness.need_tools()
binary = sys.argv[1]
check = harness.Check()

# Unusable option values end at once with one line and status 2, before any window.
for args in (["--gateway", "localhost"], ["--gateway", "10.0.0.1:99999"], ["--gateway"],
             ["--capture"], ["--link"], ["--link", "fast"], ["--link", "delay=5ms,jitter=6ms"],
             ["--link", "rate=0k"], ["--link", "delay=20s"], ["--link", ""]):
    sim = harness.Simulator(binary, None, args=args)
    status, _, err = sim.run_to_end()
    check.equal(status, 2, "%s: status" % args)
    check.true(len(err.strip().splitlines()) == 1 and args[0] in err,
               "%s: one line naming the option: %r" % (args, err))
    sim.stop()

address = harness.loopback_address("app_cli_test")
x = harness.XServer()
try:
    gateway = harness.FakeGateway(address)
    # The configuration names a gateway nobody runs; --gateway wins over it.
    sim = harness.Simulator(binary, x, gateway_address="127.255.255.253",
                            args=["-h", "--bogus", "-d", "--gateway", address]).start()
    try:
        sim.wait_window()
        gateway.wait_connected()
        lines = []
        reader = threading.Thread(
            target=lambda: lines.extend(line.rstrip("\n") for line in sim.proc.stderr),
            daemon=True)
        reader.start()
        gateway.close()
        check.true(harness.wait_for(lambda: any("lost" in line for line in lines), 10),
                   "a line says the connection was lost: %r" % lines)
        expected = [
            'quibb-mini: ignoring the unknown option "-h"; see --help',
            'quibb-mini: ignoring the unknown option "--bogus"; see --help',
            'quibb-mini: ignoring "-d": no factor follows it',
            "quibb-mini: connecting to %s:2502" % address,
            "quibb-mini: connected to %s:2502" % address,
            "quibb-mini: connection to %s:2502 lost (closed by the gateway); next attempt in "
            "3500 ms" % address,
        ]
        check.equal(lines, expected, "stderr")
    finally:
        sim.stop()
finally:
    x.stop()

check.finish()
