"""Drives a running handset simulator from Python, as `quibb-ctl` does from the shell.

    from quibb import Handset                 # or, as before: from quibb_ctl import Handset
    with Handset() as handset:
        handset.press("1", "2", "ok")
        handset.wait_screen("menu.png", timeout=3)
        picture = handset.screenshot()        # 128 x 128 x 3 bytes, RGB, rows top-down
        for key in handset.keys(timeout=10):  # what the user clicks
            print(key.time, key.name, key.down)
        with handset.link.set("busy", up_rate=64):  # a slow WLAN until the block ends
            handset.link.roam(3000)

It speaks the simulator's control channel itself (Unix datagrams in
$XDG_RUNTIME_DIR/7562DE6C-D6C1-4998-BA8F-D11F83DE9582/), so a test needs no process per key.
Pictures are read and written with Pillow (Debian's python3-pil). The simulator has one
registered client at a time; a Handset registers on its first screenshot, wait_screen or keys,
which ends the registration of any other client. The simulator tells the client it replaces:
keys() then raises Displaced after the keys that came before. Text commands (handset.command,
handset.link) need no registration.
"""

import collections
import fcntl
import io
import math
import os
import socket
import stat
import struct
import termios
import time
import zlib

from PIL import Image, ImageChops, UnidentifiedImageError

CHANNEL_NAME = "7562DE6C-D6C1-4998-BA8F-D11F83DE9582"
SIDE = 128
SCREEN_BYTES = SIDE * SIDE * 3

# Key names and the masks the handset sends for them (the bit of the key's code). The ring keys
# share their digits' codes: up is 2, left 4, ok 5, right 6, down 8. `quibb-ctl keys` prints the
# same table from the program's own key codes; the tests keep the two equal.
KEYS = collections.OrderedDict(
    [(str(d), 1 << d) for d in range(10)] +
    [("up", 1 << 2), ("down", 1 << 8), ("left", 1 << 4), ("right", 1 << 6), ("ok", 1 << 5)] +
    [("soft%d" % n, 1 << (9 + n)) for n in range(1, 5)])

# The control channel's datagrams. A control datagram is u32 command, u32 0, u64 argument; the
# display comes as a data-copy datagram (u32 COPY_DATA, u32 0, u64 sender, u32 tag EXPORT_TAG,
# u32 size EXPORT_BYTES, the framebuffer), answered with one u64 to the address it came from.
# The other Python clients of the channel (the soak, the tests' fake simulator, the fuzz seeds)
# take these from here. DISPLACED comes from the simulator when another client's registration
# has taken this one's place; its argument is the handle that registered.
REGISTER, ACKNOWLEDGE, KEY_MASK, SEND_DISPLAY, DISPLACED = 0, 1, 2, 3, 4
CONTROL_DATAGRAM = struct.Struct("<IIQ")
COPY_DATA = 0x004A
COPY_DATA_HEADER = struct.Struct("<IIQII")
COPY_ANSWER = struct.Struct("<Q")
EXPORT_TAG = 0
EXPORT_BYTES = 65536
# A text command is a data copy with the tag TEXT_COMMAND that client-N sends with N as its
# sender; the simulator answers client-N with one tagged TEXT_ANSWER ("ok ...", "error: ...").
# Neither is answered with a result. At most MAX_TEXT_BYTES of UTF-8 each.
TEXT_COMMAND, TEXT_ANSWER = 1, 2
MAX_TEXT_BYTES = 1024
# The longest stall or roam the simulator takes, in ms.
MAX_LINK_EVENT_MS = 600000
_ANSWER_TIMEOUT = 2.0
_COMPARE_PAUSE = 0.05
# A copy comes within milliseconds; after this long another client has likely taken our place.
_COPY_WAIT = 0.25
# A handle of its own for each Handset: never a process id (those stay below 2**22), never the
# same in two processes.
_HANDLE_BASE = 1 << 40
_handles = iter(range(1, 1 << 16))
_UCRED = struct.Struct("iII")
# The longest runtime directory whose channel's sockets fit a Unix socket address (107 bytes of
# path) with the longest names bound there (22 characters: "client-" and our 13-digit handles,
# or the simulator's copy sockets). The simulator and quibb-ctl refuse longer ones too.
MAX_RUNTIME_DIR = 107 - len("/%s/" % CHANNEL_NAME) - 22
# Where expect_screen writes its pictures when it is given no folder.
DEFAULT_ARTIFACTS = "quibb-artifacts"


class HandsetError(Exception):
    """The simulator could not be driven; the message says why and what to do."""


class NoSimulator(HandsetError):
    """No control channel, or no simulator behind it."""


class NotAnswering(HandsetError):
    """A simulator is there but does not read its messages or answer them."""


class Displaced(HandsetError):
    """keys(): another client registered with the simulator and took this one's place, so no
    more keys come here. The keys that came before were all yielded; keys() again takes the
    place back."""


class BadReference(HandsetError, ValueError):
    """A reference picture cannot be read; the message names the file and the reason."""


class ScreenUnchanged(AssertionError):
    """press(wait_change=True): the display did not change in time."""


class NotIdle(AssertionError):
    """wait_idle(): the display did not keep still in time."""


class CommandError(HandsetError, ValueError):
    """The simulator refused a text command; the message is its reason."""


class ScreenMismatch(AssertionError):
    """wait_screen timed out. `differing` pixels differ; `screen` is the last screen seen."""

    def __init__(self, message, differing, screen):
        super().__init__(message)
        self.differing = differing
        self.screen = screen


