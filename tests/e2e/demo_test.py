"""The demo gateway serves the simulator a handset interface: the display leaves the idle
screen for the home screen, keys from the control channel move through the menu at the cost of
the changed lines only, and a call plays a ring-back in mode 1 and then echoes the microphone
(SDL's disk audio driver stands in for the sound card: it plays into one file and records from
another)."""

import os
import re
import subprocess
import sys
import time

import harness

harness.need_tools()
binary = sys.argv[1]
gateway_binary = os.environ.get("QUIBB_GATEWAY")
ctl = os.environ.get("QUIBB_CTL")
if not gateway_binary or not os.path.exists(gateway_binary) or not ctl or not os.path.exists(ctl):
    harness.skip("quibb-gateway or quibb-ctl is not built")
check = harness.Check()
source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

OK, UP, DOWN, SOFT1, SOFT4 = 5, 2, 8, 10, 13


def idle_main_area():
    """Lines 16 to 127 of the idle screen as the display shows them (RGB, low bits zero)."""
    with open(os.path.join(source, "res", "idle_207.raw"), "rb") as f:
        raw = f.read()
    out = bytearray()
    for i in range(0, len(raw), 2):
        v = raw[i] << 8 | raw[i + 1]
        out += bytes(((v >> 11) << 3, ((v >> 5) & 0x3F) << 2, (v & 0x1F) << 3))
    return bytes(out)


address = harness.loopback_address("demo")
# --silent: no key tones, so the sound heard is the call's alone.
gateway = subprocess.Popen([gateway_binary, "--listen", address, "--silent", "--trace"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
log = harness.Lines(gateway.stdout)
x = harness.XServer()
sim = None
try:
    sim = harness.Simulator(binary, x, gateway_address=address)
    played_file = os.path.join(sim.tmp, "played.raw")
    microphone_file = os.path.join(sim.tmp, "microphone.raw")
    # Ten seconds of an 8000 Hz ramp with no run of zero bytes, recognisable anywhere.
    microphone = bytes(((i * 37 + (i >> 8)) & 0xFF) or 1 for i in range(160000))
    with open(microphone_file, "wb") as f:
        f.write(microphone)
    sim.extra_env = {"SDL_AUDIODRIVER": "disk", "SDL_DISKAUDIOFILE": played_file,
                     "SDL_DISKAUDIOFILEIN": microphone_file}
    sim.start()
    sim.wait_window()
    ctl_env = dict(os.environ, XDG_RUNTIME_DIR=sim.runtime_dir)

    def display():
        path = os.path.join(sim.tmp, "display.ppm")
        out = subprocess.run([ctl, "display", path], env=ctl_env, capture_output=True, text=True,
                             timeout=10)
        if out.returncode != 0:
            return None
        with open(path, "rb") as f:
            data = f.read()
        return data[len(data) - 128 * 128 * 3:]

    def main_area(picture):
        return picture[16 * 128 * 3:] if picture else None

    def press(code, hold=0.05):
        subprocess.run([ctl, "key", "0x%04x" % (1 << code)], env=ctl_env, timeout=10)
        time.sleep(hold)
        subprocess.run([ctl, "key", "0"], env=ctl_env, timeout=10)

    def settled():
        """The display once two exports a moment apart agree."""
        last = display()
        for _ in range(40):
            time.sleep(0.25)
            now = display()
            if now == last and now is not None:
                return now
            last = now
        return last

    idle = idle_main_area()
    home = harness.wait_for(lambda: (lambda p: p if p and main_area(p) != idle else None)(display()), 20)
    check.true(home is not None, "the display left the idle screen")
    home = settled()

    # One menu step: OK opens the menu, down moves the highlight. The status bar's clock changes
    # with the minute; the step is taken well clear of that.
    second = time.localtime().tm_sec
    if second > 45:
        time.sleep(61 - second)
    press(OK)
    menu = settled()
    check.true(menu is not None and main_area(menu) != main_area(home), "OK opened the menu")
    before = len(log.snapshot())
    press(DOWN)
    step = settled()
    changed = [y for y in range(128) if step[y * 384:(y + 1) * 384] != menu[y * 384:(y + 1) * 384]]
    check.true(changed and min(changed) >= 16, "down changed main-area lines only: %r" % changed)
    trace = log.snapshot()[before:]
    frames = [line for line in trace if line.startswith("gw>hs d/f")]
    lines = [int(re.search(r"line=(\d+)", f).group(1)) for f in frames]
    main = [f for f, line in zip(frames, lines) if line >= 16]
    print("one menu step: %d DisplayLines frames (%d in the main area) for %d changed lines"
          % (len(frames), len(main), len(changed)))
    check.true(0 < len(main) <= (len(changed) + 1) // 2 + 2,
               "the step cost about one frame per two changed lines: %r" % frames)

    # Settings, volume up to full (so the echo comes back bit for bit), back home.
    for code in (DOWN, OK, OK, UP, UP, OK, SOFT4, SOFT4):
        press(code)
        time.sleep(0.15)
    check.true(log.wait("volume 7", 5), "the volume went up")
    check.true(any(line.startswith("gw>hs a/v VolumeCommand") for line in log.snapshot()),
               "volume changes travel as VolumeCommands")

    # Dial 0 1 2 and call with the soft key.
    for code in (0, 1, 2, SOFT1):
        press(code)
        time.sleep(0.15)
    check.true(log.wait("calling 012", 5), "the call was placed")
    check.true(log.wait("gw>hs a/c AudioModeCommand seq=", 5) and
               any(re.match(r"gw>hs a/c AudioModeCommand .*value=1 ", line) for line in log.snapshot()),
               "mode 1 for the ring-back")

    def played():
        return harness.file_bytes(played_file)

    check.true(harness.wait_for(lambda: any(b != 0 for b in played()), 5),
               "the ring-back sounds (%d bytes played)" % len(played()))
    calling = display()

    check.true(log.wait("call answered", 15), "the call was answered")
    check.true(any(re.match(r"gw>hs a/c AudioModeCommand .*value=2 ", line) for line in log.snapshot()),
               "mode 2 for the call")

    def echoed():
        # Where the playback ran dry the driver wrote silence; the newest sound is the echo.
        return re.sub(b"\x00{16,}", b"", played())

    time.sleep(2.0)
    echo = echoed()[-4096:]
    check.true(len(echo) == 4096 and echo in microphone,
               "the echo is the microphone's bytes, in order (%d bytes)" % len(echo))
    in_call = display()
    check.true(in_call != calling, "the screen shows the answered call")

    press(SOFT4)
    check.true(log.wait("call ended", 5), "End hung up")
    check.true(log.wait("gw>hs a/c AudioModeCommand", 5) and
               re.match(r"gw>hs a/c AudioModeCommand .*value=0 ",
                        [l for l in log.snapshot() if "AudioModeCommand" in l][-1]) is not None,
               "mode 0 after the call")

    x.close_request(sim.wait_window())
    check.equal(sim.wait(10), 0, "exit status")
finally:
    if sim is not None:
        sim.stop()
    gateway.kill()
    gateway.wait(5)
    x.stop()

out = "\n".join(log.snapshot())
check.true("handset connected" in out, "the gateway saw the handset connect: %r" % out[-400:])
check.true("key 5 (mask 0x0020)" in out, "the gateway heard OK")
check.finish()
