// The session report's page: decodes the embedded streams once into typed arrays, rebuilds the
// handset's display at any moment from keyframes and the display updates after them, and ties
// the timeline, the player, the key list, the frame list and an optional video to one moment.
(function () {
  'use strict';

  var meta = JSON.parse(document.getElementById('quibb-meta').textContent);
  var SIDE = 128;
  var PIXELS = SIDE * SIDE;
  var BAND_FIRST = 30;
  var BAND_WIDTH = 68;

  // ---- Decoding --------------------------------------------------------------------------

  function base64Bytes(id) {
    var text = document.getElementById(id).textContent.replace(/\s+/g, '');
    var binary = atob(text);
    var out = new Uint8Array(binary.length);
    for (var i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
    return out;
  }

  // Unsigned LEB128 numbers, read in order; sums of powers keep values above 2^31 exact.
  function Reader(bytes) {
    this.b = bytes;
    this.p = 0;
  }
  Reader.prototype.u = function () {
    var b = this.b, value = 0, scale = 1, byte;
    do {
      byte = b[this.p++];
      value += (byte & 0x7f) * scale;
      scale *= 128;
    } while (byte & 0x80);
    return value;
  };
  function unzigzag(v) {
    return v % 2 === 0 ? v / 2 : -(v + 1) / 2;
  }

  var templates = meta.templates;
  var types = meta.types;
  var frameCount = meta.frameCount;
  var fTime = new Float64Array(frameCount);
  var fTemplate = new Uint32Array(frameCount);
  var fType = new Uint16Array(frameCount);
  var fConn = new Uint32Array(frameCount);
  var fNumAt = new Uint32Array(frameCount + 1);
  var numbers = new Float64Array(Math.max(16, frameCount * 5));

  (function decodeFrames() {
    var r = new Reader(base64Bytes('quibb-frames'));
    var last = templates.map(function (t) { return new Float64Array(t.hex.length); });
    var t = 0, at = 0;
    for (var i = 0; i < frameCount; i++) {
      t += r.u();
      fTime[i] = t;
      var k = r.u();
      fTemplate[i] = k;
      fType[i] = templates[k].type;
      fConn[i] = r.u();
      fNumAt[i] = at;
      var prev = last[k], count = prev.length;
      if (at + count > numbers.length) {
        var grown = new Float64Array(numbers.length * 2 + count);
        grown.set(numbers);
        numbers = grown;
      }
      for (var j = 0; j < count; j++) {
        prev[j] += unzigzag(r.u());
        numbers[at++] = prev[j];
      }
    }
    fNumAt[frameCount] = at;
  })();

  var updateCount = meta.updateCount;
  var uTime = new Float64Array(updateCount);
  var uLine = new Uint8Array(updateCount);
  var uRun = new Uint32Array(updateCount);
  var runOffset, runPixels, pixelBytes;

  (function decodeUpdates() {
    var r = new Reader(base64Bytes('quibb-updates'));
    var t = 0;
    for (var i = 0; i < updateCount; i++) {
      t += r.u();
      uTime[i] = t;
      var line = r.u();
      uLine[i] = line;
      if (line !== 0) uRun[i] = r.u();
    }
    var p = new Reader(base64Bytes('quibb-pixels'));
    var runs = p.u();
    runOffset = new Uint32Array(runs + 1);
    runPixels = new Uint32Array(runs);
    var lengths = new Uint32Array(runs);
    for (var j = 0; j < runs; j++) {
      runPixels[j] = p.u();
      lengths[j] = p.u();
    }
    var offset = p.p;
    for (var k = 0; k < runs; k++) {
      runOffset[k] = offset;
      offset += lengths[k];
    }
    runOffset[runs] = offset;
    pixelBytes = p.b;
  })();

  // ---- The display ------------------------------------------------------------------------

  // An RGB565 wire pixel as the simulator stores it (Rgb565ToPixel): each channel's low bits
  // stay 0, so white is F8 FC F8. Words are laid out as the canvas's RGBA bytes.
  var littleEndian = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;
  var lut = new Uint32Array(65536);
  for (var v = 0; v < 65536; v++) {
    var red = (v >> 11) << 3, green = ((v >> 5) & 0x3f) << 2, blue = (v & 0x1f) << 3;
    lut[v] = littleEndian ? ((255 << 24) | (blue << 16) | (green << 8) | red) >>> 0
                          : ((red << 24) | (green << 16) | (blue << 8) | 255) >>> 0;
  }
  var idleScreen = new Uint32Array(PIXELS);
  (function () {
    var idle = base64Bytes('quibb-idle');
    for (var i = 0; i < PIXELS; i++) idleScreen[i] = lut[(idle[2 * i] << 8) | idle[2 * i + 1]];
  })();

  // One display update: lines 16 to 127 take full-width rows from column 0, lines 1 to 13
  // rows of columns 30 to 97; pixels that would land below line 127 are dropped. The run's
  // operations are literal pixels (a byte below 0x80: that many plus one follow) or one pixel
  // repeated (a byte c of 0x80 or more: c - 126 copies).
  function apply(fb, u) {
    var line = uLine[u];
    if (line === 0) {
      fb.set(idleScreen);
      return;
    }
    var run = uRun[u], p = runOffset[run], end = runOffset[run + 1], px = pixelBytes;
    var full = line >= 16, at = line * SIDE;
    var count = full ? Math.min(runPixels[run], PIXELS - at)
                     : Math.min(runPixels[run], (SIDE - line) * BAND_WIDTH);
    var i = 0, c, n, v;
    while (p < end && i < count) {
      c = px[p++];
      if (c < 0x80) {
        n = c + 1;
        for (; n > 0 && i < count; n--, i++, p += 2) {
          v = lut[(px[p] << 8) | px[p + 1]];
          if (full) fb[at + i] = v;
          else fb[(line + ((i / BAND_WIDTH) | 0)) * SIDE + BAND_FIRST + (i % BAND_WIDTH)] = v;
        }
        p += 2 * n;
      } else {
        n = c - 0x7e;
        v = lut[(px[p] << 8) | px[p + 1]];
        p += 2;
        if (full) {
          for (; n > 0 && i < count; n--, i++) fb[at + i] = v;
        } else {
          for (; n > 0 && i < count; n--, i++) {
            fb[(line + ((i / BAND_WIDTH) | 0)) * SIDE + BAND_FIRST + (i % BAND_WIDTH)] = v;
          }
        }
      }
    }
  }

  // Keyframes: the framebuffer after every keyStep updates, so that any screen is at most
  // keyStep - 1 updates away from a stored one. At most about 256 of them (16 MB).
  var keyStep = Math.max(64, Math.ceil(updateCount / 256));
  var keyframes = [];
  (function buildKeyframes() {
    var fb = new Uint32Array(PIXELS);
    fb.set(idleScreen);
    keyframes.push(fb.slice());
    for (var u = 0; u < updateCount; u++) {
      apply(fb, u);
      if ((u + 1) % keyStep === 0) keyframes.push(fb.slice());
    }
  })();

  // The framebuffer after the first n updates, into fb. state remembers where fb stands so
  // that moving forward applies only the updates in between.
  function screenAfter(n, fb, state) {
    n = Math.max(0, Math.min(n, updateCount));
    var from;
    if (state && state.n <= n && n - state.n < keyStep) {
      from = state.n;
    } else {
      var k = Math.floor(n / keyStep);
      fb.set(keyframes[k]);
      from = k * keyStep;
    }
    for (var u = from; u < n; u++) apply(fb, u);
    if (state) state.n = n;
    return fb;
  }

  // The number of entries of a sorted array that are <= t.
  function countUpTo(array, length, t) {
    var lo = 0, hi = length;
    while (lo < hi) {
      var mid = (lo + hi) >> 1;
      if (array[mid] <= t) lo = mid + 1; else hi = mid;
    }
    return lo;
  }

  function makeScreen(canvas) {
    var ctx = canvas.getContext('2d');
    var fb = new Uint32Array(PIXELS);
    var image = new ImageData(new Uint8ClampedArray(fb.buffer), SIDE, SIDE);
    return {
      fb: fb,
      state: {n: -1},
      show: function () { ctx.putImageData(image, 0, 0); }
    };
  }

  // ---- Formatting -------------------------------------------------------------------------

  function hex4(n) {
    var s = n.toString(16).toUpperCase();
    return '0x' + '0000'.slice(s.length) + s;
  }
  function frameText(i) {
    var t = templates[fTemplate[i]], parts = t.parts, hex = t.hex, at = fNumAt[i];
    var s = parts[0];
    for (var j = 0; j < hex.length; j++) {
      var n = numbers[at + j];
      s += (hex[j] ? hex4(n) : String(n)) + parts[j + 1];
    }
    return s;
  }
  function seconds(us, digits) {
    return (us / 1e6).toFixed(digits === undefined ? 3 : digits);
  }
  function clock(us) {
    var d = new Date((meta.startUs + us) / 1000);
    var ms = String(d.getMilliseconds());
    return d.toLocaleTimeString([], {hour12: false}) + '.' + '000'.slice(ms.length) + ms;
  }
  function span(us) {
    if (us < 1e6) return Math.round(us / 1000) + ' ms';
    if (us < 60e6) return (us / 1e6).toFixed(1) + ' s';
    var s = Math.round(us / 1e6);
    var h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60;
    return (h ? h + ' h ' : '') + m + ' min ' + (s % 60) + ' s';
  }
  function escapeHtml(s) {
    return s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
  }
  var audioNames = {1: '44100 Hz stereo', 2: '8000 Hz mono + mic', 3: '16000 Hz mono + mic',
                    4: '48000 Hz stereo'};
  var audioColours = {1: '#6baed6', 2: '#fd8d3c', 3: '#e6550d', 4: '#3182bd'};

  // ---- The moment -------------------------------------------------------------------------

  var duration = Math.max(meta.durationUs, 1);
  var now = 0;
  var listeners = [];
  function seek(t, from) {
    now = Math.max(0, Math.min(duration, t));
    for (var i = 0; i < listeners.length; i++) listeners[i](from);
  }
  function onMoment(f) { listeners.push(f); }
  function currentFrame() { return countUpTo(fTime, frameCount, now) - 1; }

  // ---- Player ------------------------------------------------------------------------------

  var display = makeScreen(document.getElementById('display'));
  var timeText = document.getElementById('time-now');
  var clockText = document.getElementById('time-clock');
  var screenText = document.getElementById('screen-note');
  var goTo = document.getElementById('go-to');
  onMoment(function () {
    var n = countUpTo(uTime, updateCount, now);
    screenAfter(n, display.fb, display.state);
    display.show();
    timeText.textContent = seconds(now, 3) + ' s';
    clockText.textContent = clock(now);
    var note;
    if (n === 0 || uLine[n - 1] === 0) {
      note = 'idle screen' + (n > 1 ? ' since ' + seconds(uTime[n - 1]) + ' s' : '');
    } else {
      note = 'after display update ' + n + ' of ' + updateCount + ' (line ' + uLine[n - 1] +
          ' at ' + seconds(uTime[n - 1]) + ' s)';
    }
    screenText.textContent = note;
    if (document.activeElement !== goTo) goTo.value = seconds(now, 3);
  });
  goTo.addEventListener('change', function () {
    var s = parseFloat(goTo.value);
    if (isFinite(s)) seek(s * 1e6, 'input');
  });

  var playing = false, playBase = 0, playWall = 0;
  var playButton = document.getElementById('play');
  var speedSelect = document.getElementById('speed');
  var playSpeed = parseFloat(speedSelect.value) || 1;
  function speed() { return playSpeed; }
  // Where playing has got to by now.
  function playPosition() {
    return Math.min(duration, playBase + (performance.now() - playWall) * 1000 * playSpeed);
  }
  function setPlaying(on) {
    if (!on && playing) {
      // Where the playing had got to now, not at the last animation frame.
      seek(playPosition(), 'play');
    }
    if (on && now >= duration) seek(0);
    playing = on;
    playButton.textContent = on ? '\u23f8 Pause' : '\u25b6 Play';
    playButton.setAttribute('aria-pressed', on ? 'true' : 'false');
    if (on) {
      playBase = now;
      playWall = performance.now();
      requestAnimationFrame(tick);
    }
    syncVideo(true);
  }
  function tick() {
    if (!playing) return;
    var t = playPosition();
    if (t >= duration) {
      seek(duration, 'play');
      setPlaying(false);
      return;
    }
    seek(t, 'play');
    requestAnimationFrame(tick);
  }
  playButton.addEventListener('click', function () { setPlaying(!playing); });
  speedSelect.addEventListener('change', function () {
    if (playing) {
      playBase = playPosition();
      playWall = performance.now();
    }
    playSpeed = parseFloat(speedSelect.value) || 1;
    syncVideo(true);
  });

  // ---- Stepping through frames and keys ---------------------------------------------------

  var shown = new Uint8Array(types.length);
  shown.fill(1);
  function stepFrame(direction) {
    var i = currentFrame();
    if (direction > 0) {
      for (var j = i + 1; j < frameCount; j++) {
        if (shown[fType[j]] && fTime[j] > now) return seek(fTime[j], 'step');
      }
      seek(duration, 'step');
    } else {
      // The frame before the current one, or the current one if the moment lies after it.
      for (var k = i; k >= 0; k--) {
        if (shown[fType[k]] && fTime[k] < now) return seek(fTime[k], 'step');
      }
      seek(0, 'step');
    }
  }
  var keyTimes = new Float64Array(meta.keys.map(function (k) { return k.t; }));
  function stepKey(direction) {
    var n = countUpTo(keyTimes, keyTimes.length, now);
    if (direction > 0) {
      if (n < keyTimes.length) selectKey(n, true);
    } else {
      var k = n - 1;
      if (k >= 0 && keyTimes[k] === now) k--;
      if (k >= 0) selectKey(k, true);
    }
  }
  document.getElementById('prev-frame').addEventListener('click', function () { stepFrame(-1); });
  document.getElementById('next-frame').addEventListener('click', function () { stepFrame(1); });
  document.getElementById('prev-key').addEventListener('click', function () { stepKey(-1); });
  document.getElementById('next-key').addEventListener('click', function () { stepKey(1); });

  document.addEventListener('keydown', function (e) {
    var target = e.target;
    if (target && (target.tagName === 'INPUT' || target.tagName === 'SELECT' ||
                   target.tagName === 'TEXTAREA') || e.ctrlKey || e.metaKey || e.altKey) {
      return;
    }
    var handled = true;
    switch (e.key) {
      case 'ArrowLeft': if (e.shiftKey) seek(now - 1e6, 'key'); else stepFrame(-1); break;
      case 'ArrowRight': if (e.shiftKey) seek(now + 1e6, 'key'); else stepFrame(1); break;
      case 'PageUp': stepKey(-1); break;
      case 'PageDown': stepKey(1); break;
      case 'Home': seek(0, 'key'); break;
      case 'End': seek(duration, 'key'); break;
      case ' ': if (target && target.tagName === 'BUTTON') handled = false; else setPlaying(!playing); break;
      case '+': case '=': timeline.zoom(0.5, now); break;
      case '-': timeline.zoom(2, now); break;
      default: handled = false;
    }
    if (handled) e.preventDefault();
  });

  // ---- Timeline ------------------------------------------------------------------------------

  var timeline = (function () {
    var base = document.getElementById('timeline');
    var overlay = document.getElementById('timeline-cursor');
    var box = base.parentNode;
    var GUTTER = 52, HIST_TOP = 6, HIST_H = 92, LANE_H = 14;
    var KEYS_Y = HIST_TOP + HIST_H + 8, LINK_Y = KEYS_Y + LANE_H + 6, AUDIO_Y = LINK_Y + LANE_H + 6;
    var AXIS_Y = AUDIO_Y + LANE_H + 4, HEIGHT = AXIS_Y + 18;
    var view = {a: 0, b: duration};
    var width = 0, ratio = 1;
    var info = document.getElementById('timeline-info');

    function resize() {
      ratio = window.devicePixelRatio || 1;
      width = Math.max(200, box.clientWidth);
      [base, overlay].forEach(function (c) {
        c.width = Math.round(width * ratio);
        c.height = Math.round(HEIGHT * ratio);
        c.style.height = HEIGHT + 'px';
      });
      box.style.height = HEIGHT + 'px';
      draw();
    }
    function x(t) { return GUTTER + (t - view.a) / (view.b - view.a) * (width - GUTTER - 8); }
    function timeAt(px) {
      return view.a + (px - GUTTER) / (width - GUTTER - 8) * (view.b - view.a);
    }
    function niceStep(rangeUs, pixels) {
      var target = rangeUs / Math.max(1, pixels / 90);
      var steps = [1e3, 2e3, 5e3, 1e4, 2e4, 5e4, 1e5, 2e5, 5e5, 1e6, 2e6, 5e6, 1e7, 15e6, 3e7,
                   6e7, 12e7, 3e8, 6e8, 9e8, 18e8, 36e8, 72e8];
      for (var i = 0; i < steps.length; i++) if (steps[i] >= target) return steps[i];
      return steps[steps.length - 1];
    }
    function label(us, step) {
      if (step >= 6e7 && us % 6e7 === 0) {
        var m = Math.round(us / 6e7);
        return Math.floor(m / 60) ? Math.floor(m / 60) + ':' + ('0' + m % 60).slice(-2) + ' h'
                                  : m + ' min';
      }
      return (us / 1e6).toFixed(step >= 1e6 ? 0 : step >= 1e5 ? 1 : step >= 1e4 ? 2 : 3) + ' s';
    }

    function draw() {
      var ctx = base.getContext('2d');
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
      ctx.clearRect(0, 0, width, HEIGHT);
      ctx.font = '11px system-ui, sans-serif';
      ctx.textBaseline = 'middle';
      ctx.fillStyle = '#555';
      ctx.fillText('frames', 4, HIST_TOP + HIST_H / 2);
      ctx.fillText('keys', 4, KEYS_Y + LANE_H / 2);
      ctx.fillText('link', 4, LINK_Y + LANE_H / 2);
      ctx.fillText('audio', 4, AUDIO_Y + LANE_H / 2);
      var plot = width - GUTTER - 8;
      ctx.fillStyle = '#f6f7f9';
      ctx.fillRect(GUTTER, HIST_TOP, plot, HIST_H);
      [KEYS_Y, LINK_Y, AUDIO_Y].forEach(function (y) { ctx.fillRect(GUTTER, y, plot, LANE_H); });

      // Frames per bin per type, stacked, on a square-root scale so that a few display lines
      // still show beside a stream of audio.
      var binPx = 2, bins = Math.max(1, Math.floor(plot / binPx));
      var binUs = (view.b - view.a) / bins;
      var typeCount = types.length;
      var counts = new Uint32Array(bins * typeCount);
      var totals = new Uint32Array(bins), max = 0;
      for (var i = lowerBound(fTime, frameCount, view.a); i < frameCount; i++) {
        var t = fTime[i];
        if (t > view.b) break;
        if (!shown[fType[i]]) continue;
        var bin = Math.min(bins - 1, Math.floor((t - view.a) / binUs));
        counts[bin * typeCount + fType[i]]++;
        if (++totals[bin] > max) max = totals[bin];
      }
      var scale = max > 0 ? HIST_H / Math.sqrt(max) : 0;
      for (var b = 0; b < bins; b++) {
        if (!totals[b]) continue;
        var total = Math.sqrt(totals[b]) * scale, y = HIST_TOP + HIST_H, acc = 0;
        for (var k = 0; k < typeCount; k++) {
          var c = counts[b * typeCount + k];
          if (!c) continue;
          var h = c / totals[b] * total;
          ctx.fillStyle = types[k].colour;
          ctx.fillRect(GUTTER + b * binPx, y - acc - h, binPx, h);
          acc += h;
        }
      }
      info.textContent = 'bins of ' + span(binUs) + ', highest ' + max + ' frames' +
          (max ? ' (square-root scale)' : '');

      // Connections, with their ends and the refused length words.
      meta.connections.forEach(function (c) {
        var end = c.end === null ? duration : c.end;
        var x0 = Math.max(GUTTER, x(c.start)), x1 = Math.min(width - 8, x(end));
        if (x1 < GUTTER || x0 > width - 8) return;
        ctx.fillStyle = '#b8dcb8';
        ctx.fillRect(x0, LINK_Y + 3, Math.max(1, x1 - x0), LANE_H - 6);
      });
      meta.linkEvents.forEach(function (e) {
        var px = x(e.t);
        if (px < GUTTER || px > width - 8) return;
        ctx.fillStyle = e.kind === 'connected' ? '#2ca02c' : e.kind === 'closed' ? '#555'
                                                                                 : '#d62728';
        ctx.fillRect(px - 1, LINK_Y, e.kind === 'connected' || e.kind === 'closed' ? 2 : 3,
                     LANE_H);
      });
      meta.audio.forEach(function (a) {
        var x0 = Math.max(GUTTER, x(a.start)), x1 = Math.min(width - 8, x(a.end));
        if (x1 < GUTTER || x0 > width - 8) return;
        ctx.fillStyle = audioColours[a.mode] || '#999';
        ctx.fillRect(x0, AUDIO_Y + 2, Math.max(1, x1 - x0), LANE_H - 4);
      });
      ctx.fillStyle = '#e2731d';
      for (var j = lowerBound(keyTimes, keyTimes.length, view.a); j < keyTimes.length; j++) {
        if (keyTimes[j] > view.b) break;
        ctx.fillRect(x(keyTimes[j]) - 1, KEYS_Y + 1, 2, LANE_H - 2);
      }
      if (selectedKey >= 0) {
        ctx.fillStyle = '#000';
        ctx.fillRect(x(keyTimes[selectedKey]) - 1.5, KEYS_Y - 2, 3, LANE_H + 4);
      }

      // Axis.
      var step = niceStep(view.b - view.a, plot);
      ctx.fillStyle = '#666';
      ctx.strokeStyle = '#ccc';
      ctx.textAlign = 'center';
      for (var s = Math.ceil(view.a / step) * step; s <= view.b; s += step) {
        var sx = x(s);
        ctx.fillRect(sx, AXIS_Y - 3, 1, 4);
        ctx.fillText(label(s, step), Math.min(Math.max(sx, GUTTER + 16), width - 24),
                     AXIS_Y + 8);
      }
      ctx.textAlign = 'left';
      drawCursor();
    }
    function drawCursor() {
      var ctx = overlay.getContext('2d');
      ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
      ctx.clearRect(0, 0, width, HEIGHT);
      var px = x(now);
      if (px < GUTTER - 1 || px > width - 7) return;
      ctx.fillStyle = '#d62728';
      ctx.fillRect(Math.round(px) - 1, 0, 2, AXIS_Y);
      ctx.beginPath();
      ctx.moveTo(px - 5, 0);
      ctx.lineTo(px + 5, 0);
      ctx.lineTo(px, 6);
      ctx.fill();
    }
    function setView(a, b) {
      var range = Math.max(2000, Math.min(duration, b - a));
      a = Math.max(0, Math.min(a, duration - range));
      view.a = a;
      view.b = a + range;
      draw();
    }
    function zoom(factor, around) {
      var f = (around - view.a) / (view.b - view.a);
      var range = (view.b - view.a) * factor;
      setView(around - f * range, around - f * range + range);
    }

    var dragging = false;
    function pointerTime(e) {
      var rect = overlay.getBoundingClientRect();
      return timeAt(e.clientX - rect.left);
    }
    overlay.addEventListener('pointerdown', function (e) {
      var rect = overlay.getBoundingClientRect();
      var py = e.clientY - rect.top;
      var t = pointerTime(e);
      if (py >= KEYS_Y - 2 && py <= KEYS_Y + LANE_H + 2 && keyTimes.length) {
        // A key mark near the pointer selects that key.
        var n = countUpTo(keyTimes, keyTimes.length, t), best = -1, bestPx = 6;
        [n - 1, n].forEach(function (k) {
          if (k >= 0 && k < keyTimes.length && Math.abs(x(keyTimes[k]) - (e.clientX - rect.left)) <= bestPx) {
            best = k;
            bestPx = Math.abs(x(keyTimes[k]) - (e.clientX - rect.left));
          }
        });
        if (best >= 0) {
          selectKey(best, true);
          return;
        }
      }
      dragging = true;
      overlay.setPointerCapture(e.pointerId);
      overlay.focus();
      seek(t, 'timeline');
    });
    overlay.addEventListener('pointermove', function (e) {
      if (dragging) seek(pointerTime(e), 'timeline');
    });
    overlay.addEventListener('pointerup', function () { dragging = false; });
    overlay.addEventListener('wheel', function (e) {
      e.preventDefault();
      if (Math.abs(e.deltaX) > Math.abs(e.deltaY) || e.shiftKey) {
        var shift = (e.deltaX || e.deltaY) / (width - GUTTER) * (view.b - view.a);
        setView(view.a + shift, view.b + shift);
      } else {
        zoom(e.deltaY > 0 ? 1.25 : 0.8, pointerTime(e));
      }
    }, {passive: false});
    document.getElementById('zoom-in').addEventListener('click', function () { zoom(0.5, now); });
    document.getElementById('zoom-out').addEventListener('click', function () { zoom(2, now); });
    document.getElementById('zoom-all').addEventListener('click', function () {
      setView(0, duration);
    });
    // The canvases take the box's width, so they never hold the page wider than the window;
    // their pixels follow the box's size.
    if ('ResizeObserver' in window) {
      new ResizeObserver(function () {
        if (Math.max(200, box.clientWidth) !== width) resize();
      }).observe(box);
    } else {
      window.addEventListener('resize', resize);
    }
    onMoment(function () {
      // Keep the moment in view while it moves.
      if (now < view.a || now > view.b) {
        var range = view.b - view.a;
        setView(now - range * 0.1, now + range * 0.9);
      } else {
        drawCursor();
      }
    });
    return {resize: resize, draw: draw, zoom: zoom, view: view};
  })();

  function lowerBound(array, length, t) {
    var lo = 0, hi = length;
    while (lo < hi) {
      var mid = (lo + hi) >> 1;
      if (array[mid] < t) lo = mid + 1; else hi = mid;
    }
    return lo;
  }

  // ---- Keys ------------------------------------------------------------------------------------

  var keys = meta.keys;
  var selectedKey = -1;
  var scratch = new Uint32Array(PIXELS);

  function paint(canvas, fb) {
    var ctx = canvas.getContext('2d');
    ctx.putImageData(new ImageData(new Uint8ClampedArray(fb.buffer.slice(0)), SIDE, SIDE), 0, 0);
  }
  // The after screen with every pixel that the key's updates changed in magenta and the rest
  // dimmed; returns the count and bounding box of the changed pixels.
  function changes(before, after, out) {
    var count = 0, x0 = SIDE, y0 = SIDE, x1 = -1, y1 = -1;
    var magenta = littleEndian ? 0xffff00ff : 0xff00ffff;
    for (var i = 0; i < PIXELS; i++) {
      if (before[i] !== after[i]) {
        out[i] = magenta;
        count++;
        var px = i % SIDE, py = (i / SIDE) | 0;
        if (px < x0) x0 = px;
        if (px > x1) x1 = px;
        if (py < y0) y0 = py;
        if (py > y1) y1 = py;
      } else {
        var p = after[i];
        // A quarter of the brightness, towards a light grey.
        var r, g, b;
        if (littleEndian) { r = p & 255; g = (p >> 8) & 255; b = (p >> 16) & 255; }
        else { r = p >>> 24; g = (p >> 16) & 255; b = (p >> 8) & 255; }
        r = 170 + (r >> 2); g = 170 + (g >> 2); b = 170 + (b >> 2);
        out[i] = littleEndian ? ((255 << 24) | (b << 16) | (g << 8) | r) >>> 0
                              : ((r << 24) | (g << 16) | (b << 8) | 255) >>> 0;
      }
    }
    return {count: count, box: count ? [x0, y0, x1 - x0 + 1, y1 - y0 + 1] : null};
  }
  function keyScreens(k) {
    var before = screenAfter(keys[k].before, new Uint32Array(PIXELS), null);
    var after = screenAfter(keys[k].after, new Uint32Array(PIXELS), null);
    var diff = new Uint32Array(PIXELS);
    var changed = changes(before, after, diff);
    return {before: before, after: after, diff: diff, changed: changed};
  }
  function changedText(changed) {
    if (!changed.count) return 'no pixel changed';
    var b = changed.box;
    return changed.count + ' pixel' + (changed.count === 1 ? '' : 's') + ' changed in ' + b[2] +
        ' x ' + b[3] + ' at (' + b[0] + ', ' + b[1] + ')';
  }
  function keyLabel(k) {
    return keys[k].names.join(' + ');
  }
  function heldText(k) {
    var key = keys[k];
    return key.release === null ? 'not released' : 'held ' + span(key.release - key.t);
  }

  var keyList = document.getElementById('key-list');
  var detail = {
    box: document.getElementById('key-detail'),
    title: document.getElementById('key-detail-title'),
    before: document.getElementById('key-before'),
    after: document.getElementById('key-after'),
    diff: document.getElementById('key-changes'),
    note: document.getElementById('key-detail-note')
  };
  var keyItems = [];
  var thumbsPending = new Map();
  var observer = 'IntersectionObserver' in window ? new IntersectionObserver(function (entries) {
    entries.forEach(function (entry) {
      if (entry.isIntersecting) {
        drawThumbs(+entry.target.dataset.key);
        observer.unobserve(entry.target);
      }
    });
  }, {rootMargin: '200px'}) : null;

  function drawThumbs(k) {
    var item = keyItems[k];
    if (!item || item.drawn) return;
    item.drawn = true;
    var s = keyScreens(k);
    paint(item.before, s.before);
    paint(item.after, s.after);
    paint(item.diff, s.diff);
    item.note.textContent = changedText(s.changed);
  }
  (function buildKeyList() {
    if (!keys.length) {
      keyList.innerHTML = '<p class="empty">No key was pressed in this capture.</p>';
      return;
    }
    var fragment = document.createDocumentFragment();
    keys.forEach(function (key, k) {
      var li = document.createElement('li');
      li.className = 'key-item';
      li.dataset.key = k;
      li.tabIndex = 0;
      li.setAttribute('role', 'button');
      li.innerHTML =
          '<div class="key-head"><span class="key-no">#' + (k + 1) + '</span> ' +
          '<span class="key-name">' + escapeHtml(keyLabel(k)) + '</span>' +
          '<span class="key-time">' + seconds(key.t) + ' s</span></div>' +
          '<div class="key-sub">' + heldText(k) + ' \u00b7 after: ' + escapeHtml(key.rule) +
          '</div>' +
          '<div class="thumbs"><figure><canvas width="128" height="128"></canvas>' +
          '<figcaption>before</figcaption></figure><figure><canvas width="128" height="128">' +
          '</canvas><figcaption>after</figcaption></figure><figure><canvas width="128" ' +
          'height="128"></canvas><figcaption>changes</figcaption></figure></div>' +
          '<div class="key-note"></div>';
      var canvases = li.querySelectorAll('canvas');
      keyItems.push({li: li, before: canvases[0], after: canvases[1], diff: canvases[2],
                     note: li.querySelector('.key-note'), drawn: false});
      li.addEventListener('click', function () { selectKey(k, true); });
      li.addEventListener('keydown', function (e) {
        if (e.key === 'Enter') { selectKey(k, true); e.preventDefault(); }
      });
      fragment.appendChild(li);
      if (observer) observer.observe(li);
    });
    keyList.appendChild(fragment);
    if (!observer) keys.forEach(function (key, k) { drawThumbs(k); });
  })();

  function selectKey(k, move) {
    if (selectedKey >= 0 && keyItems[selectedKey]) {
      keyItems[selectedKey].li.classList.remove('selected');
    }
    selectedKey = k;
    var key = keys[k];
    var item = keyItems[k];
    item.li.classList.add('selected');
    drawThumbs(k);
    var s = keyScreens(k);
    paint(detail.before, s.before);
    paint(detail.after, s.after);
    paint(detail.diff, s.diff);
    detail.box.hidden = false;
    document.getElementById('key-detail-empty').hidden = true;
    detail.box.dataset.key = k;
    detail.title.textContent = '#' + (k + 1) + ' ' + keyLabel(k) + ' at ' + seconds(key.t) +
        ' s (mask ' + hex4(key.mask) + ', ' + heldText(k) + ', connection ' + key.connection +
        ')';
    detail.note.textContent = 'Before: the display as the key was sent (' + key.before +
        ' display updates). After: the display at ' + seconds(key.afterT) + ' s, ' +
        (key.rule === 'next key' ? 'when the next key was pressed' :
            'one second after the key (no other key came sooner)') + ' (' + key.after +
        ' updates). ' + changedText(s.changed) + '.';
    var list = keyList.getBoundingClientRect(), r = item.li.getBoundingClientRect();
    if (r.top < list.top || r.bottom > list.bottom) {
      keyList.scrollTop += r.top - list.top - 8;
    }
    if (move) seek(key.t, 'key-list');
    timeline.draw();
  }

  // ---- Frame list ----------------------------------------------------------------------------

  var filterBox = document.getElementById('type-filter');
  var frameBody = document.getElementById('frame-rows');
  var frameNote = document.getElementById('frame-note');
  var frameScroller = document.getElementById('frame-scroll');
  var ROWS_AROUND = 80;
  // Open where there is room; on a phone the list of types stays folded until asked for.
  document.getElementById('type-details').open = window.innerWidth > 860;
  (function buildFilter() {
    var html = '';
    types.forEach(function (type, i) {
      html += '<label class="type' + (type.malformed ? ' malformed' : '') + '"><input ' +
          'type="checkbox" checked data-type="' + i + '"><span class="swatch" style="' +
          'background:' + type.colour + '"></span>' + escapeHtml(type.name) + ' <span ' +
          'class="count">' + type.frames + '</span></label>';
    });
    filterBox.innerHTML = html;
    filterBox.addEventListener('change', function (e) {
      var i = +e.target.dataset.type;
      shown[i] = e.target.checked ? 1 : 0;
      renderFrames(true);
      timeline.draw();
    });
    document.getElementById('types-all').addEventListener('click', function () {
      setAll(true);
    });
    document.getElementById('types-none').addEventListener('click', function () {
      setAll(false);
    });
    document.getElementById('types-malformed').addEventListener('click', function () {
      types.forEach(function (type, i) { shown[i] = type.malformed ? 1 : 0; });
      syncBoxes();
    });
    function setAll(on) {
      shown.fill(on ? 1 : 0);
      syncBoxes();
    }
    function syncBoxes() {
      filterBox.querySelectorAll('input').forEach(function (box) {
        box.checked = !!shown[+box.dataset.type];
      });
      renderFrames(true);
      timeline.draw();
    }
  })();

  var lastRendered = {first: -1, current: -2, last: -1};
  function renderFrames(force) {
    var current = currentFrame();
    if (!force && current === lastRendered.current) return;
    // The rows of the shown types around the current frame.
    var before = [], after = [];
    for (var i = current; i >= 0 && before.length < ROWS_AROUND; i--) {
      if (shown[fType[i]]) before.push(i);
    }
    for (var j = current + 1; j < frameCount && after.length < ROWS_AROUND; j++) {
      if (shown[fType[j]]) after.push(j);
    }
    var rows = before.reverse().concat(after);
    var html = '';
    var marked = -1;
    for (var r = 0; r < rows.length; r++) {
      var f = rows[r], type = types[fType[f]];
      var cls = type.malformed ? 'malformed' : '';
      if (f <= current && (r + 1 === rows.length || rows[r + 1] > current)) {
        cls += ' current';
        marked = f;
      }
      html += '<tr class="' + cls + '" data-frame="' + f + '"><td class="n">' + (f + 1) +
          '</td><td class="t">' + seconds(fTime[f], 6) + '</td><td class="c">' + fConn[f] +
          '</td><td class="s" style="background:' + type.colour + '"></td><td class="x">' +
          escapeHtml(frameText(f)) + '</td></tr>';
    }
    frameBody.innerHTML = html;
    lastRendered.current = current;
    var shownCount = 0;
    for (var k = 0; k < types.length; k++) if (shown[k]) shownCount += types[k].frames;
    frameNote.textContent = rows.length ? 'frames ' + (rows[0] + 1) + ' to ' +
        (rows[rows.length - 1] + 1) + ' of ' + frameCount + ' (' + shownCount +
        ' of the shown types); the current frame is the last one at or before the moment' :
        (frameCount ? 'no frame of the shown types' : 'the capture holds no frame');
    var row = marked >= 0 ? frameBody.querySelector('tr.current') : null;
    if (row) {
      frameScroller.scrollTop = row.offsetTop - frameScroller.clientHeight / 2;
    } else if (after.length) {
      frameScroller.scrollTop = 0;
    }
  }
  frameBody.addEventListener('click', function (e) {
    var row = e.target.closest('tr');
    if (row) seek(fTime[+row.dataset.frame], 'frame-list');
  });
  var framesDue = false;
  onMoment(function () {
    // Rows are rebuilt once per animation frame at most, however fast the moment moves.
    if (framesDue) return;
    framesDue = true;
    requestAnimationFrame(function () {
      framesDue = false;
      renderFrames(false);
    });
  });

  // ---- At this moment -----------------------------------------------------------------------

  var momentBox = document.getElementById('moment');
  function lastAtOrBefore(list, field) {
    var found = null;
    for (var i = 0; i < list.length && list[i][field] <= now; i++) found = list[i];
    return found;
  }
  onMoment(function () {
    var rows = [];
    var open = meta.connections.filter(function (c) {
      return c.start <= now && (c.end === null || c.end > now);
    });
    rows.push(['link', open.length ? 'connection ' + open.map(function (c) { return c.index; })
        .join(', ') + ' open since ' + seconds(open[0].start) + ' s' : 'no connection']);
    var audio = meta.audio.filter(function (a) { return a.start <= now && a.end > now; })[0];
    rows.push(['audio', audio ? 'mode ' + audio.mode + ' (' + audioNames[audio.mode] +
        ') since ' + seconds(audio.start) + ' s' : 'closed']);
    var volume = lastAtOrBefore(meta.volumes, 't');
    rows.push(['volume', volume ? hex4(volume.word) + ' at ' + seconds(volume.t) + ' s' :
        'none set']);
    var k = countUpTo(keyTimes, keyTimes.length, now) - 1;
    var held = k >= 0 && (keys[k].release === null || keys[k].release > now);
    rows.push(['keys', k < 0 ? 'none yet' : (held ? keyLabel(k) + ' held' : 'last: ' +
        keyLabel(k) + ' at ' + seconds(keys[k].t) + ' s') + ' (' + (k + 1) + ' of ' +
        keys.length + ')']);
    var f = currentFrame();
    rows.push(['frame', f < 0 ? 'none yet' : (f + 1) + ' of ' + frameCount + ': ' +
        frameText(f)]);
    momentBox.innerHTML = '<table class="data">' + rows.map(function (r) {
      return '<tr><th>' + r[0] + '</th><td>' + escapeHtml(r[1]) + '</td></tr>';
    }).join('') + '</table>';
  });

  // ---- Video ---------------------------------------------------------------------------------

  var video = document.getElementById('video');
  var videoOffset = meta.video ? meta.video.offset : 0;
  function videoTarget() { return now / 1e6 - videoOffset; }
  function syncVideo(force) {
    if (!video) return;
    var target = videoTarget();
    var length = isFinite(video.duration) ? video.duration : Infinity;
    var inside = target >= 0 && target <= length;
    video.dataset.target = target.toFixed(6);
    if (playing && inside) {
      video.playbackRate = Math.min(16, speed());
      if (force || Math.abs(video.currentTime - target) > 0.3) video.currentTime = target;
      if (video.paused) {
        var promise = video.play();
        if (promise && promise.catch) promise.catch(function () {});
      }
    } else {
      if (!video.paused) video.pause();
      video.currentTime = Math.max(0, Math.min(target, length));
    }
  }
  if (video) {
    onMoment(function (from) { syncVideo(from !== 'play'); });
  }

  // ---- Start ---------------------------------------------------------------------------------

  timeline.resize();
  seek(0, 'start');
  renderFrames(true);
  document.body.classList.add('ready');

  // For scripts and tests: the moment in microseconds since the first packet.
  window.quibbReport = {
    meta: meta,
    seek: function (us) { seek(us, 'api'); },
    now: function () { return now; },
    selectKey: function (k) { selectKey(k, true); },
    frameText: frameText,
    frameCount: frameCount,
    keyframes: keyframes.length,
    screenAt: function (us) {
      return Array.from(new Uint8Array(screenAfter(countUpTo(uTime, updateCount, us),
                                                   new Uint32Array(PIXELS), null).buffer));
    }
  };
})();
