"""End-to-end test support: a private X server, the program under test, a fake gateway.

Every test gets its own Xvfb, XDG_RUNTIME_DIR, configuration file and loopback address, so
tests can run in parallel and never meet a user's real instance or each other's windows.
Standard library only; the X tools used are Xvfb, xdotool and ImageMagick's import. Frames
are built and read with tools/python/quibb_wire.py.
"""

import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                                "python"))
import quibb_wire as wire  # noqa: E402

SKIP = 77  # ctest's skip code for these tests
PORT = 2502


def skip(reason):
    print("SKIP: " + reason)
    sys.exit(SKIP)


def need_tools():
    for tool in ("Xvfb", "xdotool", "import"):
        if shutil.which(tool) is None:
            skip(tool + " is not installed")


def loopback_address(name):
    """A loopback address of this test's own, 127.<a>.<b>.1 derived from its name."""
    h = zlib.crc32(name.encode()) & 0xFFFF
    return "127.%d.%d.1" % (1 + (h >> 8) % 254, 1 + (h & 0xFF) % 254)


def file_bytes(path):
    """What the file holds so far; b"" while it does not exist (yet)."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return b""


def wait_for(predicate, timeout, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


class XServer:
    """A private Xvfb; it picks a free display number itself (-displayfd)."""

    def __init__(self, width=1280, height=1024):
        self.proc = None
        read_end, write_end = os.pipe()
        proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "%dx%dx24" % (width, height),
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_end)
        if not number.strip().isdigit():
            proc.kill()
            proc.wait()
            skip("Xvfb did not start")
        self.proc = proc
        self.number = int(number)
        self.display = ":%d" % self.number

    def env(self):
        env = dict(os.environ)
        env["DISPLAY"] = self.display
        return env

    def run(self, *args, check=True):
        out = subprocess.run(list(args), env=self.env(), capture_output=True, text=True,
                             timeout=20)
        if check and out.returncode != 0:
            raise RuntimeError("%s failed: %s" % (" ".join(args), out.stderr))
        return out.stdout

    def close_request(self, window):
        """Sends WM_DELETE_WINDOW, as a window manager's close button would."""
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect("/tmp/.X11-unix/X%d" % self.number)
        s.sendall(struct.pack("<BxHHHHxx", 0x6C, 11, 0, 0, 0))
        head = _recv_exact(s, 8)
        if head[0] != 1:
            raise RuntimeError("X connection refused")
        _recv_exact(s, struct.unpack("<H", head[6:8])[0] * 4)

        def intern(name):
            data = name.encode()
            pad = (4 - len(data) % 4) % 4
            s.sendall(struct.pack("<BBHHxx", 16, 0, 2 + (len(data) + pad) // 4, len(data)) +
                      data + b"\0" * pad)
            reply = _recv_exact(s, 32)
            return struct.unpack("<I", reply[8:12])[0]

        protocols = intern("WM_PROTOCOLS")
        delete = intern("WM_DELETE_WINDOW")
        event = struct.pack("<BBHII5I", 33, 32, 0, window, protocols, delete, 0, 0, 0, 0)
        s.sendall(struct.pack("<BBHII", 25, 0, 11, window, 0) + event)
        # A round trip so the request has been handled before we go.
        intern("WM_PROTOCOLS")
        s.close()

    def stop(self):
        if self.proc is not None:
            # SIGTERM lets Xvfb remove its lock file and socket.
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc = None


def _recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            raise RuntimeError("connection closed")
        data += chunk
    return data


class Simulator:
    """The program under test with a private runtime directory and configuration file."""

    def __init__(self, binary, xserver, gateway_address=None, args=(), runtime_dir=None,
                 extra_env=None):
        self.binary = binary
        self.x = xserver
        self.tmp = tempfile.mkdtemp(prefix="quibb-e2e-")
        self.runtime_dir = runtime_dir or os.path.join(self.tmp, "run")
        os.makedirs(self.runtime_dir, mode=0o700, exist_ok=True)
        self.registry = os.path.join(self.tmp, "VelkIGDCTRL.conf")
        with open(self.registry, "w") as f:
            if gateway_address:
                f.write("FoundQuibbBoxes=%s\n" % gateway_address)
        self.args = list(args)
        self.extra_env = extra_env or {}
        self.proc = None

    def env(self):
        env = self.x.env() if self.x is not None else dict(os.environ)
        if self.x is None:
            env.pop("DISPLAY", None)
        env["XDG_RUNTIME_DIR"] = self.runtime_dir
        env["QUIBB_REGISTRY_FILE"] = self.registry
        # Nobody listens here: a test without a gateway never reaches a real one.
        env["QUIBB_DEFAULT_GATEWAY"] = "127.255.255.254"
        env.update(self.extra_env)
        return env

    def start(self):
        self.proc = subprocess.Popen([self.binary] + self.args, env=self.env(),
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        return self

    def run_to_end(self, timeout=10):
        """Runs the program once more with the same settings and returns (status, out, err)."""
        out = subprocess.run([self.binary] + self.args, env=self.env(), capture_output=True,
                             text=True, timeout=timeout)
        return out.returncode, out.stdout, out.stderr

    def find_windows(self, name="QUIBB! Mini"):
        # xwininfo reads the title in every encoding SDL may set it in (xdotool misses some).
        out = self.x.run("xwininfo", "-root", "-tree", check=False)
        windows = []
        for line in out.splitlines():
            parts = line.split(None, 1)
            if len(parts) == 2 and parts[0].startswith("0x") and parts[1].startswith('"%s"' % name):
                windows.append(int(parts[0], 16))
        return windows

    def wait_window(self, timeout=30, name="QUIBB! Mini"):
        # Generous: a loaded CI machine runs many of these servers and programs at once.
        windows = wait_for(lambda: self.find_windows(name) or (self.proc.poll() is not None and [-1]),
                           timeout)
        if not windows or windows == [-1]:
            tree = self.x.run("xwininfo", "-root", "-tree", check=False)
            status = self.proc.poll()
            err = self.proc.stderr.read() if status is not None else "(still running)"
            raise AssertionError("no window titled %r (status %r)\nstderr: %s\nwindows:%s" %
                                 (name, status, err, tree))
        return windows[0]

    def geometry(self, window):
        out = self.x.run("xdotool", "getwindowgeometry", "--shell", str(window))
        values = dict(line.split("=", 1) for line in out.split())
        return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])

    def wait_geometry(self, window, predicate, timeout=5):
        return wait_for(lambda: (lambda g: g if predicate(g) else None)(self.geometry(window)),
                        timeout)

    def screenshot(self, window, path):
        self.x.run("import", "-window", str(window), path)
        return path

    def click(self, x, y, button=1):
        self.x.run("xdotool", "mousemove", str(x), str(y))
        time.sleep(0.05)
        self.x.run("xdotool", "click", str(button))

    def wait(self, timeout=10):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)


