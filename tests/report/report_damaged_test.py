#!/usr/bin/env python3
"""The session report of damaged conversations and cut captures, in headless Chromium.

A fake gateway draws a picture, sends frames the handset ignores (unknown kinds and sub-kinds,
messages too short for their fields) and closes the connection; the program connects again, is
drawn on and is killed with SIGKILL, so its capture ends with a connection still open. The
report must

- list the ignored frames as such (marked, counted, named in the notices), with the trace lines
  the program printed for them;
- say how each connection ended (closed by the gateway; still open);
- show the idle screen after the close and the picture of the second connection;
- open with its notice when the capture is cut inside a block, showing everything before the
  cut, at several cut points;
- show a length word the handset refuses and the bytes after it as such: the program's own
  capture has no such bytes (the link hands a refused frame to no observer), so this part
  reads the capture that tests/wire/capture_sample.cpp writes with the same writer;
- refuse a file that is no capture, and a missing one, with exit status 1 and a reason.

    report_damaged_test.py QUIBB_MINI QUIBB_CAPTURE_SAMPLE

Skipped (exit 77) only where Chromium is not installed.
"""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import report_support as rs
import browser

from quibb.report import capture as captures, session as sessions

harness = rs.harness
wire = rs.wire

if len(sys.argv) != 3:
    print(__doc__)
    sys.exit(2)
browser.skip_without_chromium()
binary, sample_binary = sys.argv[1:]
check = harness.Check()
work = tempfile.mkdtemp(prefix="quibb-report-damaged-")
capture_path = os.path.join(work, "damaged.pcapng")
GAP = 0.3
# The sample's second connection: a DisplayLines whose length word says 563, then 10 bytes.
REFUSED_LINE = "gw>hs refused length word 563, 22 bytes"
UNFRAMED_LINE = "gw>hs 10 bytes that are no frame"

moments = []
s = rs.Session(binary, "report_damaged", capture_path)
try:
    s.connect()
    s.draw_picture(rs.pattern(11))
    moments.append(("picture before the damage", s.shown(), s.screen.copy()))
    time.sleep(GAP)
    ignored = [wire.message("x", "y", 1), wire.message("d", "g", 16, b"\xff\xff" * 4),
               wire.header("a", "v", 0)[:10], wire.header("a", "s", 0)[:14]]
    for message in ignored:
        s.send(message)
    harness.wait_for(lambda: sum(1 for line in s.trace if "unknown" in line or "short" in line)
                     >= len(ignored), 5)
    s.gateway.conn.shutdown(socket.SHUT_RDWR)
    s.screen.idle()
    moments.append(("idle screen after the gateway closed", s.shown(), s.screen.copy()))
    time.sleep(GAP)
    s.connect(2)
    s.draw_picture(rs.pattern(12), 30, 69, band=False)
    all_but_last = s.screen.copy()
    s.draw(70, rs.wire_pixels(rs.pattern(12)(x, 70 + y) for y in range(2) for x in range(128)))
    moments.append(("picture on the second connection", s.shown(), s.screen.copy()))
    time.sleep(GAP)
    # A program killed outright leaves its capture without the closing segments.
    s.sim.proc.send_signal(signal.SIGKILL)
    s.sim.proc.wait(10)
finally:
    s.stop()

contents = captures.read_capture_file(capture_path)
session = sessions.build(contents)
rs.check_frames_as_traced(check, session, s.frame_lines())
texts = [f.text for f in session.frames]
check.equal([c.reason for c in session.connections],
            ["closed by the gateway", "still open when the capture ends"],
            "how the connections ended")

report = os.path.join(work, "damaged.html")
status, err = rs.run_report(capture_path, report)
check.equal(status, 0, "quibb-report's exit status (%s)" % err.strip())
start_us = session.start_us
malformed_texts = [wire.describe_frame(True, m) for m in ignored]

# Cut copies: inside the last block, in the middle of the file, just after the headers.
size = os.path.getsize(capture_path)
with open(capture_path, "rb") as f:
    whole = f.read()
