"""Simulators and gateways that start and end with a test.

    with quibb.Gateway() as gateway, quibb.Simulator(gateway) as sim:
        sim.handset.press("ok")
        sim.handset.expect_screen("menu.png")

Each instance is a process of its own with its own runtime directory (lock and control
channel), registry file /dev/null and loopback address; it is started with --exit-with-parent,
so it ends with the process that started it, and is awaited through its ready file, never by
sleeping a guessed time. Headless unless a display is asked for.
"""

import itertools
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

from quibb.handset import Handset

_HERE = os.path.dirname(os.path.abspath(__file__))
_SOURCE_BUILDS = [os.path.join(_HERE, "..", "..", "build", preset)
                  for preset in ("debug", "release", "asan")]
_PROGRAMS = {
    "quibb-mini": ("QUIBB_MINI", "quibb-mini"),
    "quibb-gateway": ("QUIBB_GATEWAY", os.path.join("tools", "gateway", "quibb-gateway")),
}
_counter = itertools.count(1)
_counter_lock = threading.Lock()


class InstanceError(RuntimeError):
    """A simulator or gateway did not start or did not become ready; the message has its
    stderr's last lines."""


def find_program(name):
    """The program: $QUIBB_MINI or $QUIBB_GATEWAY, else a build of the source tree this package
    lies in, else the PATH."""
    variable, relative = _PROGRAMS[name]
    given = os.environ.get(variable)
    if given:
        return given
    for build in _SOURCE_BUILDS:
        path = os.path.abspath(os.path.join(build, relative))
        if os.access(path, os.X_OK):
            return path
    found = shutil.which(name)
    if found is None:
        raise InstanceError("%s not found: set %s, build the source tree or install it"
                            % (name, variable))
    return found


