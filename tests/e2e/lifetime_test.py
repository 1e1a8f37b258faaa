"""Instances that isolate and announce themselves: quibb-mini --runtime-dir, the gateway's free
port and ready file, --exit-after and --exit-with-parent for both programs, the one line of a
second start, and the runtime directory's length limit as the simulator, quibb-ctl and the
Python client state it. Headless throughout, so no X server is needed."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import harness

BINARY = sys.argv[1]
BUILD = os.path.dirname(BINARY)
GATEWAY = os.path.join(BUILD, "tools", "gateway", "quibb-gateway")
CTL = os.path.join(BUILD, "tools", "ctl", "quibb-ctl")
SOURCE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(SOURCE_DIR, "python"))
import quibb  # noqa: E402
from quibb.handset import CHANNEL_NAME, MAX_RUNTIME_DIR  # noqa: E402
from quibb.instances import read_ready_file  # noqa: E402

MAX_CTL_RUNTIME_DIR = 55
ADDRESS = harness.loopback_address("lifetime_test")
ENV = dict(os.environ, QUIBB_REGISTRY_FILE="/dev/null", SDL_AUDIODRIVER="dummy")
ENV.pop("DISPLAY", None)


def version(program):
    return subprocess.run([program, "--version"], capture_output=True, text=True,
                          check=True).stdout.split()[-1]


def wait_file(path, timeout=10, accept=lambda r: True):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        record = read_ready_file(path)
        if record is not None and accept(record):
            return record
        time.sleep(0.01)
    raise AssertionError("no ready record in %s" % path)


def gone(pid, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.02)
    return False


class Case(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="qlt-", dir="/tmp")
        self.procs = []

    def tearDown(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, argv, env=ENV):
        proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        self.procs.append(proc)
        return proc

    def gateway(self, *args):
        ready = os.path.join(self.tmp, "gateway.json")
        proc = self.start([GATEWAY, "--listen", ADDRESS + ":0", "--ready-file", ready] +
                          list(args))
        return proc, ready, wait_file(ready)


class GatewayTest(Case):
    def test_ready_file_names_the_free_port_and_goes_at_the_end(self):
        proc, ready, record = self.gateway()
        self.assertEqual(sorted(record), ["address", "pid", "port", "version"])
        self.assertEqual(record["pid"], proc.pid)
        self.assertEqual(record["version"], version(GATEWAY))
        self.assertEqual(record["address"], ADDRESS)
        self.assertNotEqual(record["port"], 0)
        socket.create_connection((ADDRESS, record["port"]), timeout=2).close()
        self.assertFalse(os.path.exists(ready + ".tmp"))
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(10), 0)
        self.assertFalse(os.path.exists(ready), "the ready file goes with the gateway")
        self.assertIn("listening on %s:%d" % (ADDRESS, record["port"]), proc.stdout.read())

    def test_exit_after_ends_it_by_itself(self):
        start = time.monotonic()
        proc, ready, _ = self.gateway("--exit-after", "0.5")
        self.assertEqual(proc.wait(10), 0)
        self.assertGreaterEqual(time.monotonic() - start, 0.5)
        self.assertFalse(os.path.exists(ready))
        self.assertIn("time limit", proc.stderr.read())

    def test_unwritable_ready_file_is_an_error(self):
        proc = self.start([GATEWAY, "--listen", ADDRESS + ":0", "--ready-file",
                           os.path.join(self.tmp, "missing", "g.json")])
        self.assertEqual(proc.wait(10), 2)
        self.assertIn("cannot write the ready file", proc.stderr.read())


class SimulatorTest(Case):
    def simulator(self, runtime_dir, *args, gateway_port=None):
        ready = os.path.join(self.tmp, "sim.json")
        argv = [BINARY, "--headless", "--runtime-dir", runtime_dir, "--ready-file", ready]
        if gateway_port is not None:
            argv += ["--gateway", "%s:%d" % (ADDRESS, gateway_port)]
        return self.start(argv + list(args)), ready

    def test_runtime_dir_holds_lock_and_channel_without_the_environment(self):
        _, _, gw = self.gateway("--fresh")
        runtime = os.path.join(self.tmp, "rt")   # made by the simulator
        env = dict(ENV)
        env.pop("XDG_RUNTIME_DIR", None)
        proc, ready = self.simulator(runtime, gateway_port=gw["port"])
        record = wait_file(ready, accept=lambda r: r["state"] == "connected" and r["keys_open"])
        self.assertEqual(record["control_dir"], os.path.join(runtime, CHANNEL_NAME))
        self.assertEqual(os.stat(runtime).st_mode & 0o777, 0o700)
        self.assertTrue(os.path.exists(os.path.join(runtime, CHANNEL_NAME, "simulator")))
        # quibb-ctl finds it through its own --runtime-dir, with no XDG_RUNTIME_DIR at all.
        out = subprocess.run([CTL, "--runtime-dir", runtime, "register"], env=env,
                             capture_output=True, text=True, timeout=20)
        self.assertEqual((out.returncode, out.stdout.strip()), (0, "registered %d" % proc.pid))
        # A second start there says in one line who runs there and leaves it alone.
        again = self.start([BINARY, "--headless", "--runtime-dir", runtime])
        self.assertEqual(again.wait(10), 0)
        self.assertEqual(again.stderr.read().strip().splitlines(), [
            "quibb-mini: an instance already runs in %s (pid %d); it has no window to bring "
            "forward" % (runtime, proc.pid)])
        self.assertIsNone(proc.poll())
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(10), 0)

    def test_exit_after_closes_it(self):
        proc, ready = self.simulator(os.path.join(self.tmp, "rt"), "--exit-after", "0.5")
        wait_file(ready)
        self.assertEqual(proc.wait(10), 0)
        self.assertFalse(os.path.exists(ready))

    def test_exit_with_parent_ends_both_programs_with_their_parent(self):
        # A parent that starts both, says their pids and ends at once.
        runtime = os.path.join(self.tmp, "rt")
        script = ("import subprocess, sys\n"
                  "g = subprocess.Popen([%r, '--listen', %r, '--exit-with-parent'],"
                  " stdout=subprocess.DEVNULL)\n"
                  "s = subprocess.Popen([%r, '--headless', '--runtime-dir', %r,"
                  " '--ready-file', %r, '--exit-with-parent'])\n"
                  "print(g.pid, s.pid, flush=True)\n"
                  "import time, os\n"
                  "while not os.path.exists(%r): time.sleep(0.01)\n"
                  % (GATEWAY, ADDRESS + ":0", BINARY, runtime,
                     os.path.join(self.tmp, "sim.json"), os.path.join(self.tmp, "sim.json")))
        parent = subprocess.run([sys.executable, "-c", script], env=ENV, capture_output=True,
                                text=True, timeout=20)
        gateway_pid, simulator_pid = map(int, parent.stdout.split())
        self.assertTrue(gone(gateway_pid), "the gateway outlived its parent")
        self.assertTrue(gone(simulator_pid), "the simulator outlived its parent")

    def test_a_runtime_directory_too_long_for_a_socket_address_is_refused_by_all(self):
        fits = os.path.join(self.tmp, "x" * (MAX_RUNTIME_DIR - len(self.tmp) - 1))
        long = fits + "y"
        self.assertEqual(len(fits), MAX_RUNTIME_DIR)
        limit = "leave room for at most %d" % MAX_RUNTIME_DIR
        proc, _ = self.simulator(long)
        self.assertEqual(proc.wait(10), 2)
        err = proc.stderr.read()
        self.assertIn(long, err)
        self.assertIn(limit, err)
        # quibb-ctl binds only client-<pid>: it takes a few characters more, and names its limit.
        ctl_long = long + "z" * (MAX_CTL_RUNTIME_DIR - len(long) + 1)
        out = subprocess.run([CTL, "--runtime-dir", ctl_long, "register"], capture_output=True,
                             text=True, timeout=20)
        self.assertEqual(out.returncode, 3)
        self.assertIn("leave room for at most %d" % MAX_CTL_RUNTIME_DIR, out.stderr)
        with self.assertRaisesRegex(quibb.NoSimulator, limit):
            quibb.Handset(long)
        # The longest that fits works end to end.
        proc, ready = self.simulator(fits)
        wait_file(ready)
        with quibb.Handset(fits) as handset:
            self.assertEqual(len(handset.screenshot()), 128 * 128 * 3)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(10), 0)

    def test_bad_lifetime_values_are_refused(self):
        for value in ("0", "-1", "inf", "x"):
            with self.subTest(value):
                out = subprocess.run([BINARY, "--headless", "--exit-after", value], env=ENV,
                                     capture_output=True, text=True, timeout=20)
                self.assertEqual(out.returncode, 2, out.stderr)
                out = subprocess.run([GATEWAY, "--exit-after", value], capture_output=True,
                                     text=True, timeout=20)
                self.assertEqual(out.returncode, 2, out.stderr)


if __name__ == "__main__":
    for program in (GATEWAY, CTL):
        if not os.access(program, os.X_OK):
            harness.skip(program + " is not built")
    unittest.main(argv=sys.argv[:1], verbosity=2)
