"""The gateway's PCM plays through the sound system in the mode's format, and in the recording
modes the microphone's buffers come back as AudioUploads; SDL's disk audio driver stands in for
the sound card (it writes what is played to one file and records from another)."""

import os
import shutil
import sys
import tempfile
import time

import harness

harness.need_tools()
binary = sys.argv[1]
check = harness.Check()

address = harness.loopback_address("audio")
gateway = harness.FakeGateway(address)
x = harness.XServer()
work = tempfile.mkdtemp(prefix="quibb-audio-")
played_file = os.path.join(work, "played.raw")
recorded_file = os.path.join(work, "microphone.raw")
# Two seconds of an 8000 Hz ramp; recognisable anywhere.
microphone = bytes((i * 37 + (i >> 8)) & 0xFF for i in range(32000))
with open(recorded_file, "wb") as f:
    f.write(microphone)

env = {"SDL_AUDIODRIVER": "disk", "SDL_DISKAUDIOFILE": played_file,
       "SDL_DISKAUDIOFILEIN": recorded_file}
sim = harness.Simulator(binary, x, gateway_address=address, extra_env=env).start()
try:
    sim.wait_window()
    gateway.wait_connected()

    # Mode 1: 44100 Hz stereo. Twenty blocks of 544 bytes play in order, bit for bit at the
    # volume a device starts with.
    gateway.send_audio_mode(1)
    blocks = [bytes((b * 11 + i * 3 + 1) & 0xFF for i in range(544)) for b in range(20)]
    for block in blocks:
        gateway.send_audio(block)
    stream = b"".join(blocks)

    def played():
        return harness.file_bytes(played_file)

    check.true(harness.wait_for(lambda: stream in played(), 10),
               "the blocks reached the sound system in order (%d bytes written)" % len(played()))
    check.equal([u for u in gateway.uploads()], [], "mode 1 records nothing")

    # Mode 2: 8000 Hz mono, and the microphone in the same format.
    gateway.send_audio_mode(2)
    check.true(harness.wait_for(lambda: len(gateway.uploads()) >= 4, 10), "uploads in mode 2")
    uploads = gateway.uploads()
    check.true(all(mode == 2 and len(pcm) == 512 for mode, pcm in uploads[:4]),
               "mode 2 uploads carry 2 and 512 bytes: %r" % [(m, len(p)) for m, p in uploads[:4]])
    # Each upload is a piece of the microphone's stream, later than the one before. The disk
    # driver reads its file faster than real time and drops what finds no buffer, so where the
    # window takes longer to give its three buffers back (a sanitizer build does), pieces lie
    # apart.
    at = [microphone.find(pcm) for _, pcm in uploads[:4]]
    check.true(all(a >= 0 for a in at) and all(b >= a + 512 for a, b in zip(at, at[1:])),
               "the uploads carry the microphone's samples in order: at %r" % at)
    check.equal(at[:1], [0], "the first upload starts with the microphone's first sample")

    # Mode 0 stops recording: at most three more uploads, with mode 0.
    gateway.send_audio_mode(0)
    time.sleep(1.0)
    before = len(gateway.uploads())
    time.sleep(0.5)
    after = gateway.uploads()
    check.equal(len(after), before, "no uploads once mode 0 has closed the microphone")
    tail = [(m, len(p)) for m, p in after if m == 0]
    check.true(len(tail) <= 3 and all(n <= 512 for _, n in tail),
               "at most three uploads with mode 0: %r" % tail)

    x.close_request(sim.wait_window())
    check.equal(sim.wait(10), 0, "exit status")
finally:
    sim.stop()
    gateway.close()
    x.stop()
    shutil.rmtree(work, ignore_errors=True)

check.finish()
