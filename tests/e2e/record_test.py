"""quibb-mini --record FILE: the display as the gateway drew it, a frame for each batch of lines
drawn, every pixel exact (also scaled), in each container; a frame's time plus the start the
file's tags give is the trace stamp and the capture time of the line that drew it; closing the
window finishes the file."""

import os
import shutil
import signal
import sys
import tempfile
import time

import harness
import record_support as rs
from ctl_support import SIDE

harness.need_tools()
rs.need_ffmpeg()
binary = sys.argv[1]
check = harness.Check()
work = tempfile.mkdtemp(prefix="quibb-record-")
parts = []

QUIET = {"SDL_AUDIODRIVER": "dummy"}
# Long enough apart that each line is a batch of its own.
GAP = 0.15


def record_headless(name, container, scale, stop_signal):
    """A headless run that records while the gateway draws every change, then ends by
    stop_signal. (path, capture, stderr)."""
    address = harness.loopback_address("record_" + name)
    gateway = harness.FakeGateway(address)
    parts.append(gateway)
    path = os.path.join(work, name + "." + container)
    capture = os.path.join(work, name + ".pcapng")
    sim = harness.Simulator(binary, None, gateway_address=address,
                            args=["--headless", "--trace", "--capture", capture, "--record", path,
                                  "--record-scale", str(scale)],
                            extra_env=QUIET)
    parts.append(sim)
    sim.start()
    gateway.wait_connected()
    time.sleep(0.3)
    for k in range(len(rs.CHANGES)):
        rs.draw_change(gateway, k)
        time.sleep(GAP)
    time.sleep(0.3)
    sim.proc.send_signal(stop_signal)
    status = sim.wait(20)
    _, err = sim.proc.communicate()
    check.equal(status, 0, "%s: exit status after %s" % (name, stop_signal.name))
    return path, capture, err


# SIGTERM and SIGINT both finish the file.
cases = [("mkv", "mkv", 1, "ffv1", "flac", signal.SIGTERM),
         ("webm", "webm", 2, "vp9", "vorbis", signal.SIGINT),
         ("mp4", "mp4", 3, "h264", "alac", signal.SIGTERM)]
try:
    for name, container, scale, video_codec, audio_codec, stop_signal in cases:
        path, capture, err = record_headless(name, container, scale, stop_signal)
        summary = rs.probe_text(path)
        print("---- ffprobe of the %s recording ----\n%s" % (name, summary))
        info = rs.probe(path)
        streams = info["streams"]
        check.equal([s["codec_type"] for s in streams], ["video"] + ["audio"] * 6,
                    name + ": a picture stream and six sound tracks")
        check.equal((streams[0]["codec_name"], streams[0]["width"], streams[0]["height"]),
                    (video_codec, SIDE * scale, SIDE * scale), name + ": the picture stream")
        check.equal({s["codec_name"] for s in streams[1:]}, {audio_codec},
                    name + ": the sound tracks' codec")
        check.equal([(s["sample_rate"], s["channels"]) for s in streams[1:]],
                    [("44100", 2), ("8000", 1), ("16000", 1), ("48000", 2), ("8000", 1),
                     ("16000", 1)], name + ": the tracks' formats")
        # A frame for the start and one for each line the gateway drew: each was a batch.
        want = rs.pictures_after_changes(len(rs.CHANGES))
        check.equal(int(streams[0]["nb_read_frames"]), len(want), name + ": frames")
        check.true("duration" in info["format"], name + ": the finished file states its duration")

        # Every pixel of every frame, as the display showed it.
        frame_bytes = (SIDE * scale) ** 2 * 3
        rgb = rs.frames_rgb(path)
        check.equal(len(rgb), len(want) * frame_bytes, name + ": decoded bytes")
        for i, picture in enumerate(want):
            got = rgb[i * frame_bytes:(i + 1) * frame_bytes]
            if got != rs.scaled(picture, scale):
                check.true(False, "%s: frame %d differs from the display" % (name, i))
        if name == "mkv":
            # One frame to look at: the last one, every change drawn.
            png = os.path.join(os.environ.get("QUIBB_RECORD_PNG_DIR", work), "record_frame.png")
            from ctl_support import write_png
            write_png(png, SIDE * scale, SIDE * scale, rgb[-frame_bytes:])
            print("the last frame as a picture: %s" % png)

        # Each drawn frame's time, moved by the start the tags give, is the trace stamp and the
        # capture time of the line that drew it.
        tags = info["format"].get("tags", {})
        tags = {k.upper(): v for k, v in tags.items()}
        times = rs.frame_times(path)
        traced = rs.trace_times(err)
        check.equal(len(traced), len(rs.CHANGES), name + ": traced DisplayLines")
        start = float(tags.get("QUIBB_START_TRACE_SECONDS", "nan"))
        for k, stamp in enumerate(traced):
            if k + 1 < len(times):
                check.true(abs(times[k + 1] + start - stamp) < 0.01,
                           "%s: frame %d at %.6f + %.6f, its line traced at %.6f" %
                           (name, k + 1, times[k + 1], start, stamp))
        captured = rs.capture_display_times(capture)
        check.equal([line for _, line in captured], [line for line, _ in rs.CHANGES],
                    name + ": captured DisplayLines")
        wall = int(tags.get("QUIBB_START_WALL_CLOCK_US", "0"))
        for k, (us, _) in enumerate(captured):
            if k + 1 < len(times):
                check.true(abs(wall + times[k + 1] * 1e6 - us) < 10000,
                           "%s: frame %d at %d us, its line captured at %d us" %
                           (name, k + 1, wall + int(times[k + 1] * 1e6), us))
        check.true(abs(int(tags.get("QUIBB_START_MONOTONIC_NS", "0")) / 1e9 - time.monotonic())
                   < 60, name + ": the monotonic start is of this clock")

    # In the window: the same recording, and closing the window finishes the file (with its
    # index and duration, which only the end writes).
    address = harness.loopback_address("record_window")
    gateway = harness.FakeGateway(address)
    parts.append(gateway)
    x = harness.XServer()
    parts.append(x)
    path = os.path.join(work, "window.mkv")
    sim = harness.Simulator(binary, x, gateway_address=address, args=["--record", path],
                            extra_env=QUIET)
    parts.append(sim)
    sim.start()
    window = sim.wait_window()
    gateway.wait_connected()
    time.sleep(0.3)
    for k in range(2):
        rs.draw_change(gateway, k)
        time.sleep(GAP)
    x.close_request(window)
    check.equal(sim.wait(20), 0, "window: exit status after closing")
    info = rs.probe(path)
    check.equal(int(info["streams"][0]["nb_read_frames"]), 3, "window: frames")
    check.true("duration" in info["format"], "window: the finished file states its duration")
    rgb = rs.frames_rgb(path)
    check.equal(rgb, b"".join(rs.pictures_after_changes(2)), "window: every pixel")
finally:
    for part in reversed(parts):
        if isinstance(part, harness.Simulator):
            part.stop()
        elif isinstance(part, harness.FakeGateway):
            part.close()
        else:
            part.stop()
    shutil.rmtree(work, ignore_errors=True)

check.finish()