Key = collections.namedtuple("Key", "time mask name down")
Key.__doc__ = """One key the simulator reported: `time` of time.monotonic(), the `mask`, its
`name` ("5" for ok, "0x...." for an unknown mask, None for a release) and `down`."""
# Stands among the keys that wait for keys() where the simulator said another client took the
# registration.
_DISPLACED = object()


def _name_of(mask):
    if mask == 0:
        return None
    for name, value in KEYS.items():
        if value == mask:
            return name
    return "0x%04x" % mask


class Handset:
    """One simulator's control channel; `runtime_dir` defaults to $XDG_RUNTIME_DIR."""

    def __init__(self, runtime_dir=None, timeout=_ANSWER_TIMEOUT):
        _check_seconds(timeout, "timeout")
        runtime_dir = runtime_dir or os.environ.get("XDG_RUNTIME_DIR")
        if not runtime_dir:
            raise NoSimulator("XDG_RUNTIME_DIR is not set, so there is no control channel; "
                              "pass runtime_dir or set it to the simulator's runtime directory")
        runtime_dir = os.fspath(runtime_dir)
        if len(runtime_dir) > MAX_RUNTIME_DIR:
            raise NoSimulator("the runtime directory \"%s\" is %d characters long; the control "
                              "channel's socket addresses leave room for at most %d: use a "
                              "shorter one" % (runtime_dir, len(runtime_dir), MAX_RUNTIME_DIR))
        self.runtime_dir = runtime_dir
        self.directory = os.path.join(runtime_dir, CHANNEL_NAME)
        self.simulator_path = os.path.join(self.directory, "simulator")
        self.timeout = timeout
        self.simulator_handle = None
        self._receiver = None
        self._bound_path = None
        self._handle = None
        self._registered = False
        self.link = Link(self)
        # Keys that arrive while a screenshot or a registration waits, for keys() to yield.
        self._pending_keys = collections.deque(maxlen=1024)
        self._check_directory()
        self._sender = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        try:
            self._sender.connect(self.simulator_path)
        except FileNotFoundError:
            self.close()
            raise NoSimulator("no simulator is running: %s does not exist; start quibb-mini"
                              % self.simulator_path) from None
        except ConnectionRefusedError:
            self.close()
            raise NoSimulator("no simulator is running: %s was left by one that has ended"
                              % self.simulator_path) from None
        except OSError as e:
            self.close()
            raise NoSimulator("cannot reach the simulator at %s: %s"
                              % (self.simulator_path, e.strerror)) from None

    def _check_directory(self):
        try:
            info = os.lstat(self.directory)
        except FileNotFoundError:
            raise NoSimulator("no simulator is running: %s does not exist; start quibb-mini"
                              % self.directory) from None
        # Anybody else who could write there could stand in for the simulator.
        if (not os.path.isdir(self.directory) or os.path.islink(self.directory) or
                info.st_uid != os.getuid() or info.st_mode & 0o077):
            raise NoSimulator("refusing the control channel %s: it must be a directory of this "
                              "user with mode 0700 (it has mode %04o)"
                              % (self.directory, info.st_mode & 0o7777))

    def close(self):
        for s in (getattr(self, "_sender", None), self._receiver):
            if s is not None:
                s.close()
        self._sender = self._receiver = None
        if self._bound_path is not None:
            try:
                os.unlink(self._bound_path)
            except OSError:
                pass
            self._bound_path = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass

    # Keys.

    def press(self, *keys, hold=0.05, gap=0.05, wait_change=False, timeout=5.0):
        """Presses and releases each named key in turn (mask, then 0), as a click would.

        `hold` (how long each key stays down) and `gap` (the pause between two keys) are
        seconds, finite and 0 or more. With `wait_change` it returns only once the display
        differs from what it showed before the first key, and raises ScreenUnchanged after
        `timeout` seconds. Every argument is checked before anything is sent."""
        _check_seconds(hold, "hold")
        _check_seconds(gap, "gap")
        _check_seconds(timeout, "timeout")
        masks = []
        for key in keys:
            if not isinstance(key, str):
                raise ValueError("keys are named by strings such as '5', 'ok' or 'soft1', not "
                                 "%r" % (key,))
            if key not in KEYS:
                raise ValueError("unknown key %r; the keys are %s" % (key, " ".join(KEYS)))
            masks.append(KEYS[key])
        if not masks:
            raise ValueError("press needs at least one key")
        before = self.screenshot() if wait_change else None
        for i, mask in enumerate(masks):
            if i:
                time.sleep(gap)
            self._send(KEY_MASK, mask)
            try:
                time.sleep(hold)
            finally:
                # Whatever happens while it is down, the key does not stay held.
                self._send(KEY_MASK, 0)
        if before is not None:
            end = time.monotonic() + timeout
            while self.screenshot() == before:
                if time.monotonic() >= end:
                    raise ScreenUnchanged("the display did not change within %g s of pressing "
                                          "%s" % (timeout, " ".join(keys)))
                time.sleep(min(_COMPARE_PAUSE, max(0.0, end - time.monotonic())))

    def chord(self, *keys, hold=0.05):
        """Presses the named keys together (one mask of all of them) for `hold` seconds, then
        releases them. On the demo gateway chord("soft1", "soft4") goes home from any screen."""
        _check_seconds(hold, "hold")
        mask = 0
        for key in keys:
            if not isinstance(key, str) or key not in KEYS:
                raise ValueError("unknown key %r; the keys are %s" % (key, " ".join(KEYS)))
            mask |= KEYS[key]
        if not mask:
            raise ValueError("chord needs at least one key")
        self._send(KEY_MASK, mask)
        try:
            time.sleep(hold)
        finally:
            self._send(KEY_MASK, 0)

    def mask(self, value):
        """Sends one raw key mask (an int); 0 releases."""
        if not isinstance(value, int) or isinstance(value, bool):
            raise ValueError("a mask is an int such as 0x20, not %r" % (value,))
        if not 0 <= value < 1 << 64:
            raise ValueError("a mask is a number from 0 to 2**64 - 1, not %r" % (value,))
        self._send(KEY_MASK, value)

    def keys(self, timeout=None):
        """Yields each Key the simulator reports from this call on, for `timeout` seconds or
        without end. Registers at once, so a click right after the call is heard. Raises
        Displaced once another client has taken the registration."""
        if timeout is not None:
            _check_seconds(timeout, "timeout")
        # Again even when registered: another client may have taken the place meanwhile.
        self._register(again=True)
        self._pending_keys.clear()
        end = None if timeout is None else time.monotonic() + timeout
        return self._keys(end)

    def _keys(self, end):
        while True:
            while self._pending_keys:
                key = self._pending_keys.popleft()
                if key is _DISPLACED:
                    raise Displaced("another client took the registration with the simulator at "
                                    "%s; no more keys come here" % self.simulator_path)
                yield key
            if self._receive(end) is None and not self._pending_keys:
                return

    # The display.

    def screenshot(self):
        """The display: 128 x 128 pixels, 3 bytes each (red, green, blue), rows top-down."""
        # The copy goes to whichever client is registered, and another may register between
        # our registration and our request: then no copy comes, and we try again.
        end = time.monotonic() + self.timeout
        while True:
            self._register(again=True)
            self._send(SEND_DISPLAY, 0)
            attempt_end = min(end, time.monotonic() + _COPY_WAIT)
            while True:
                got = self._receive(attempt_end)
                if got is None:
                    break
                data, _ = got
                if len(data) == COPY_DATA_HEADER.size + EXPORT_BYTES:
                    command, zero, _, tag, size = COPY_DATA_HEADER.unpack_from(data)
                    if (command == COPY_DATA and zero == 0 and tag == EXPORT_TAG and
                            size == EXPORT_BYTES):
                        return _framebuffer_to_rgb(memoryview(data)[COPY_DATA_HEADER.size:])
            if time.monotonic() >= end:
                raise NotAnswering("no screen came from the simulator at %s; is it stopped or "
                                   "hung?" % self.simulator_path)

    def wait_screen(self, ref, timeout=5.0, region=None, tolerance=0, diff=None):
        """Waits until the display matches `ref` (RGB bytes as screenshot() gives, or the path
        of a 128 x 128 PNG) inside `region` (x, y, width, height), each channel within
        `tolerance`. Returns the matching screen. On timeout raises ScreenMismatch and, when
        `diff` is a path (by default REF.diff.png for a reference path), writes the screen there
        with the differing pixels in magenta. `timeout` is a finite number of seconds, 0 or
        more (0 compares once)."""
        _check_seconds(timeout, "timeout")
        if diff is not None and diff is not False and not isinstance(diff, (str, os.PathLike)):
            raise ValueError("diff is a path, None (beside the reference) or False (none), not "
                             "%r" % (diff,))
        if isinstance(ref, (str, os.PathLike)):
            path = os.fspath(ref)
            _, _, reference = read_png(path, SIDE, SIDE)
            if diff is None:
                diff = (path[:-4] if path.endswith(".png") else path) + ".diff.png"
        else:
            reference = bytes(ref)
            if len(reference) != SCREEN_BYTES:
                raise BadReference("a reference holds %d bytes, not %d" %
                                   (len(reference), SCREEN_BYTES))
        x, y, w, h = region or (0, 0, SIDE, SIDE)
        if not (w > 0 and h > 0 and 0 <= x and 0 <= y and x + w <= SIDE and y + h <= SIDE):
            raise ValueError("region %r does not lie inside the 128 x 128 display" % (region,))
        if not 0 <= tolerance <= 255:
            raise ValueError("tolerance is 0 to 255, not %r" % (tolerance,))
        end = time.monotonic() + timeout
        while True:
            screen = self.screenshot()
            differing = differing_pixels(screen, reference, (x, y, w, h), tolerance)
            if not differing:
                return screen
            if time.monotonic() >= end:
                where = ""
                if diff is not None and diff is not False:
                    write_png(diff, SIDE, SIDE,
                              diff_picture(screen, differing, (x, y, w, h)))
                    where = "; marked in %s" % diff
                raise ScreenMismatch("the screen did not match within %g s: %d of %d pixels "
                                     "differ%s" % (timeout, len(differing), w * h, where),
                                     len(differing), screen)
            time.sleep(min(_COMPARE_PAUSE, max(0.0, end - time.monotonic())))

    def screenshot_image(self):
        """The display as a 128 x 128 Pillow RGB image."""
        return Image.frombytes("RGB", (SIDE, SIDE), self.screenshot())

    def expect_screen(self, golden, masks=(), max_diff_pixels=0, tolerance=0, timeout=5.0,
                      artifacts=None, name=None):
        """Compares the display with `golden` (a PNG path, RGB bytes or a Pillow image) until
        at most `max_diff_pixels` pixels outside the `masks` differ by more than `tolerance` in
        some channel, and returns the matching screen as a Pillow image. `masks` are
        rectangles (x, y, width, height) in display pixels that are not compared. After
        `timeout` seconds it writes NAME.expected.png, NAME.actual.png and NAME.diff.png (the
        frame closest to the golden, differing pixels in magenta) to `artifacts` (the Handset's
        artifacts folder, else ./quibb-artifacts) and raises ScreenMismatch with the number of
        differing pixels of that frame. Arguments are checked before anything is sent."""
        _check_seconds(timeout, "timeout")
        masks = check_masks(masks)
        if (not isinstance(max_diff_pixels, int) or isinstance(max_diff_pixels, bool) or
                max_diff_pixels < 0):
            raise ValueError("max_diff_pixels is a whole number, 0 or more, not %r"
                             % (max_diff_pixels,))
        if (not isinstance(tolerance, int) or isinstance(tolerance, bool) or
                not 0 <= tolerance <= 255):
            raise ValueError("tolerance is a whole number from 0 to 255, not %r" % (tolerance,))
        expected = as_image(golden, "the golden picture")
        if name is None:
            name = (os.path.splitext(os.path.basename(os.fspath(golden)))[0]
                    if isinstance(golden, (str, os.PathLike)) else "screen")
        end = time.monotonic() + timeout
        closest = None
        while True:
            actual = self.screenshot_image()
            marked, count = difference_mask(actual, expected, masks, tolerance)
            if count <= max_diff_pixels:
                self.last_screen = actual
                return actual
            if closest is None or count < closest[0]:
                closest = (count, actual, marked)
            if time.monotonic() >= end:
                break
            time.sleep(min(_COMPARE_PAUSE, max(0.0, end - time.monotonic())))
        count, actual, marked = closest
        self.last_screen = actual
        folder = os.fspath(artifacts or getattr(self, "artifacts", None) or DEFAULT_ARTIFACTS)
        os.makedirs(folder, exist_ok=True)
        paths = {kind: os.path.join(folder, "%s.%s.png" % (name, kind))
                 for kind in ("expected", "actual", "diff")}
        expected.save(paths["expected"])
        actual.save(paths["actual"])
        diff_image(actual, marked, masks).save(paths["diff"])
        error = ScreenMismatch("the screen did not match %s within %g s: %d pixels differ in "
                               "the closest frame (at most %d allowed); see %s"
                               % (name, timeout, count, max_diff_pixels, paths["diff"]),
                               count, actual.tobytes())
        error.paths = paths
        raise error

    def wait_idle(self, quiet_ms=300, timeout=5.0):
        """Returns the display (a Pillow image) once it has not changed for `quiet_ms`
        milliseconds; raises NotIdle after `timeout` seconds. The control channel shows the
        display, not the lines as they come, so a line that redraws the same pixels counts as
        quiet."""
        if not isinstance(quiet_ms, (int, float)) or isinstance(quiet_ms, bool):
            raise ValueError("quiet_ms is a number of milliseconds, not %r" % (quiet_ms,))
        _check_seconds(quiet_ms / 1000.0, "quiet_ms / 1000")
        _check_seconds(timeout, "timeout")
        end = time.monotonic() + timeout
        screen = self.screenshot()
        since = time.monotonic()
        while True:
            now = time.monotonic()
            if now - since >= quiet_ms / 1000.0:
                return Image.frombytes("RGB", (SIDE, SIDE), screen)
            if now >= end:
                raise NotIdle("the display kept changing for %g s (wanted %g ms of quiet)"
                              % (timeout, quiet_ms))
            time.sleep(min(_COMPARE_PAUSE / 2, max(0.0, since + quiet_ms / 1000.0 - now)))
            latest = self.screenshot()
            if latest != screen:
                screen, since = latest, time.monotonic()

    # Text commands.

    def record_start(self, path, scale=1, limit=None):
        """Starts a recording of the display and its sound into path (.mkv, .webm or .mp4, as
        `quibb-mini --record` takes it); scale is a whole number from 1 to 16, limit a number of
        seconds after which it ends by itself (None: never). Returns the simulator's answer;
        CommandError when it refused (a recording already runs, an unknown extension)."""
        if isinstance(scale, bool) or not isinstance(scale, int) or not 1 <= scale <= 16:
            raise ValueError("scale is a whole number from 1 to 16, not %r" % (scale,))
        words = ["record", "start", "scale=%d" % scale]
        if limit is not None:
            _check_seconds(limit, "limit")
            if isinstance(limit, bool) or limit <= 0:
                raise ValueError("limit is a number of seconds above 0, not %r" % (limit,))
            words.append("limit=%r" % float(limit))
        # The simulator opens the file from its own working directory.
        words.append(os.path.abspath(os.fspath(path)))
        return self.command(" ".join(words))

    def record_stop(self):
        """Ends the running recording; the simulator finishes its file."""
        return self.command("record stop")

    def command(self, text):
        """Runs one text command ("link show") and returns what the simulator answered after
        "ok". CommandError when it refused the command."""
        data = text.encode("utf-8")
        if len(data) > MAX_TEXT_BYTES:
            raise ValueError("a command of %d bytes is longer than the %d the channel carries"
                             % (len(data), MAX_TEXT_BYTES))
        self._bind()
        datagram = COPY_DATA_HEADER.pack(COPY_DATA, 0, self._handle, TEXT_COMMAND,
                                         len(data)) + data
        end = time.monotonic() + self.timeout
        pause = 0.001
        while True:
            try:
                self._receiver.sendto(datagram, socket.MSG_DONTWAIT, self.simulator_path)
                break
            except BlockingIOError:
                if time.monotonic() >= end:
                    raise NotAnswering("the simulator at %s takes no more messages (its queue "
                                       "is full); is it stopped or hung?"
                                       % self.simulator_path) from None
                time.sleep(pause)
                pause = min(pause * 2, 0.05)
            except (ConnectionRefusedError, FileNotFoundError):
                raise NoSimulator("the simulator at %s has ended" % self.simulator_path) from None
        while True:
            got = self._receive(end)
            if got is None:
                raise NotAnswering("the simulator at %s did not answer the command; is it "
                                   "stopped or hung?" % self.simulator_path)
            data, sender = got
            if sender != self.simulator_path or len(data) < COPY_DATA_HEADER.size:
                continue
            kind, zero, _, tag, size = COPY_DATA_HEADER.unpack_from(data)
            if (kind, zero, tag) != (COPY_DATA, 0, TEXT_ANSWER) or \
                    size != len(data) - COPY_DATA_HEADER.size:
                continue
            answer = data[COPY_DATA_HEADER.size:].decode("utf-8", "replace")
            if answer == "ok" or answer.startswith("ok "):
                return answer[3:]
            if answer.startswith("error: "):
                raise CommandError(answer[len("error: "):])
            raise HandsetError("the simulator gave an answer that is neither ok nor error: %r"
                               % answer[:64])

    # The channel.

    def _send(self, command, argument):
        try:
            self._sender.send(CONTROL_DATAGRAM.pack(command, 0, argument),
                              socket.MSG_DONTWAIT)
        except BlockingIOError:
            raise NotAnswering("the simulator at %s takes no more messages (its queue is full); "
                               "is it stopped or hung?" % self.simulator_path) from None
        except (ConnectionRefusedError, FileNotFoundError):
            raise NoSimulator("the simulator at %s has ended" % self.simulator_path) from None
        # A datagram stays charged to the sending socket until the receiver has read it.
        end = time.monotonic() + self.timeout
        pause = 0.00005
        while _unread_bytes(self._sender):
            if time.monotonic() >= end:
                raise NotAnswering("the simulator at %s does not read its messages; is it "
                                   "stopped or hung?" % self.simulator_path)
            time.sleep(pause)
            pause = min(pause * 2, 0.002)

    def _bind(self):
        """Binds client-N, where the simulator's posts, copies and answers come."""
        if self._receiver is not None:
            return
        handle = _HANDLE_BASE | os.getpid() << 16 | next(_handles)
        path = os.path.join(self.directory, "client-%d" % handle)
        receiver = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        # The senders' credentials come along, so that only this user's datagrams count.
        receiver.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        receiver.bind(path)
        self._receiver, self._bound_path, self._handle = receiver, path, handle

    def _register(self, again=False):
        if self._registered and not again:
            return
        fresh = self._receiver is None
        self._bind()
        try:
            self._send(REGISTER, self._handle)
            self._wait_acknowledgement()
        except HandsetError:
            if fresh:
                self._receiver.close()
                self._receiver = None
                os.unlink(self._bound_path)
                self._bound_path = None
            raise
        self._registered = True

    def _wait_acknowledgement(self):
        end = time.monotonic() + self.timeout
        while True:
            got = self._receive(end)
            if got is None:
                raise NotAnswering("the simulator at %s did not acknowledge the registration; "
                                   "is it stopped or hung?" % self.simulator_path)
            data, sender = got
            if sender == self.simulator_path and len(data) == CONTROL_DATAGRAM.size:
                command, zero, argument = CONTROL_DATAGRAM.unpack(data)
                if command == ACKNOWLEDGE and zero == 0:
                    self.simulator_handle = argument
                    return

    def _receive(self, end):
        """The next datagram of this user as (bytes, sender path), or None at `end`. Key
        reports, and the notice that another client took the registration, also go to what
        keys() yields; data copies are answered."""
        while True:
            left = None if end is None else end - time.monotonic()
            if left is not None and left <= 0:
                return None
            self._receiver.settimeout(left)
            try:
                data, ancillary, flags, sender = self._receiver.recvmsg(
                    COPY_DATA_HEADER.size + EXPORT_BYTES + 64, socket.CMSG_SPACE(_UCRED.size))
            except socket.timeout:
                return None
            if flags & (socket.MSG_TRUNC | socket.MSG_CTRUNC):
                continue
            uid = None
            for level, kind, value in ancillary:
                if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                    uid = _UCRED.unpack(value[:_UCRED.size])[1]
            if uid != os.getuid():
                continue
            if isinstance(sender, bytes):
                sender = sender.decode(errors="replace")
            if sender == self.simulator_path and len(data) == CONTROL_DATAGRAM.size:
                command, zero, mask = CONTROL_DATAGRAM.unpack(data)
                if command == KEY_MASK and zero == 0:
                    self._pending_keys.append(
                        Key(time.monotonic(), mask, _name_of(mask), mask != 0))
                    return data, sender
                if command == DISPLACED and zero == 0:
                    # Only a registration acknowledged after this puts us back in place.
                    self._registered = False
                    self._pending_keys.append(_DISPLACED)
                    return data, sender
            if (len(data) >= COPY_DATA_HEADER.size and sender != self.simulator_path and
                    struct.unpack_from("<I", data)[0] == COPY_DATA):
                # The simulator waits for this answer at the copy's own socket; 0 or none would
                # make it forget us. Its main socket (text answers) waits for nothing.
                try:
                    self._receiver.sendto(COPY_ANSWER.pack(1), sender)
                except OSError:
                    pass
            return data, sender


