"""quibb-mini --headless --ready-file FILE: the record appears once the control channel is there,
names the process, version, control directory and gateway, follows the connection's state
(connecting while nobody listens, connected, disconnected when the gateway goes), is always a
whole record, and is gone after SIGTERM. A place where it cannot be written ends the start with
status 2 and one line."""

import json
import os
import signal
import socket
import sys

import harness

binary = sys.argv[1]
check = harness.Check()
parts = []


def record(path):
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        return None
    # Renamed into place whole: never an empty or cut record.
    return json.loads(text)


def wait_state(path, state, timeout=10):
    return harness.wait_for(lambda: (lambda r: r if r and r["state"] == state else None)(
        record(path)), timeout)


os.environ.pop("DISPLAY", None)
address = harness.loopback_address("ready_file")
try:
    sim = harness.Simulator(binary, None, gateway_address=address,
                            extra_env={"SDL_AUDIODRIVER": "dummy"})
    ready = os.path.join(sim.tmp, "ready.json")
    sim.args = ["--headless", "--ready-file", ready]
    parts.append(sim)

    status, _, err = harness.Simulator(
        binary, None, args=["--headless", "--ready-file", "/nonexistent/dir/ready.json"]
    ).run_to_end()
    check.equal(status, 2, "an unwritable ready file: exit status")
    check.true('cannot write the ready file "/nonexistent/dir/ready.json"' in err,
               "an unwritable ready file is named: %r" % err)

    # Nobody listens yet: the record says so, and the control channel is already there.
    sim.start()
    first = wait_state(ready, "connecting")
    check.true(first is not None, "the record appears while the gateway is absent: %r"
               % record(ready))
    if first:
        channel = os.path.join(sim.runtime_dir, "7562DE6C-D6C1-4998-BA8F-D11F83DE9582")
        check.equal(first["pid"], sim.proc.pid, "pid")
        check.equal(first["control_dir"], channel, "control_dir")
        check.true(os.path.exists(os.path.join(channel, "simulator")),
                   "the control socket exists once the record does")
        check.equal((first["gateway_address"], first["gateway_port"]), (address, 2502),
                    "gateway")
        check.true(first["version"].count(".") == 2, "version: %r" % first["version"])

    gateway = harness.FakeGateway(address=address)
    parts.append(gateway)
    gateway.wait_connected()
    check.true(wait_state(ready, "connected") is not None,
               "connected once the gateway takes it: %r" % record(ready))
    gateway.close()
    check.true(wait_state(ready, "disconnected") is not None,
               "disconnected when the gateway goes: %r" % record(ready))
    check.true(not os.path.exists(ready + ".tmp"), "no temporary file is left")

    sim.proc.send_signal(signal.SIGTERM)
    check.equal(sim.wait(10), 0, "SIGTERM: exit status")
    check.true(not os.path.exists(ready), "the record is removed at the end")
finally:
    for part in reversed(parts):
        part.stop() if hasattr(part, "stop") else part.close()
check.finish()