cuts = {"last block": size - 7, "middle": size // 2 + 3, "headers": 60}
for name, at in cuts.items():
    with open(os.path.join(work, "cut-%s.pcapng" % name.replace(" ", "-")), "wb") as f:
        f.write(whole[:at])

try:
    with browser.Browser(1400, 1000) as b:
        b.open(report)
        check.equal(b.console_errors(), [], "console errors")
        notices = b.js("return Array.from(document.querySelectorAll('#notices .notice')).map("
                       "function (n) { return n.className + ': ' + n.textContent; })")
        joined = "\n".join(notices)
        for text in ("%d frame(s) of an unknown kind" % len(ignored),
                     "Connection 1 is still open"):
            check.true(text in joined, "a notice says %r: %s" % (text, notices))
        check.true(any(n.startswith("notice error") for n in notices), "errors are shown as such")
        check.true("cut short" not in joined, "the whole capture is not called cut")

        b.driver.find_element("id", "types-malformed").click()
        rows = b.js("return Array.from(document.querySelectorAll('#frame-rows tr')).map("
                    "function (r) { return [r.className, r.cells[4].textContent]; })")
        check.equal([text for _, text in rows], malformed_texts, "the malformed rows")
        check.true(all("malformed" in cls for cls, _ in rows), "marked malformed")
        check.true("closed by the gateway" in b.js(
            "return document.getElementById('summary').textContent"), "the summary's reason")

        for what, moment, rgb in moments:
            b.js("quibbReport.seek(arguments[0])", moment * 1e6 + GAP / 2 * 1e6 - start_us)
            got = b.canvas_rgb("display")
            check.true(got == rgb, "%s: the display canvas differs in %d pixels" % (
                what, rs.differing_pixels(got, rgb)))

        for name, at in cuts.items():
            path = os.path.join(work, "cut-%s.pcapng" % name.replace(" ", "-"))
            page = path[:-len(".pcapng")] + ".html"
            status, err = rs.run_report(path, page)
            check.equal(status, 0, "cut %s: exit status (%s)" % (name, err.strip()))
            cut = sessions.build(captures.read_capture_file(path))
            b.open(page)
            check.equal(b.console_errors(), [], "cut %s: console errors" % name)
            notices = b.js("return document.getElementById('notices').textContent")
            check.true("cut short" in notices and "%d bytes from there on were not read"
                       % (at - cut.contents.read_bytes) in notices,
                       "cut %s: the notice says what was skipped: %r" % (name, notices))
            count = b.js("return quibbReport.frameCount")
            check.equal(count, len(cut.frames), "cut %s: rows" % name)
            shown = b.js("var r = []; for (var i = 0; i < quibbReport.frameCount; i++) "
                         "r.push(quibbReport.frameText(i)); return r;")
            check.equal(shown, texts[:count], "cut %s: the rows are the first ones" % name)
            if name == "last block":
                # Everything but the last frame of the second connection's picture.
                b.js("quibbReport.seek(quibbReport.meta.durationUs)")
                check.true(b.canvas_rgb("display") == all_but_last,
                           "cut %s: the last picture but its last frame" % name)

        # A refused length word and the bytes after it, in a capture of the C++ writer.
        sample = os.path.join(work, "sample.pcapng")
        subprocess.run([sample_binary, sample], check=True, timeout=30)
        page = os.path.join(work, "sample.html")
        status, err = rs.run_report(sample, page)
        check.equal(status, 0, "sample: exit status (%s)" % err.strip())
        b.open(page)
        check.equal(b.console_errors(), [], "sample: console errors")
        b.driver.find_element("id", "types-malformed").click()
        rows = b.js("return Array.from(document.querySelectorAll('#frame-rows tr')).map("
                    "function (r) { return [r.className, r.cells[4].textContent]; })")
        check.equal([text for _, text in rows], ["gw>hs k/0 unknown seq=0 value=0 len=18",
                                                 REFUSED_LINE, UNFRAMED_LINE],
                    "sample: the malformed rows")
        check.true(all("malformed" in cls for cls, _ in rows), "sample: marked malformed")
        notices = b.js("return document.getElementById('notices').textContent")
        check.true(REFUSED_LINE in notices and UNFRAMED_LINE in notices,
                   "sample: the notices name the refusal and the bytes after it: %r" % notices)
        summary = b.js("return document.getElementById('summary').textContent")
        check.true("the handset refused length word 563" in summary and
                   "the gateway's CloseRequest" in summary, "sample: how the connections ended")

    # What is no capture is refused with a reason.
    junk = os.path.join(work, "junk.pcapng")
    with open(junk, "wb") as f:
        f.write(b"this is no capture at all")
    for path, reason in ((junk, "is not a capture"), (os.path.join(work, "missing.pcapng"),
                                                       "cannot read")):
        status, err = rs.run_report(path, os.path.join(work, "out.html"))
        check.equal(status, 1, "%s: exit status" % os.path.basename(path))
        check.true(reason in err, "%s: the error %r says %r" % (os.path.basename(path), err,
                                                                 reason))
    check.true(not os.path.exists(os.path.join(work, "out.html")), "no report for them")
finally:
    if check.failures:
        keep = os.path.join(tempfile.gettempdir(), "quibb-report-damaged-failed")
        shutil.rmtree(keep, ignore_errors=True)
        shutil.copytree(work, keep)
        print("the captures and reports are kept in " + keep)
    shutil.rmtree(work, ignore_errors=True)
if not check.failures:
    print("damaged frames, a refusal, a killed program and %d cut copies reported as such"
          % len(cuts))
check.finish()