class Link:
    """The simulated WLAN between the simulator and its gateway, as `quibb-ctl link` drives it.

        handset.link.set("delay=80ms,jitter=20ms")       # stays until changed
        with handset.link.set("busy", up_rate=64):       # restored when the block ends
            handset.link.stall(500)
        handset.link.roam(3000); handset.link.drop(); handset.link.down(); handset.link.up()

    Conditions are text as `quibb-mini --link` takes it; keywords add items: delay, jitter
    (ints are ms), rate (ints are kbit/s, None for no limit), with up_ or down_ for one
    direction. Each change is added to the current conditions; CommandError (a ValueError)
    names what the simulator refused."""

    def __init__(self, handset):
        self._handset = handset

    def set(self, conditions=None, **items):
        """Applies the conditions now and returns a context manager that, on leaving its
        block, sets the conditions of before this call again."""
        parts = [conditions] if conditions else []
        for key, value in items.items():
            parts.append(_condition_item(key, value))
        if not parts:
            raise ValueError("set needs conditions, such as \"delay=80ms\" or delay=80")
        before = self.conditions()
        self._run("set " + ",".join(parts))
        return _RestoreConditions(self, before)

    def show(self):
        """The simulator's account: the conditions, then "; connected" or "; not connected",
        the coverage and a stall still running."""
        return self._run("show")

    def conditions(self):
        """The conditions alone, as text: "off", or what `set("off," + text)` restores."""
        return self.show().split(";", 1)[0]

    def stall(self, ms):
        """Nothing flows either way for `ms` milliseconds; the connection stays up."""
        return self._run("stall %d" % _event_ms(ms, "stall"))

    def drop(self):
        """Ends the connection as a lost link does; the usual pause and reconnect follow."""
        return self._run("drop")

    def reset(self):
        """Ends the connection with a TCP reset."""
        return self._run("reset")

    def roam(self, ms):
        """The connection drops and no attempt succeeds for `ms` milliseconds."""
        return self._run("roam %d" % _event_ms(ms, "roam"))

    def down(self):
        """Out of coverage until up(): the connection drops, no attempt succeeds."""
        return self._run("down")

    def up(self):
        """In coverage again."""
        return self._run("up")

    def _run(self, words):
        return self._handset.command("link " + words)


