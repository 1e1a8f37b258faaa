#!/usr/bin/env python3
"""The session report of a real session, in headless Chromium.

quibb-mini --headless --trace --capture talks to a fake gateway that draws known pictures (full
lines, band rows, a band write that runs into line 16, lines the handset ignores, an odd byte
count, a write past line 127), answers keys with pictures, sends every other message kind, asks
the handset to close and draws again on the second connection. At each moment the test knows
what the program's display showed (its framebuffer through the control channel, which must
equal the test's own model); then:

- the report's display canvas, scrubbed to each moment (through the page's seek, the time box,
  the arrow keys and a drag on the timeline), holds exactly those pixels;
- clicking a key in the key list shows the screens before it and after its effect;
- every frame's line in the report is the line quibb-mini --trace printed for it;
- the summary names both connections and how they ended, the keys, audio modes and volumes;
- play advances the moment, a video element follows it with the given offset;
- at a phone's width nothing runs past the window's edge.

    report_screens_test.py QUIBB_MINI

Skipped (exit 77) only where Chromium is not installed.
"""

import os
import shutil
import sys
import tempfile
import time

import report_support as rs
import browser

from quibb.report import capture as captures, session as sessions

harness = rs.harness
wire = rs.wire

if len(sys.argv) != 2:
    print(__doc__)
    sys.exit(2)
browser.skip_without_chromium()
binary = sys.argv[1]
check = harness.Check()
work = tempfile.mkdtemp(prefix="quibb-report-screens-")
capture_path = os.path.join(work, "session.pcapng")

moments = []      # (what, seconds since 1970, RGB the display showed)
keys = []         # (key name, mask, RGB before, RGB after)
GAP = 0.3


def mark(what):
    moments.append((what, s.shown(), s.screen.copy()))
    time.sleep(GAP)


def key_press(name, mask, response=None, settle=True):
    """Presses a key; the gateway answers its mask with response(session) if given."""
    before = s.screen.copy()
    count = len(s.gateway.key_masks())
    s.press(name)
    s.wait_masks(count + 2)
    check.equal(s.gateway.key_masks()[count:], [mask, 0], "masks of %s" % name)
    if response:
        response()
    keys.append((name, mask, before, s.screen.copy()))
    if settle:
        mark("after key %s" % name)


s = rs.Session(binary, "report_screens", capture_path)
try:
    s.connect()
    s.send(wire.connect_notice())
    mark("idle screen before any line")

    s.draw_picture(rs.pattern(1))
    mark("picture A: every line and band row")

    # Picture B over A: a band write from line 13 that runs on into lines 16 and 17, lines the
    # handset ignores, an odd byte count, a write that runs past line 127, an empty one.
    pixel = rs.pattern(2)
    s.draw(13, rs.wire_pixels(pixel(i, 13) for i in range(274)))
    for line in (0, 14, 15, 128, 200):
        s.draw(line, rs.wire_pixels(pixel(i, line) for i in range(128)))
    s.draw(40, rs.wire_pixels([0xF800, 0x07E0, 0x001F]) + b"\x12")
    s.draw(127, rs.wire_pixels(pixel(i, 127) for i in range(274)))
    s.draw(60, b"")
    s.draw_picture(rs.pattern(3), first=90, last=99, band=False)
    # Stretches of one colour, short and long, across a line's end and in the band.
    s.draw(100, rs.wire_pixels([0x1234] * 50 + [0x4321] + [0x0F0F] * 2 + [0xAAAA] * 200 +
                               [0x5555] * 21))
    s.draw(5, rs.wire_pixels([0x7BEF] * 130 + [0xF81F] * 3 + [0x7BEF] * 3))
    mark("picture B: edge cases over A")

    # Keys: one answered at once, one answered and followed by another key within the second
    # (its after screen is the one at that key), one without any answer.
    key_press("1", 0x0002, lambda: s.draw_picture(rs.pattern(4), 60, 79, band=False))
    time.sleep(1)
    key_press("2", 0x0004, lambda: s.draw_picture(rs.pattern(5), 100, 109, band=False),
              settle=False)
    key_press("3", 0x0008)
    time.sleep(1)
    key_press("ok", 0x0020, lambda: s.draw_picture(rs.pattern(6), 1, 13, band=True))

    # Every other kind of message, for the trace lines.
    s.send(wire.volume(0x80E3))
    s.send(wire.audio_mode(1))
    s.send(wire.audio_download(b"\x01\x02" * 200))
    s.send(wire.audio_mode(9))
    s.send(wire.audio_mode(2))
    harness.wait_for(lambda: len(s.gateway.uploads()) >= 2, 5)
    s.send(wire.volume(0x0042))
    s.send(wire.audio_mode(0))
    s.send(wire.status_request())
    s.send(wire.probe_request())
    harness.wait_for(lambda: any(f[0] == "u" for f in s.gateway.snapshot()), 5)
    s.send(wire.message("z", "q", 7))
    s.send(wire.message("a", "x", 5))
    s.send(wire.message("c", 1))
    s.send(wire.header("a", "c", 3)[:10])
    s.send(wire.header("a", "v", 3)[:11])
    s.send(wire.header("a", "s", 3)[:12])
    s.send(wire.display_lines(20, b"")[:12])
    s.send(wire.message("k", 0, 0x20))
    harness.wait_for(lambda: any(f[0] == "e" for f in s.gateway.snapshot()), 5)
    mark("after the other messages")

    # The gateway asks the handset to close: the idle screen, then a second connection.
    s.send(wire.close_request())
    s.screen.idle()
    mark("idle screen after the CloseRequest")
    s.connect(2)
    s.draw_picture(rs.pattern(7), 16, 127, band=False)
    mark("picture C on the second connection")
    s.sim.proc.terminate()
    check.equal(s.sim.wait(10), 0, "the program's exit status")
