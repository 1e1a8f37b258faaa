"""The report as one HTML file: the summary written out here, the rest drawn by report.js from
the packed session embedded beside it. Nothing is loaded from anywhere else."""

import base64
import collections
import datetime
import html
import json
import os

import quibb_wire as wire

from . import pack as packing

_HERE = os.path.dirname(os.path.abspath(__file__))


def _asset(name, mode="r"):
    with open(os.path.join(_HERE, name), mode) as f:
        return f.read()


def _script():
    text = _asset("report.js")
    # Inline, a closing script tag would end it early; the script is written without one.
    if "</script" in text.lower():
        raise RuntimeError("report.js must not contain a closing script tag")
    return text


def idle_pictures():
    """The handset's idle screen as wire pixels: the status bar over lines 0 to 15, the main
    picture over lines 16 to 127 (the simulator's own pictures, res/idle_205.raw and 207)."""
    data = _asset("idle_205.raw", "rb") + _asset("idle_207.raw", "rb")
    if len(data) != 128 * 128 * 2:
        raise RuntimeError("the idle pictures hold %d bytes, not %d" % (len(data), 128 * 128 * 2))
    return data


def _s(us, digits=3):
    return "%.*f s" % (digits, us / 1e6)


def _span(us):
    if us < 1e6:
        return "%d ms" % round(us / 1000)
    if us < 60e6:
        return "%.1f s" % (us / 1e6)
    s = int(round(us / 1e6))
    h, m = divmod(s // 60, 60)
    return ("%d h " % h if h else "") + "%d min %d s" % (m, s % 60)


def _bytes(n):
    if n < 10000:
        return "%d B" % n
    if n < 10e6:
        return "%.1f kB" % (n / 1e3)
    return "%.1f MB" % (n / 1e6)


def _e(text):
    return html.escape(str(text), quote=True)


def _table(head, rows, numeric=(), row_classes=None, scroll=False):
    out = ['<div class="table-wrap%s"><table class="data"><thead><tr>' % (
        " scroll" if scroll else "")]
    for i, h in enumerate(head):
        out.append('<th%s>%s</th>' % (' class="num"' if i in numeric else "", h))
    out.append("</tr></thead><tbody>")
    for r, row in enumerate(rows):
        cls = row_classes[r] if row_classes else ""
        out.append('<tr%s>' % (' class="%s"' % cls if cls else ""))
        for i, cell in enumerate(row):
            out.append('<td%s>%s</td>' % (' class="num"' if i in numeric else "", cell))
        out.append("</tr>")
    out.append("</tbody></table></div>")
    return "".join(out)


def _summary(session, meta):
    start = session.start_us
    frames_total = sum(t["frames"] for t in meta["types"])
    bytes_total = sum(t["bytes"] for t in meta["types"])
    started = datetime.datetime.fromtimestamp(start / 1e6, datetime.timezone.utc) \
        if start else None
    facts = [
        ("duration", _span(meta["durationUs"])),
        ("began (UTC)", started.strftime("%Y-%m-%d %H:%M:%S") if started else "-"),
        ("connections", str(len(session.connections))),
        ("frames", "{:,}".format(frames_total)),
        ("bytes in frames", _bytes(bytes_total)),
        ("keys pressed", str(len(session.keys))),
        ("display updates", "{:,}".format(len(session.updates) - 1)),
    ]
    out = ['<div class="facts">']
    for k, v in facts:
        out.append('<div class="fact"><div class="v">%s</div><div class="k">%s</div></div>'
                   % (_e(v), _e(k)))
    out.append("</div><div class=\"summary-grid\"><div>")

    out.append("<h3>Connections</h3>")
    if session.connections:
        rows = []
        for c in session.connections:
            end = c.end_us
            rows.append([str(c.index), _e(_s(c.start_us - start)),
                         _e(_s(end - start)) if end is not None else "open",
                         _e(_span((end if end is not None else session.end_us) - c.start_us)),
                         _e(c.reason), "{:,}".format(c.frames[0]), "{:,}".format(c.frames[1]),
                         _e(_bytes(c.bytes[0] + c.bytes[1]))])
        out.append(_table(["#", "start", "end", "lasted", "how it ended", "hs&gt;gw",
                           "gw&gt;hs", "bytes"], rows, numeric=(5, 6, 7)))
        if any(c.reason == "closed by the handset" for c in session.connections):
            out.append('<p class="note">A handset closes when its program ends, its gateway '
                       'takes nothing for 5 s, the connection fails, or it refuses a length '
                       'word; the capture does not tell which.</p>')
    else:
        out.append('<p class="empty">none</p>')

    out.append("<h3>Frames and bytes by type</h3>")
    rows, classes = [], []
    for t in sorted(meta["types"], key=lambda t: (t["name"][:5], -t["frames"])):
        rows.append(['<span class="swatch" style="background:%s"></span>%s' % (
            t["colour"], _e(t["name"])), "{:,}".format(t["frames"]), _e(_bytes(t["bytes"]))])
        classes.append("malformed" if t["malformed"] else "")
    for arrow in (wire.FROM_HANDSET, wire.TO_HANDSET):
        sel = [t for t in meta["types"] if t["name"].startswith(arrow)]
        rows.append(["<b>all %s</b>" % _e(arrow), "<b>{:,}</b>".format(
            sum(t["frames"] for t in sel)), "<b>%s</b>" % _e(_bytes(sum(t["bytes"] for t in sel)))])
        classes.append("")
    out.append(_table(["type", "frames", "bytes"], rows, numeric=(1, 2), row_classes=classes))
    out.append("</div><div>")

    out.append("<h3>Keys</h3>")
    if session.keys:
        counts = collections.Counter(" + ".join(k["names"]) for k in session.keys)
        out.append(_table(["key", "presses"], [[_e(name), str(n)] for name, n in
                                              sorted(counts.items(), key=lambda i: -i[1])],
                          numeric=(1,), scroll=True))
    else:
        out.append('<p class="empty">No key was pressed.</p>')

    out.append("<h3>Audio modes</h3>")
    if session.audio_commands:
        spans = collections.defaultdict(lambda: [0, 0])
        for a, b, mode in session.audio_spans:
            spans[mode][0] += 1
            spans[mode][1] += b - a
        commands = collections.Counter(mode for _, mode, _ in session.audio_commands)
        rows = []
        for mode in sorted(commands):
            name = wire.AUDIO_MODES.get(mode, "no such mode: changes nothing")
            opened = spans.get(mode)
            rows.append([str(mode), _e(name), str(commands[mode]),
                         _e(_span(opened[1])) if opened else "-"])
        out.append(_table(["mode", "meaning", "commands", "open for"], rows, numeric=(2, 3)))
    else:
        out.append('<p class="empty">No AudioModeCommand.</p>')

    out.append("<h3>Volume changes</h3>")
    if session.volumes:
        limit = 500
        rows = [[_e(_s(t - start)), "0x%04X" % word, _e("%s, step %d" % (
            "up" if word & 0x8000 else "down", word & 0x000F)), str(c)]
            for t, word, c in session.volumes[:limit]]
        out.append(_table(["time", "word", "direction, step", "conn."], rows, scroll=True))
        if len(session.volumes) > limit:
            out.append('<p class="note">and %d more</p>' % (len(session.volumes) - limit))
    else:
        out.append('<p class="empty">No VolumeCommand.</p>')
    out.append("</div></div>")
    return "".join(out)


def _notices(meta):
    return "".join('<div class="notice %s">%s</div>' % (_e(n["level"]), _e(n["text"]))
                   for n in meta["notices"])


def _video(video):
    if not video:
        return ""
    return ('<h3>Recording</h3><video id="video" src="%s" controls muted preload="metadata">'
            '</video><p class="note">The video follows the moment; it starts %s after the '
            'capture\'s first packet.</p>' % (_e(video["src"]), _e("%+.3f s" % video["offset"])))


def render(session, source_name, source_size, video=None):
    """The whole page as text."""
    meta, streams = packing.pack(session, source_name, source_size)
    meta["video"] = video
    meta_json = json.dumps(meta, separators=(",", ":")).replace("</", "<\\/")
    legend = "".join('<span><span class="swatch" style="background:%s"></span>%s</span>' % (
        c, _e(n)) for n, c in (("key press", "#e2731d"), ("connected", "#b8dcb8"),
                               ("connection ends", "#555"), ("refused / no frame", "#d62728"),
                               ("44100 Hz stereo", "#6baed6"), ("8000 Hz mono", "#fd8d3c"),
                               ("16000 Hz mono", "#e6550d"), ("48000 Hz stereo", "#3182bd")))
    title = "Session report: %s" % (os.path.basename(source_name) or "capture")
    sub = "%s, %s%s" % (source_name, _bytes(source_size),
                        (", written by " + meta["application"]) if meta["application"] else "")
    parts = {
        "title": _e(title),
        "sub": _e(sub),
        "css": _asset("report.css"),
        "js": _script(),
        "notices": _notices(meta),
        "summary": _summary(session, meta),
        "video": _video(video),
        "legend": legend,
        "meta": meta_json,
        "frames": packing.b64(streams["frames"]),
        "updates": packing.b64(streams["updates"]),
        "pixels": packing.b64(streams["pixels"]),
        "idle": base64.b64encode(idle_pictures()).decode("ascii"),
        "settle": _e(_span(meta["settleUs"])),
    }
    return _TEMPLATE.format(**parts)


_TEMPLATE = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{title}</title>
<style>
{css}
</style>
</head>
<body>
<header><h1>{title}</h1><div class="sub">{sub}</div></header>
<main>
<div id="notices">{notices}</div>

<section class="panel" id="summary"><h2>Summary</h2>{summary}</section>

<section class="panel" id="timeline-panel">
<div class="timeline-head"><h2>Timeline</h2><span id="timeline-info"></span>
<span class="filter-buttons"><button id="zoom-out" title="zoom out (-)">&minus;</button><button id="zoom-in" title="zoom in (+)">+</button><button id="zoom-all">whole session</button></span></div>
<div class="timeline-box"><canvas id="timeline"></canvas><canvas id="timeline-cursor" tabindex="0" aria-label="timeline: drag or use the arrow keys"></canvas></div>
<div class="legend">{legend}</div>
</section>

<section class="panel" id="player-panel">
<div class="player">
<div class="screen-box">
<canvas id="display" class="screen" width="128" height="128" aria-label="the handset's display at the moment"></canvas>
<div class="readout"><span id="time-now">0.000 s</span><span id="time-clock"></span></div>
<div id="screen-note"></div>
<div class="controls">
<button id="prev-key" title="previous key (PageUp)">&laquo; key</button>
<button id="prev-frame" title="previous frame of the shown types (Left)">&lsaquo;</button>
<button id="play" aria-pressed="false" title="play (Space)">&#x25b6; Play</button>
<button id="next-frame" title="next frame of the shown types (Right)">&rsaquo;</button>
<button id="next-key" title="next key (PageDown)">key &raquo;</button>
<select id="speed" title="playing speed"><option value="1">1&times;</option><option value="2">2&times;</option><option value="5">5&times;</option><option value="10">10&times;</option><option value="60">60&times;</option><option value="300">300&times;</option></select>
</div>
<div class="controls"><label class="note">go to <input type="text" id="go-to" inputmode="decimal" title="go to a time in seconds"> s</label></div>
<div class="hint"><kbd>&larr;</kbd> <kbd>&rarr;</kbd> frame &middot; <kbd>Shift</kbd>+arrows 1 s &middot; <kbd>PgUp</kbd> <kbd>PgDn</kbd> key &middot; <kbd>Space</kbd> play &middot; <kbd>+</kbd> <kbd>-</kbd> zoom</div>
</div>
<div class="side">
{video}
<div id="moment" class="table-wrap"></div>
<h3>Frames around the moment</h3>
<div class="filter-buttons"><button id="types-all">all types</button><button id="types-none">none</button><button id="types-malformed">only malformed</button></div>
<details id="type-details"><summary>message types shown in the list and the timeline</summary><div id="type-filter"></div></details>
<div id="frame-scroll"><table class="frames"><thead><tr><th>#</th><th>time (s)</th><th>conn.</th><th></th><th class="x">frame, as --trace prints it</th></tr></thead><tbody id="frame-rows"></tbody></table></div>
<div id="frame-note"></div>
</div>
</div>
</section>

<section class="panel" id="keys-panel">
<h2>Keys</h2>
<p class="note">Each key press with the display just before it and after its effect: the display at the next key press or {settle} after the key, whichever comes first. Changed pixels are magenta in the third picture.</p>
<div class="keys-layout">
<ol id="key-list"></ol>
<div><div id="key-detail" hidden><div id="key-detail-title"></div>
<div class="big"><figure><canvas id="key-before" width="128" height="128"></canvas><figcaption>before</figcaption></figure>
<figure><canvas id="key-after" width="128" height="128"></canvas><figcaption>after</figcaption></figure>
<figure><canvas id="key-changes" width="128" height="128"></canvas><figcaption>changes</figcaption></figure></div>
<div id="key-detail-note"></div></div>
<div class="detail-empty" id="key-detail-empty">Pick a key in the list to see its screens large.</div></div>
</div>
</section>
</main>
<script type="application/json" id="quibb-meta">{meta}</script>
<script type="text/plain" id="quibb-frames">{frames}</script>
<script type="text/plain" id="quibb-updates">{updates}</script>
<script type="text/plain" id="quibb-pixels">{pixels}</script>
<script type="text/plain" id="quibb-idle">{idle}</script>
<script>
{js}
</script>
</body>
</html>
"""