class _RestoreConditions:
    def __init__(self, link, before):
        self._link, self._before = link, before

    def __enter__(self):
        return self._link

    def __exit__(self, *exc):
        self._link._run("set off" + ("" if self._before == "off" else "," + self._before))


def _condition_item(key, value):
    direction, _, name = key.rpartition("_")
    if direction not in ("", "up", "down") or name not in ("delay", "jitter", "rate"):
        raise ValueError("unknown link condition %r; use delay, jitter or rate, with up_ or "
                         "down_ for one direction" % key)
    prefix = direction + "." if direction else ""
    if value is None and name == "rate":
        text = "off"
    elif isinstance(value, bool) or not isinstance(value, (int, str)):
        raise ValueError("%s takes a whole number (%s) or a text such as \"80ms\", not %r"
                         % (key, "kbit/s" if name == "rate" else "ms", value))
    elif isinstance(value, int):
        text = "%d%s" % (value, "k" if name == "rate" else "ms")
    else:
        text = value
    return "%s%s=%s" % (prefix, name, text)


def _event_ms(ms, what):
    if isinstance(ms, bool) or not isinstance(ms, (int, float)) or not math.isfinite(ms) or \
            not 1 <= round(ms) <= MAX_LINK_EVENT_MS:
        raise ValueError("%s takes a number of milliseconds from 1 to %d, not %r"
                         % (what, MAX_LINK_EVENT_MS, ms))
    return round(ms)


