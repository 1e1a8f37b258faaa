"""What the recording tests share: ffprobe and ffmpeg for reading a recording back (streams,
tags, the frames' times, the frames as RGB, a sound track as 16-bit samples), the pictures a
fake gateway draws and what the display then shows, and the frames of a capture file."""

import json
import os
import shutil
import struct
import subprocess

import harness
from ctl_support import SIDE, idle_screen, rgb565


def need_ffmpeg():
    for tool in ("ffprobe", "ffmpeg"):
        if shutil.which(tool) is None:
            harness.skip(tool + " is not installed")


def probe(path):
    """ffprobe's view: {"streams": [...], "format": {...}}, frames counted."""
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_streams",
                          "-show_format", "-of", "json", path],
                         capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        raise AssertionError("ffprobe %s: %s" % (path, out.stderr))
    return json.loads(out.stdout)


def probe_text(path):
    """ffprobe's summary of the file, as a person would look at it."""
    return subprocess.run(["ffprobe", "-hide_banner", path], capture_output=True, text=True,
                          timeout=60).stderr


def frame_times(path):
    """The display's frame times in seconds."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "frame=pts_time", "-of", "csv=p=0", path],
                         capture_output=True, text=True, timeout=60, check=True)
    return [float(line.split(",")[0]) for line in out.stdout.split()]


def frames_rgb(path):
    """Each frame of the display as RGB bytes, rows top-down, in order."""
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-fps_mode",
                          "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         capture_output=True, timeout=120)
    if out.returncode != 0:
        raise AssertionError("ffmpeg %s: %s" % (path, out.stderr.decode(errors="replace")))
    return out.stdout


def track_pcm(path, index):
    """Sound track `index` (0 the first sound track) as 16-bit little-endian samples."""
    out = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a:%d" % index,
                          "-f", "s16le", "-acodec", "pcm_s16le", "-"],
                         capture_output=True, timeout=120)
    if out.returncode != 0:
        raise AssertionError("ffmpeg %s: %s" % (path, out.stderr.decode(errors="replace")))
    return out.stdout


def decodes_cleanly(path):
    """(status, messages) of decoding every frame of every stream."""
    out = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                          "stream=nb_read_frames", "-of", "csv=p=0", path],
                         capture_output=True, text=True, timeout=120)
    return out.returncode, out.stderr


def scaled(rgb, scale):
    """A 128 x 128 RGB picture with each pixel scale x scale."""
    if scale == 1:
        return rgb
    out = bytearray()
    for y in range(SIDE):
        row = rgb[y * SIDE * 3:(y + 1) * SIDE * 3]
        wide = b"".join(row[x * 3:x * 3 + 3] * scale for x in range(SIDE))
        out += wide * scale
    return bytes(out)


# Each change the tests draw: a full-width line and its wire pixel.
CHANGES = [(16 + 9 * k, (0x1234 * (k + 3) + 0x0841 * k) & 0xFFFF) for k in range(6)]


def draw_change(gateway, k):
    line, pixel = CHANGES[k]
    gateway.send_display_line(line, struct.pack(">H", pixel) * SIDE)


def pictures_after_changes(count):
    """The display at the start (the idle screen) and after each of the first count changes."""
    screen = bytearray(idle_screen())
    pictures = [bytes(screen)]
    for k in range(count):
        line, pixel = CHANGES[k]
        screen[line * SIDE * 3:(line + 1) * SIDE * 3] = rgb565(pixel) * SIDE
        pictures.append(bytes(screen))
    return pictures


def trace_times(stderr, kind="DisplayLines"):
    """The trace stamps (seconds) of the frames of that kind received from the gateway."""
    times = []
    for line in stderr.splitlines():
        parts = line.split()
        if len(parts) > 3 and parts[1] == "gw>hs" and parts[3] == kind:
            times.append(float(parts[0]))
    return times


def capture_display_times(path):
    """The wall-clock times (microseconds) of the capture's DisplayLines frames, with their
    line numbers, in order."""
    with open(path, "rb") as f:
        data = f.read()
    at, out = 0, []
    while at + 12 <= len(data):
        kind, length = struct.unpack_from("<II", data, at)
        if length < 12:
            break
        if kind == 6:  # an enhanced packet block
            high, low, captured = struct.unpack_from("<III", data, at + 12)
            packet = data[at + 28:at + 28 + captured]
            found = packet.find(b"\xda\x5a")
            while found >= 0:
                if packet[found + 8:found + 10] == b"df":
                    out.append(((high << 32) | low, packet[found + 10]))
                    break
                found = packet.find(b"\xda\x5a", found + 1)
        at += length
    return out


def file_size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0