finally:
    s.stop()

frames_to, frames_from = s.frame_lines()
check.true(not any("trace lines dropped" in line for line in s.trace), "no trace line dropped")

# The report's reading of the capture, in Python, against the program's own trace.
contents = captures.read_capture_file(capture_path)
session = sessions.build(contents)
rs.check_frames_as_traced(check, session, (frames_to, frames_from))
check.true(len(frames_to) > 150 and len(frames_from) > 10,
           "frames traced: %d and %d" % (len(frames_to), len(frames_from)))
check.equal(contents.truncated, False, "the capture is whole")

report = os.path.join(work, "report.html")
video = os.path.join(work, "recording.webm")
with open(video, "wb") as f:
    f.write(b"\x1a\x45\xdf\xa3")
status, err = rs.run_report(capture_path, report, "--video", video, "--video-offset", "2.5")
check.equal(status, 0, "quibb-report's exit status (%s)" % err.strip())
start_us = session.start_us


def at(seconds_since_epoch):
    return seconds_since_epoch * 1e6 - start_us


try:
    with browser.Browser(1400, 1000) as b:
        b.open(report)
        check.equal(b.console_errors(), [], "console errors")
        check.equal(b.js("return quibbReport.frameCount"), len(session.frames), "rows in the page")

        # The page's lines of every frame are the ones the program traced.
        page_lines = b.js("var r = []; for (var i = 0; i < quibbReport.frameCount; i++) "
                          "r.push(quibbReport.frameText(i)); return r;")
        check.true(page_lines == [f.text for f in session.frames],
                   "page rows: %s" % rs.first_difference(page_lines,
                                                         [f.text for f in session.frames]))

        for what, moment, rgb in moments:
            b.js("quibbReport.seek(arguments[0])", at(moment + GAP / 2))
            got = b.canvas_rgb("display")
            check.true(got == rgb, "%s: the display canvas differs in %d pixels" % (
                what, rs.differing_pixels(got, rgb)))

        # The time box and the arrow keys move the moment the same way.
        what, moment, rgb = moments[1]
        box = b.driver.find_element("id", "go-to")
        box.clear()
        box.send_keys("%.6f\n" % (at(moment + GAP / 2) / 1e6))
        check.true(b.canvas_rgb("display") == rgb, "the time box shows " + what)
        body = b.driver.find_element("tag name", "body")
        body.click()
        before = b.js("return quibbReport.now()")
        from selenium.webdriver.common.keys import Keys
        body.send_keys(Keys.ARROW_RIGHT)
        after = b.js("return quibbReport.now()")
        check.true(after > before, "the right arrow moves to the next frame (%r, %r)" % (
            before, after))
        body.send_keys(Keys.ARROW_LEFT)
        check.true(b.js("return quibbReport.now()") < after, "the left arrow moves back")

        # A drag on the timeline scrubs: its left end is the start, the idle screen.
        cursor = b.driver.find_element("id", "timeline-cursor")
        from selenium.webdriver.common.action_chains import ActionChains
        width = b.js("return arguments[0].getBoundingClientRect().width", cursor)
        ActionChains(b.driver).move_to_element_with_offset(cursor, 0, -30).click_and_hold() \
            .move_by_offset(int(-width / 2 + 5), 0).release().perform()
        check.equal(b.js("return quibbReport.now()"), 0, "dragged to the start")
        check.true(b.canvas_rgb("display") == moments[0][2], "the idle screen at the start")

        # The key list: each key's screens before and after.
        items = b.driver.find_elements("css selector", "#key-list li.key-item")
        check.equal(len(items), len(keys), "keys in the list")
        for index, (name, mask, before, after) in enumerate(keys):
            if index >= len(items):
                break
            b.js("arguments[0].scrollIntoView()", items[index])
            items[index].click()
            check.equal(b.js("return document.getElementById('key-detail').dataset.key"),
                        str(index), "key %s selected" % name)
            got_before, got_after = b.canvas_rgb("key-before"), b.canvas_rgb("key-after")
            check.true(got_before == before, "key %s: before differs in %d pixels" % (
                name, rs.differing_pixels(got_before, before)))
            check.true(got_after == after, "key %s: after differs in %d pixels" % (
                name, rs.differing_pixels(got_after, after)))
            note = b.js("return document.getElementById('key-detail-note').textContent")
            changed = rs.differing_pixels(before, after)
            check.true(("%d pixels changed" % changed if changed else "no pixel changed")
                       in note, "key %s: the note %r counts %d" % (name, note, changed))
            check.true(abs(b.js("return quibbReport.now()") -
                           b.js("return quibbReport.meta.keys[arguments[0]].t", index)) < 1,
                       "clicking key %s moves to its moment" % name)
        rules = b.js("return quibbReport.meta.keys.map(function (k) { return [k.rule, k.t]; })")
        # Key 3 follows key 2 within a fraction of a second, unless the machine is very busy.
        second = "next key" if rules[2][1] - rules[1][1] <= 1e6 else "1 s after the key"
        check.equal([rule for rule, _ in rules], ["1 s after the key", second,
                                                  "1 s after the key", "1 s after the key"],
                    "the after rule of each key")

        summary = b.js("return document.getElementById('summary').textContent")
        for text in ("the gateway's CloseRequest", "closed by the handset", "44100 Hz stereo",
                     "8000 Hz mono with microphone", "no such mode", "0x80E3", "0x0042",
                     "5 (OK)"):
            check.true(text in summary, "the summary names %r" % text)
        check.equal(len(b.driver.find_elements("css selector", "#summary tbody tr")) > 10, True,
                    "summary tables filled")

        # Malformed rows are marked, and the filter shows only them.
        b.driver.find_element("id", "types-malformed").click()
        rows = b.js("return Array.from(document.querySelectorAll('#frame-rows tr')).map("
                    "function (r) { return [r.className, r.cells[4].textContent]; })")
        ignored = [f.text for f in session.frames if "unknown" in f.type or "short" in f.type]
        check.equal([text for _, text in rows], ignored, "only the malformed rows are listed")
        check.true(all("malformed" in cls for cls, _ in rows), "they are marked as such")
        check.equal(len(ignored), 7, "malformed frames sent")
        b.driver.find_element("id", "types-all").click()

        # The video follows the moment, 2.5 s behind the capture.
        b.js("quibbReport.seek(6e6)")
        check.equal(b.js("return document.getElementById('video').dataset.target"),
                    "3.500000", "the video's target time")
        check.true(abs(b.js("return document.getElementById('video').currentTime") - 3.5) <
                   1e-3, "the video's currentTime")
        check.equal(b.js("return document.getElementById('video').getAttribute('src')"),
                    "recording.webm", "the video is linked beside the report")

        # Play at 5 times: the moment moves on, and stops again on pause.
        b.js("quibbReport.seek(0)")
        b.driver.find_element("css selector", "#speed option[value='5']").click()
        started = time.monotonic()
        b.driver.find_element("id", "play").click()
        time.sleep(0.5)
        b.driver.find_element("id", "play").click()
        wall = time.monotonic() - started
        played = b.js("return quibbReport.now()")
        check.true(2.0e6 <= played <= 5 * wall * 1e6 + 1e5,
                   "played for %.2f s at 5 times: %r us" % (wall, played))
        time.sleep(0.2)
        check.equal(b.js("return quibbReport.now()"), played, "paused")

        # A phone's width: everything fits.
        b.driver.set_window_size(390, 900)
        time.sleep(0.3)
        overflow = b.js("return [document.documentElement.scrollWidth, window.innerWidth]")
        check.true(overflow[0] <= overflow[1], "at 390 pixels the page is %d wide" % overflow[0])
        canvas = b.js("var r = document.getElementById('display').getBoundingClientRect();"
                      "return [r.left, r.right]")
        check.true(canvas[0] >= 0 and canvas[1] <= overflow[1], "the display fits: %r" % canvas)
        check.equal(b.console_errors(), [], "console errors at the end")
finally:
    if check.failures:
        keep = os.path.join(tempfile.gettempdir(), "quibb-report-screens-failed")
        shutil.rmtree(keep, ignore_errors=True)
        shutil.copytree(work, keep)
        print("the capture and report are kept in " + keep)
    shutil.rmtree(work, ignore_errors=True)
if not check.failures:
    print("%d moments, %d keys and %d frames as the program showed and traced them"
          % (len(moments), len(keys), len(session.frames)))
check.finish()