def _check_seconds(value, what):
    """Refuses a time that no wait can use: not a number, negative, infinite or NaN."""
    try:
        usable = value >= 0 and math.isfinite(value)
    except TypeError:
        usable = False
    if not usable:
        raise ValueError("%s is a finite number of seconds, 0 or more, not %r" % (what, value))


def _unread_bytes(sock):
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]


def _framebuffer_to_rgb(framebuffer):
    """The framebuffer (rows bottom-up, blue, green, red, unused) as RGB rows top-down."""
    out = bytearray(SCREEN_BYTES)
    row_bytes = SIDE * 4
    for y in range(SIDE):
        row = bytes(framebuffer[(SIDE - 1 - y) * row_bytes:(SIDE - y) * row_bytes])
        at = y * SIDE * 3
        out[at:at + SIDE * 3:3] = row[2::4]
        out[at + 1:at + SIDE * 3:3] = row[1::4]
        out[at + 2:at + SIDE * 3:3] = row[0::4]
    return bytes(out)


def differing_pixels(screen, reference, region, tolerance=0):
    """(x, y) of the pixels inside region (x, y, width, height) where some channel of the two
    128 x 128 RGB pictures differs by more than tolerance."""
    x0, y0, w, h = region
    found = []
    for y in range(y0, y0 + h):
        start, end = (y * SIDE + x0) * 3, (y * SIDE + x0 + w) * 3
        if screen[start:end] == reference[start:end]:
            continue
        for x in range(x0, x0 + w):
            at = (y * SIDE + x) * 3
            if any(abs(screen[at + c] - reference[at + c]) > tolerance for c in range(3)):
                found.append((x, y))
    return found


