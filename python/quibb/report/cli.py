"""The command line: quibb-report CAPTURE [-o REPORT.html] [--video FILE [--video-offset S]]."""

import argparse
import base64
import math
import mimetypes
import os
import sys
import time
import urllib.parse

from . import capture, page, session as sessions

USAGE_ERROR = 2
FAILED = 1


class ReportError(Exception):
    """A capture that cannot be read or a report that cannot be written; the text says why."""


def _finite(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number: %r" % text[:64])
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError("not a finite number: %r" % text[:64])
    return value


def _video_source(video, output, embed):
    if not os.path.isfile(video):
        raise ReportError("cannot use the video %r: no such file" % video)
    if embed:
        kind = mimetypes.guess_type(video)[0] or "video/webm"
        with open(video, "rb") as f:
            return "data:%s;base64,%s" % (kind, base64.b64encode(f.read()).decode("ascii"))
    # Relative to the report, so that the two can move together.
    relative = os.path.relpath(os.path.abspath(video),
                               os.path.dirname(os.path.abspath(output)))
    return urllib.parse.quote(relative.replace(os.sep, "/"))


def build_report(capture_path, output, video=None, video_offset=0.0, embed_video=False,
                 gateway_port=capture.GATEWAY_PORT):
    """Reads capture_path and writes the report to output; returns the Session."""
    try:
        with open(capture_path, "rb") as f:
            data = f.read()
    except OSError as error:
        raise ReportError("cannot read %r: %s" % (capture_path, error.strerror or error))
    try:
        contents = capture.read_capture(data, gateway_port)
    except capture.NotACapture as error:
        raise ReportError("%r is not a capture: %s" % (capture_path, error))
    session = sessions.build(contents)
    video_meta = None
    if video is not None:
        video_meta = {"src": _video_source(video, output, embed_video), "offset": video_offset}
    text = page.render(session, os.path.basename(capture_path), len(data), video_meta)
    temporary = output + ".part"
    try:
        with open(temporary, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(temporary, output)
    except OSError as error:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise ReportError("cannot write %r: %s" % (output, error.strerror or error))
    return session


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="quibb-report",
        description="Writes one self-contained HTML page that replays a capture of the link "
                    "(quibb-mini --capture FILE) screen by screen.")
    parser.add_argument("capture", help="the capture: pcapng or pcap")
    parser.add_argument("-o", "--output", help="the report to write (default: the capture's "
                        "name with .html)")
    parser.add_argument("--video", metavar="FILE", help="a recording of the same session, "
                        "shown beside the display and kept at the scrubbed moment (linked "
                        "relative to the report)")
    parser.add_argument("--video-offset", metavar="SECONDS", type=_finite, default=0.0,
                        help="how long after the capture's first packet the video starts "
                        "(negative: before it); default 0")
    parser.add_argument("--embed-video", action="store_true",
                        help="put the video into the report instead of linking it")
    parser.add_argument("--port", type=int, default=capture.GATEWAY_PORT,
                        help="the gateway's TCP port (default %(default)s)")
    parser.add_argument("-q", "--quiet", action="store_true", help="no summary line")
    args = parser.parse_args(argv)
    if not 1 <= args.port <= 65535:
        parser.error("--port must be 1 to 65535")
    if args.embed_video and args.video is None:
        parser.error("--embed-video needs --video")
    output = args.output or os.path.splitext(args.capture)[0] + ".html"
    started = time.monotonic()
    try:
        session = build_report(args.capture, output, args.video, args.video_offset,
                               args.embed_video, args.port)
    except ReportError as error:
        print("quibb-report: %s" % error, file=sys.stderr)
        return FAILED
    if not args.quiet:
        print("quibb-report: wrote %s (%d bytes) in %.2f s: %d frames, %d connections, %d keys, "
              "%d display updates%s" % (
                  output, os.path.getsize(output), time.monotonic() - started,
                  len(session.frames), len(session.connections), len(session.keys),
                  len(session.updates) - 1,
                  "; %d notice(s)" % len(session.notices) if session.notices else ""),
              file=sys.stderr)
    return 0