def loopback_address():
    """A loopback address of this process's own, different for each call: 127.A.B.C from the
    process id and a counter, so that xdist workers and parallel tests never share one."""
    with _counter_lock:
        n = next(_counter)
    pid = os.getpid()
    return "127.%d.%d.%d" % (1 + pid % 250, 1 + (pid // 250) % 250, 1 + n % 250)


def read_ready_file(path):
    """The record in a ready file; None while there is none, or only part of one."""
    try:
        with open(path) as f:
            return json.loads(f.read())
    except (OSError, ValueError):
        return None


def _short_directory(prefix):
    # Under /tmp whatever TMPDIR says: the control channel's sockets need a short path.
    return tempfile.mkdtemp(prefix=prefix, dir="/tmp")


def _tail(path, lines=15):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""


class _Process:
    """A child with its stderr in a file and a ready file to wait for."""

    def __init__(self, argv, env, stderr_path, stdout_path=None):
        self.argv = argv
        self.stderr_path = stderr_path
        self._stderr = open(stderr_path, "wb")
        self._stdout = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
        try:
            self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                         stdout=self._stdout, stderr=self._stderr)
        except OSError:
            self._close_files()
            raise

    def wait_ready(self, path, timeout, accept=lambda record: True):
        """The ready file's record once `accept` takes it; InstanceError when the process
        ends first or the time is up."""
        end = time.monotonic() + timeout
        pause = 0.001
        while True:
            record = read_ready_file(path)
            if record is not None and accept(record):
                return record
            if self.proc.poll() is not None:
                raise InstanceError("%s ended with status %s before it was ready:\n%s"
                                    % (os.path.basename(self.argv[0]), self.proc.returncode,
                                       _tail(self.stderr_path)))
            if time.monotonic() >= end:
                raise InstanceError("%s was not ready within %g s:\n%s"
                                    % (os.path.basename(self.argv[0]), timeout,
                                       _tail(self.stderr_path)))
            # The ready file is renamed into place whole; a short, growing pause keeps this
            # wait cheap without adding a fixed delay.
            time.sleep(pause)
            pause = min(pause * 2, 0.01)

    def stop(self, timeout=5.0):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._close_files()
        return self.proc.returncode

    def _close_files(self):
        for f in (self._stderr, self._stdout):
            if f not in (None, subprocess.DEVNULL):
                f.close()


class _Instance:
    """What Gateway and Simulator share: a context manager over start() and stop(), and a work
    directory of its own unless the caller gave one (`_work_dir`), removed by stop()."""

    _work_dir = None
    _own_dir = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def _work(self, prefix):
        work = self._work_dir or _short_directory(prefix)
        if self._work_dir is None:
            self._own_dir = work
        return work

    def _remove_own_dir(self):
        if self._own_dir is not None:
            shutil.rmtree(self._own_dir, ignore_errors=True)
            self._own_dir = None


class Gateway(_Instance):
    """A gateway for a simulator to dial, as a context manager.

    - Gateway(): the demo gateway (quibb-gateway) on a loopback address of its own and a free
      port, each connection starting on the home screen (--fresh); `clock` ("HH:MM" or
      "YYYY-MM-DDTHH:MM") freezes its clock.
    - Gateway(command="my-gateway --port {port} --bind {address}"): a gateway of your own;
      {address} and {port} are filled in (a free port) and it counts as ready once it accepts a
      connection there.
    - Gateway(address="10.0.0.2:2502"): a gateway that runs elsewhere; nothing is started.

    `address` and `port` say where it listens; `stderr_path` holds what it said.
    """

    def __init__(self, command=None, address=None, clock=None, silent=True, fresh=True,
                 args=(), work_dir=None, timeout=10.0):
        if command is not None and address is not None:
            raise ValueError("give a command or an address, not both")
        self.command = command
        self.clock = clock
        self.silent = silent
        self.fresh = fresh
        self.args = list(args)
        self.timeout = timeout
        self._given_address = address
        self._work_dir = work_dir
        self._process = None
        self.address = None
        self.port = None
        self.pid = None
        self.stderr_path = None
        self.log_path = None

    def start(self):
        if self._given_address is not None:
            host, _, port = self._given_address.partition(":")
            self.address, self.port = host, int(port or 2502)
            return self
        work = self._work("qg-")
        os.makedirs(work, exist_ok=True)
        self.stderr_path = os.path.join(work, "gateway.stderr")
        self.log_path = os.path.join(work, "gateway.log")
        address = loopback_address()
        if self.command is not None:
            self._start_command(address, work)
        else:
            self._start_demo(address, work)
        return self

    def _start_demo(self, address, work):
        ready = os.path.join(work, "gateway.ready")
        argv = [find_program("quibb-gateway"), "--listen", address + ":0", "--ready-file", ready,
                "--exit-with-parent"]
        if self.fresh:
            argv.append("--fresh")
        if self.silent:
            argv.append("--silent")
        if self.clock is not None:
            argv += ["--clock", self.clock]
        argv += self.args
        self._process = _Process(argv, dict(os.environ), self.stderr_path,
                                 os.path.join(work, "gateway.log"))
        try:
            record = self._process.wait_ready(ready, self.timeout)
        except InstanceError:
            self.stop()
            raise
        self.address, self.port, self.pid = record["address"], record["port"], record["pid"]

    def _start_command(self, address, work):
        with socket.socket() as probe:
            probe.bind((address, 0))
            port = probe.getsockname()[1]
        import shlex
        argv = [part.format(address=address, port=port) for part in shlex.split(self.command)]
        self._process = _Process(argv, dict(os.environ), self.stderr_path,
                                 os.path.join(work, "gateway.log"))
        self.address, self.port, self.pid = address, port, self._process.proc.pid
        end = time.monotonic() + self.timeout
        pause = 0.001
        while True:
            try:
                socket.create_connection((address, port), timeout=1).close()
                return
            except OSError:
                pass
            if self._process.proc.poll() is not None or time.monotonic() >= end:
                status = self._process.proc.poll()
                self.stop()
                raise InstanceError("the gateway %r %s:\n%s" % (
                    self.command, "ended with status %s" % status if status is not None
                    else "did not listen on %s:%d in time" % (address, port),
                    _tail(self.stderr_path)))
            time.sleep(pause)
            pause = min(pause * 2, 0.01)

    def stop(self):
        if self._process is not None:
            self._process.stop()
            self._process = None
        self._remove_own_dir()

    @property
    def endpoint(self):
        return "%s:%d" % (self.address, self.port)


class Simulator(_Instance):
    """quibb-mini as a context manager, connected to `gateway` (a Gateway, or "ADDR:PORT").

    Headless unless `display` names an X display (":0"), where its window shows. Its runtime
    directory, ready file, stderr (and `capture` or `trace` when asked) are in `work_dir` (a
    fresh short directory under /tmp by default, removed at the end). `wait_connected` waits
    until the ready file says "connected" with "keys_open": the gateway has drawn, so a key
    pressed now reaches it. `handset` is its one control client, shared by
    everyone who drives this instance.
    """

    def __init__(self, gateway=None, display=None, capture=None, trace=False, args=(),
                 work_dir=None, wait_connected=True, timeout=10.0, env=None):
        self.gateway = gateway
        self.display = display
        self.capture = capture
        self.trace = trace
        self.args = list(args)
        self.wait_connected = wait_connected
        self.timeout = timeout
        self.extra_env = dict(env or {})
        self._work_dir = work_dir
        self._process = None
        self._handset = None
        self.runtime_dir = None
        self.ready_path = None
        self.stderr_path = None
        self.record = None
        self.returncode = None

    def start(self):
        work = self._work("qs-")
        os.makedirs(work, exist_ok=True)
        # The runtime directory under /tmp always: a test's folder may be too deep for a
        # socket address.
        self.runtime_dir = _short_directory("qr-")
        self.ready_path = os.path.join(self.runtime_dir, "ready")
        self.stderr_path = os.path.join(work, "simulator.stderr")
        argv = [find_program("quibb-mini"), "--runtime-dir", self.runtime_dir, "--ready-file",
                self.ready_path, "--exit-with-parent"]
        if self.display is None:
            argv.append("--headless")
        if self.gateway is not None:
            endpoint = self.gateway if isinstance(self.gateway, str) else self.gateway.endpoint
            argv += ["--gateway", endpoint]
        if self.capture:
            argv += ["--capture", os.fspath(self.capture)]
        if self.trace:
            argv.append("--trace")
        argv += self.args
        env = dict(os.environ)
        env["QUIBB_REGISTRY_FILE"] = "/dev/null"
        env.setdefault("SDL_AUDIODRIVER", "dummy")
        if self.display is not None:
            env["DISPLAY"] = self.display
        else:
            env.pop("DISPLAY", None)
        env.update(self.extra_env)
        self._process = _Process(argv, env, self.stderr_path)
        self.pid = self._process.proc.pid
        # Connected, and the gateway's first display data came: from then on keys reach it.
        want = (lambda r: r.get("state") == "connected" and r.get("keys_open") is True) \
            if self.wait_connected and self.gateway is not None else (lambda r: True)
        try:
            self.record = self._process.wait_ready(self.ready_path, self.timeout, want)
        except InstanceError:
            self.stop()
            raise
        return self

    @property
    def handset(self):
        """The instance's one Handset (registered on first use)."""
        if self._handset is None:
            self._handset = Handset(self.runtime_dir)
        return self._handset

    def state(self):
        """The connection state of the ready file now, or None once it is gone."""
        record = read_ready_file(self.ready_path)
        return record.get("state") if record is not None else None

    def stop(self):
        if self._handset is not None:
            self._handset.close()
            self._handset = None
        if self._process is not None:
            self.returncode = self._process.stop()
            self._process = None
        if self.runtime_dir is not None:
            shutil.rmtree(self.runtime_dir, ignore_errors=True)
        self._remove_own_dir()
        return self.returncode