def diff_picture(screen, differing, region):
    """The screen with the differing pixels in magenta, the rest of the region faded towards
    white and the outside darkened, as `quibb-ctl wait-screen` draws it."""
    x0, y0, w, h = region
    out = bytearray(screen)
    for y in range(SIDE):
        for x in range(SIDE):
            at = (y * SIDE + x) * 3
            inside = x0 <= x < x0 + w and y0 <= y < y0 + h
            for c in range(3):
                out[at + c] = 170 + out[at + c] // 3 if inside else out[at + c] // 4
    for x, y in differing:
        at = (y * SIDE + x) * 3
        out[at:at + 3] = b"\xff\x00\xff"
    return bytes(out)


# Pictures through Pillow. What a reference can be: a display picture's PNG takes a few KiB,
# and even stored without any compression 128 x 128 RGBA takes under 70 KiB, so a file of more
# than 16 MiB is no display picture and is not read further. Without a size asked for, read_png
# takes pictures up to the largest screenshot quibb-ctl writes (--scale 16), 2048 pixels on a
# side. Pillow's open reads only the header; the size is checked before any pixel is decoded.
MAX_PNG_BYTES = 16 << 20
MAX_PNG_SIDE = SIDE * 16
# Pillow's own guard against decompression bombs, at what read_png takes at most.
Image.MAX_IMAGE_PIXELS = MAX_PNG_SIDE * MAX_PNG_SIDE


