"""scripts/run-demo as a new user meets it: a gateway address that is taken stops it with the
gateway's reason and the way out; otherwise closing the simulator ends the gateway too."""

import os
import socket
import subprocess
import sys

import harness

harness.need_tools()
binary = sys.argv[1]
build = os.path.dirname(os.path.abspath(binary))
script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "run-demo")
check = harness.Check()
address = harness.loopback_address("run_demo_test")

x = harness.XServer()
try:
    sim = harness.Simulator(binary, x)
    env = sim.env()
    env["QUIBB_DEMO_BUILD_DIR"] = build
    env["QUIBB_DEMO_ADDRESS"] = address

    # Another program holds the address.
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    holder.bind((address, harness.PORT))
    holder.listen(1)
    try:
        out = subprocess.run([script], env=env, capture_output=True, text=True, timeout=30)
    finally:
        holder.close()
    check.equal(out.returncode, 1, "a taken address: status")
    check.true("Address already in use" in out.stderr, "the gateway's reason: %r" % out.stderr)
    check.true("QUIBB_DEMO_ADDRESS=" in out.stderr, "how to pick another: %r" % out.stderr)
    check.equal(sim.find_windows(), [], "no simulator was started")

    # A free address: both run, and closing the window ends both.
    demo = subprocess.Popen([script], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        sim.proc = demo
        window = sim.wait_window()
        x.close_request(window)
        demo.wait(15)
        check.equal(demo.returncode, 0, "closing the window ends run-demo with status 0")
        gateways = subprocess.run(["pgrep", "-f", "quibb-gateway --listen " + address],
                                  capture_output=True, text=True)
        check.equal(gateways.stdout.strip(), "", "the gateway ended too")
    finally:
        if demo.poll() is None:
            demo.kill()
        sim.proc = None
        sim.stop()
finally:
    x.stop()

check.finish()