class FakeGateway:
    """A gateway on <address>:2502 that records every frame the simulator sends."""

    def __init__(self, address):
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind((address, PORT))
        self.server.listen(4)
        self.conn = None
        self.frames = []  # (kind, subkind, value, message bytes)
        self.lock = threading.Lock()
        self.connected = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            self.conn = conn
            self.connected.set()
            try:
                while True:
                    head = _recv_exact(conn, wire.LENGTH_WORD_SIZE)
                    length = wire.LENGTH_WORD.unpack(head)[0]
                    message = _recv_exact(conn, length - wire.LENGTH_WORD_SIZE)
                    kind, sub, value = wire.kind_sub_value(message)
                    with self.lock:
                        self.frames.append((kind, sub, value, message))
            except (RuntimeError, OSError):
                pass

    def send_display_line(self, line, pixels=b"\xff\xff" * 128):
        self.conn.sendall(wire.frame(wire.display_lines(line, pixels)))

    def send_message(self, kind, sub, value=0, payload=b""):
        """One message with a 16-byte header (time stamp 0) and payload after it."""
        self.conn.sendall(wire.frame(wire.message(kind, sub, value, payload)))

    def send_audio_mode(self, mode):
        self.conn.sendall(wire.frame(wire.audio_mode(mode)))

    def send_volume(self, word):
        self.conn.sendall(wire.frame(wire.volume(word)))

    def send_audio(self, pcm):
        self.conn.sendall(wire.frame(wire.audio_download(pcm)))

    def uploads(self):
        """The AudioUploads so far: (audio mode, PCM bytes)."""
        return [(f[2], f[3][wire.AUDIO_PCM_OFFSET:]) for f in self.snapshot() if f[0] == "a"]

    def wait_connected(self, timeout=10):
        if not self.connected.wait(timeout):
            raise AssertionError("the simulator did not connect")
        return wait_for(lambda: any(f[0] == "c" for f in self.snapshot()), timeout)

    def snapshot(self):
        with self.lock:
            return list(self.frames)

    def key_masks(self):
        return [f[2] for f in self.snapshot() if f[0] == "k"]

    def close(self):
        try:
            self.server.close()
            if self.conn is not None:
                # A plain close leaves the connection open while the reader thread is inside
                # recv; shutdown ends it for both.
                self.conn.shutdown(socket.SHUT_RDWR)
                self.conn.close()
        except OSError:
            pass


class Lines:
    """A program's output stream, read as it comes."""

    def __init__(self, stream):
        self.lines = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for line in stream:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def snapshot(self):
        with self.lock:
            return list(self.lines)

    def wait(self, text, timeout=15):
        """True once a line holding text has come, within timeout seconds."""
        return wait_for(lambda: any(text in line for line in self.snapshot()), timeout)

    def text(self):
        """Everything, once the stream has ended (or after 10 s)."""
        self.thread.join(10)
        return "\n".join(self.snapshot())


class Check:
    """Collects failures so one run reports all of them."""

    def __init__(self):
        self.failures = []

    def equal(self, got, want, what):
        if got != want:
            self.failures.append("%s: got %r, want %r" % (what, got, want))

    def true(self, cond, what):
        if not cond:
            self.failures.append(what)

    def finish(self):
        for f in self.failures:
            print("FAIL: " + f)
        sys.exit(1 if self.failures else 0)