def write_png(path, width, height, rgb):
    """Writes 8-bit RGB rows (top-down) as a PNG."""
    Image.frombytes("RGB", (width, height), bytes(rgb)).save(os.fspath(path), "PNG")


def read_png(path, width=None, height=None):
    """(width, height, RGB bytes top-down) of a PNG; BadReference when it cannot be read.

    Only a regular file of at most MAX_PNG_BYTES is read. With `width` and `height` the picture
    must have that size, without them at most MAX_PNG_SIDE pixels on a side; either is checked
    from the header, before any pixel is decoded. Transparency is dropped."""
    image = open_png(path, width, height)
    return image.size + (image.tobytes(),)


def open_png(path, width=None, height=None):
    """The PNG at path as a Pillow RGB image, with the bounds of read_png."""
    path = os.fspath(path)
    data = _read_bounded(path)
    try:
        _check_png(data, path, width, height)
    except _NotPng as e:
        raise BadReference("cannot read %s as a PNG picture: %s" % (path, e)) from None
    try:
        image = Image.open(io.BytesIO(data), formats=["PNG"])
    except (UnidentifiedImageError, OSError, SyntaxError, ValueError, struct.error,
            Image.DecompressionBombError) as e:
        raise BadReference("cannot read %s as a PNG picture: %s" % (path, e)) from None
    if image.size != _png_size(data):
        raise BadReference("cannot read %s as a PNG picture: the header and the picture "
                           "disagree on its size" % path)
    try:
        image.load()
        return image.convert("RGB")
    except (OSError, SyntaxError, ValueError, struct.error, Image.DecompressionBombError) as e:
        raise BadReference("cannot read %s as a PNG picture: %s" % (path, e)) from None


class _NotPng(ValueError):
    pass


_SIGNATURE = b"\x89PNG\r\n\x1a\n"
_CHUNK_HEAD = struct.Struct(">I4s")
_IHDR = struct.Struct(">IIBBBBB")
_CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}
_ADAM7 = ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2),
          (0, 1, 1, 2))
# Compressed input goes to zlib in pieces of this size, so that what it keeps unread stays small.
_INFLATE_PIECE = 1 << 16


def _png_size(data):
    return _IHDR.unpack_from(data, len(_SIGNATURE) + _CHUNK_HEAD.size)[:2]


