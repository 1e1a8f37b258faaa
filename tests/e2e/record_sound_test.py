"""The sound of a recording against what SDL's disk audio driver played: each mode's track holds
the device's output byte for byte (after the handset's volume), at the moment the mode opened,
silence elsewhere; the microphone's track holds every upload the gateway received, in order."""

import os
import shutil
import signal
import sys
import tempfile
import time

import harness
import record_support as rs

rs.need_ffmpeg()
binary = sys.argv[1]
check = harness.Check()
work = tempfile.mkdtemp(prefix="quibb-record-sound-")
played_file = os.path.join(work, "played.raw")
microphone_file = os.path.join(work, "microphone.raw")
# Four seconds of an 8000 Hz ramp.
microphone = bytes((i * 37 + (i >> 8)) & 0xFF for i in range(64000))
with open(microphone_file, "wb") as f:
    f.write(microphone)


def played():
    return harness.file_bytes(played_file)


def zeros(data):
    return data.count(0) == len(data)


address = harness.loopback_address("record_sound")
gateway = harness.FakeGateway(address)
path = os.path.join(work, "sound.mkv")
env = {"SDL_AUDIODRIVER": "disk", "SDL_DISKAUDIOFILE": played_file,
       "SDL_DISKAUDIOFILEIN": microphone_file}
sim = harness.Simulator(binary, None, gateway_address=address,
                        args=["--headless", "--record", path], extra_env=env)
try:
    sim.start()
    gateway.wait_connected()
    time.sleep(0.4)

    # Mode 1 at a volume below full, so that what was played is not what was sent.
    mode1_at = time.monotonic()
    gateway.send_audio_mode(1)
    gateway.send_volume(0x80C1)
    blocks = [bytes((b * 11 + i * 3 + 1) & 0xFF for i in range(544)) for b in range(30)]
    for block in blocks:
        gateway.send_audio(block)
    check.true(harness.wait_for(lambda: len(played()) > 4 * 16384, 10), "mode 1 played")
    time.sleep(0.3)
    gateway.send_audio_mode(0)
    time.sleep(0.5)
    run1 = played()

    # Mode 2: the microphone, and a little played sound at 8000 Hz.
    mode2_at = time.monotonic()
    gateway.send_audio_mode(2)
    for block in blocks[:6]:
        gateway.send_audio(block)
    check.true(harness.wait_for(lambda: len(gateway.uploads()) >= 8, 10), "uploads in mode 2")
    gateway.send_audio_mode(0)
    time.sleep(0.6)
    run2 = played()
    uploads = [pcm for _, pcm in gateway.uploads()]
    time.sleep(0.3)
    sim.proc.send_signal(signal.SIGTERM)
    check.equal(sim.wait(20), 0, "exit status after SIGTERM")

    info = rs.probe(path)
    tags = {k.upper(): v for k, v in info["format"].get("tags", {}).items()}
    start = int(tags["QUIBB_START_MONOTONIC_NS"]) / 1e9
    duration = float(info["format"]["duration"])

    def check_run(track, run, rate, frame_bytes, opened_at, what):
        """The device's output, from its first sound, lies whole on the track, at the moment
        the mode opened, with silence before it."""
        pcm = rs.track_pcm(path, track)
        check.true(abs(len(pcm) / frame_bytes / rate - duration) < 0.2,
                   "%s: the track lasts the recording (%.3f s of %.3f s)" %
                   (what, len(pcm) / frame_bytes / rate, duration))
        # The disk driver writes silence before the device is started, unseen by anyone.
        sound = run.lstrip(b"\0")
        sound = sound[len(sound) % 2:]
        at = pcm.find(sound)
        check.true(len(sound) > 0 and at >= 0,
                   "%s: the %d bytes the device played after its first sound are on the track" %
                   (what, len(sound)))
        if at >= 0:
            check.true(zeros(pcm[:at]), what + ": silence before")
            check.true(zeros(pcm[at + len(sound):]), what + ": silence after")
            seconds = at / frame_bytes / rate
            check.true(abs(seconds - (opened_at - start)) < 0.3,
                       "%s: the sound begins at %.3f s, the mode opened at %.3f s" %
                       (what, seconds, opened_at - start))
        return pcm

    track1 = check_run(0, run1, 44100, 4, mode1_at, "mode 1")
    check.true(b"".join(blocks[:4]) not in track1, "mode 1: the volume changed the samples")
    check_run(1, run2, 8000, 2, mode2_at, "mode 2")

    # Every upload the gateway received lies on the microphone's track, in order.
    voice = rs.track_pcm(path, 4)
    at, positions = 0, []
    for pcm in uploads:
        found = voice.find(pcm, at)
        positions.append(found)
        if found >= 0:
            at = found + len(pcm)
    check.true(len(uploads) >= 8 and all(p >= 0 for p in positions),
               "the %d uploads lie on the microphone's track in order: at %r" %
               (len(uploads), positions))
    if positions and positions[0] >= 0:
        seconds = positions[0] / 2 / 8000
        check.true(abs(seconds - (mode2_at - start)) < 0.3,
                   "the microphone begins at %.3f s, mode 2 opened at %.3f s" %
                   (seconds, mode2_at - start))
    for track, what in ((2, "played mode 3"), (3, "played mode 4"), (5, "microphone mode 3")):
        check.true(zeros(rs.track_pcm(path, track)), what + ": silent")
finally:
    sim.stop()
    gateway.close()
    shutil.rmtree(work, ignore_errors=True)

check.finish()
