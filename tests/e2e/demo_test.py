"""The demo gateway serves the simulator: a clicked key reaches it and the key's tone plays on
the handset (SDL's disk audio driver stands in for the sound card)."""

import os
import subprocess
import sys
import time

import harness

harness.need_tools()
binary = sys.argv[1]
gateway_binary = os.environ.get("QUIBB_GATEWAY")
if not gateway_binary or not os.path.exists(gateway_binary):
    harness.skip("quibb-gateway is not built")
check = harness.Check()

address = harness.loopback_address("demo")
gateway = subprocess.Popen([gateway_binary, "--address", address], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
x = harness.XServer()
sim = None
try:
    sim = harness.Simulator(binary, x, gateway_address=address)
    played_file = os.path.join(sim.tmp, "played.raw")
    sim.extra_env = {"SDL_AUDIODRIVER": "disk", "SDL_DISKAUDIOFILE": played_file}
    sim.start()
    window = sim.wait_window()
    left, top, _, _ = sim.geometry(window)

    def tone_played():
        try:
            with open(played_file, "rb") as f:
                return any(b != 0 for b in f.read())
        except OSError:
            return False

    # Clicks on "5 OK" until the gateway reports the key (keys pass once a picture came).
    heard = False
    for _ in range(20):
        sim.click(left + 112, top + 415)
        if harness.wait_for(tone_played, 0.5):
            heard = True
            break
    check.true(heard, "a key click plays a tone on the handset")

    x.close_request(window)
    check.equal(sim.wait(10), 0, "exit status")
finally:
    if sim is not None:
        sim.stop()
    gateway.kill()
    out, _ = gateway.communicate(timeout=5)
    x.stop()

check.true("handset connected" in out, "the gateway saw the handset connect: %r" % out[-400:])
check.true("key 5 (mask 0x0020)" in out, "the gateway heard OK: %r" % out[-400:])
check.finish()