def _check_png(data, path, want_width, want_height):
    """What Pillow is not asked to check, before it decodes anything: every chunk whole and its
    CRC right, the header's size (the picture's bounds), and pixel data that inflate to exactly
    what the header announces, inflated a piece at a time and never past that size."""
    if data[:len(_SIGNATURE)] != _SIGNATURE:
        raise _NotPng("not a PNG file")
    header, idat = None, []
    view = memoryview(data)
    at = len(_SIGNATURE)
    while True:
        if len(data) - at < _CHUNK_HEAD.size + 4:
            raise _NotPng("cut short inside a chunk's header")
        length, kind = _CHUNK_HEAD.unpack_from(data, at)
        name = kind.decode("latin-1")
        end = at + _CHUNK_HEAD.size + length
        if end + 4 > len(data):
            raise _NotPng("cut short inside the %r chunk" % name)
        if zlib.crc32(view[at + 4:end]) != struct.unpack_from(">I", data, end)[0]:
            raise _NotPng("the %r chunk has a bad CRC" % name)
        body = view[at + _CHUNK_HEAD.size:end]
        at = end + 4
        if header is None:
            if kind != b"IHDR":
                raise _NotPng("no header")
            if len(body) != _IHDR.size:
                raise _NotPng("a header of %d bytes, not %d" % (len(body), _IHDR.size))
            header = _IHDR.unpack(body)
            width, height = header[:2]
            if want_width is not None and (width, height) != (want_width, want_height):
                raise BadReference("%s is %d x %d pixels, not %d x %d" %
                                   (path, width, height, want_width, want_height))
            if not (0 < width <= MAX_PNG_SIDE and 0 < height <= MAX_PNG_SIDE):
                raise _NotPng("%d x %d pixels cannot be a display picture (at most %d on a "
                              "side)" % (width, height, MAX_PNG_SIDE))
        elif kind == b"IDAT":
            idat.append(body)
        elif kind == b"IEND":
            break
    width, height, depth, colour, _, _, interlace = header
    if colour not in _CHANNELS or depth not in (1, 2, 4, 8, 16):
        raise _NotPng("colour type %d with depth %d" % (colour, depth))
    bits = _CHANNELS[colour] * depth
    passes = _ADAM7 if interlace else ((0, 0, 1, 1),)
    expected = 0
    for x0, y0, dx, dy in passes:
        columns, rows = (width - x0 + dx - 1) // dx, (height - y0 + dy - 1) // dy
        if columns > 0 and rows > 0:
            expected += rows * (1 + (columns * bits + 7) // 8)
    _check_inflated_size(idat, expected, width, height)


def _check_inflated_size(idat, expected, width, height):
    inflater = zlib.decompressobj()
    pieces = (body[i:i + _INFLATE_PIECE] for body in idat
              for i in range(0, len(body), _INFLATE_PIECE))
    left = expected
    try:
        while left:
            if inflater.eof:
                raise _NotPng("the pixel data is cut short")
            source = inflater.unconsumed_tail or next(pieces, None)
            if source is None:
                raise _NotPng("the pixel data is cut short")
            left -= len(inflater.decompress(source, min(left, _INFLATE_PIECE)))
        # What follows must end the stream without another byte of pixels.
        while not inflater.eof:
            source = inflater.unconsumed_tail or next(pieces, None)
            if source is None:
                raise _NotPng("the compressed pixel data does not end")
            if inflater.decompress(source, 1):
                raise _NotPng("more pixel data than %d x %d pixels hold" % (width, height))
    except zlib.error as e:
        raise _NotPng(str(e)) from None


def _read_bounded(path):
    # Non-blocking, so that a FIFO is refused instead of waited on.
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC | os.O_NOCTTY)
    except OSError as e:
        raise BadReference("cannot read %s: %s" % (path, e.strerror)) from None
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise BadReference("cannot read %s: not a regular file" % path)
        if info.st_size > MAX_PNG_BYTES:
            raise BadReference("cannot read %s: %d bytes are more than a reference may hold "
                               "(%d)" % (path, info.st_size, MAX_PNG_BYTES))
        with open(fd, "rb", closefd=False) as f:
            data = f.read(MAX_PNG_BYTES + 1)
    except OSError as e:
        raise BadReference("cannot read %s: %s" % (path, e.strerror)) from None
    finally:
        os.close(fd)
    if len(data) > MAX_PNG_BYTES:
        raise BadReference("cannot read %s: it grew past %d bytes while it was read"
                           % (path, MAX_PNG_BYTES))
    return data


def as_image(picture, what="a picture"):
    """A 128 x 128 RGB Pillow image of a path (read with the bounds of read_png), RGB bytes as
    screenshot() gives, or a Pillow image of that size."""
    if isinstance(picture, (str, os.PathLike)):
        return open_png(picture, SIDE, SIDE)
    if isinstance(picture, Image.Image):
        if picture.size != (SIDE, SIDE):
            raise BadReference("%s is %d x %d pixels, not %d x %d"
                               % (what, picture.size[0], picture.size[1], SIDE, SIDE))
        return picture.convert("RGB")
    if isinstance(picture, (bytes, bytearray, memoryview)):
        data = bytes(picture)
        if len(data) != SCREEN_BYTES:
            raise BadReference("%s holds %d bytes, not %d" % (what, len(data), SCREEN_BYTES))
        return Image.frombytes("RGB", (SIDE, SIDE), data)
    raise TypeError("%s is a PNG path, RGB bytes or a Pillow image, not %r" % (what, picture))


def check_masks(masks):
    """The masks as (x, y, width, height) tuples of ints inside the display; ValueError else."""
    checked = []
    for rect in masks or ():
        try:
            x, y, w, h = rect
        except (TypeError, ValueError):
            raise ValueError("a mask is a rectangle (x, y, width, height), not %r" % (rect,)) \
                from None
        if not all(isinstance(v, int) and not isinstance(v, bool) for v in (x, y, w, h)):
            raise ValueError("a mask's x, y, width and height are whole numbers, not %r"
                             % (rect,))
        if not (w > 0 and h > 0 and x >= 0 and y >= 0 and x + w <= SIDE and y + h <= SIDE):
            raise ValueError("mask %r does not lie inside the 128 x 128 display" % (rect,))
        checked.append((x, y, w, h))
    return checked


def difference_mask(actual, expected, masks=(), tolerance=0):
    """A one-channel image, 255 where some channel of the two pictures differs by more than
    tolerance outside the masks, 0 elsewhere; and the number of such pixels."""
    channels = ImageChops.difference(actual, expected).split()
    marked = channels[0].point(lambda v: 255 if v > tolerance else 0)
    for channel in channels[1:]:
        marked = ImageChops.lighter(marked, channel.point(lambda v: 255 if v > tolerance else 0))
    for x, y, w, h in masks:
        marked.paste(0, (x, y, x + w, y + h))
    return marked, marked.histogram()[255]


def diff_image(actual, marked, masks=()):
    """The actual picture faded towards white, masked rectangles darkened, and the differing
    pixels in magenta."""
    out = actual.point(lambda v: 170 + v // 3)
    for x, y, w, h in masks:
        box = (x, y, x + w, y + h)
        out.paste(actual.crop(box).point(lambda v: v // 4), box)
    out.paste((255, 0, 255), (0, 0), marked)
    return out
