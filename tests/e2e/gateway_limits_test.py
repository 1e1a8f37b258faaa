"""The demo gateway against connections that misbehave, as the real program meets them (no X
server): connections that send nothing or half a ConnectRequest keep no handset out and are
closed after a few seconds, and a flood of keys leaves a few log lines with counts instead of a
line per key."""

import os
import re
import socket
import struct
import subprocess
import threading
import time

import harness

gateway_binary = os.environ.get("QUIBB_GATEWAY")
if not gateway_binary or not os.path.exists(gateway_binary):
    harness.skip("quibb-gateway is not built")
check = harness.Check()


def frame(kind, sub, value, payload=b"", sequence=0, unsequenced=0):
    body = struct.pack("<HHHHBBHI", 0x5ADA, sequence, unsequenced, 0, ord(kind), sub, value, 5)
    body += payload
    return struct.pack("<H", len(body) + 2) + body


# The handset's ConnectRequest, 44 bytes.
CONNECT_REQUEST = frame("c", 0, 1, struct.pack("<IIIHHIHHH", 0, 1, 0, 0, 558, 0, 0, 1, 39),
                        unsequenced=1)
PRESSES = 5000


class Log:
    """The gateway's log, read as it comes."""

    def __init__(self, proc):
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._read, args=(proc,), daemon=True).start()

    def _read(self, proc):
        for line in proc.stdout:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def snapshot(self):
        with self.lock:
            return list(self.lines)

    def count(self, text):
        return sum(1 for line in self.snapshot() if text in line)

    def wait(self, text, timeout=10):
        return harness.wait_for(lambda: self.count(text) > 0, timeout)


def connect(address):
    sock = socket.create_connection((address, harness.PORT), timeout=5)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def first_frame_kind(sock, timeout):
    """The kind of the first frame the gateway sends; None when it closes or sends nothing."""
    sock.settimeout(timeout)
    try:
        head = sock.recv(11, socket.MSG_WAITALL)
    except OSError:
        return None
    return chr(head[10]) if len(head) == 11 else None


def closed_within(sock, timeout):
    """Whether the gateway ends the connection within timeout (what it sent is skipped)."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        sock.settimeout(max(0.01, end - time.monotonic()))
        try:
            if not sock.recv(65536):
                return True
        except socket.timeout:
            return False
        except OSError:
            return True
    return False


address = harness.loopback_address("gateway_limits")
gateway = subprocess.Popen([gateway_binary, "--listen", address], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, bufsize=1)
log = Log(gateway)
try:
    check.true(log.wait("listening on", 10), "the gateway listens")

    # A flood of presses with key tones on, from a handset that reads as the simulator does.
    handset = connect(address)
    handset.sendall(CONNECT_REQUEST)
    check.equal(first_frame_kind(handset, 3), "c", "the handset is served (ConnectNotice)")
    received = [0]

    def drain():
        handset.settimeout(30)
        try:
            while True:
                data = handset.recv(65536)
                if not data:
                    return
                received[0] += len(data)
        except OSError:
            return

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    keys = b"".join(frame("k", 0, mask, sequence=2 * i)
                    for i in range(PRESSES) for mask in (1 << (1 + i % 9), 0))
    before = len(log.snapshot())
    handset.sendall(keys)
    # Everything sent has been read once a status report that follows it is in the log.
    handset.sendall(frame("e", 0, 4, bytes(28)))
    check.true(log.wait("status report", 30), "the gateway read the whole flood")
    handset.shutdown(socket.SHUT_WR)
    check.true(log.wait("handset left", 10), "the handset left")
    reader.join(10)
    handset.close()

    lines = [line for line in log.snapshot()[before:] if line.startswith("key ")]
    accounted = 0
    for line in lines:
        more = re.search(r"\(and (\d+) more like it in \d+\.\d s\)$", line)
        accounted += 1 + (int(more.group(1)) if more else 0)
    print("%d presses: %d key lines in the log" % (PRESSES, len(lines)))
    check.true(len(lines) < 60, "a few key lines, not one a press: %d" % len(lines))
    check.equal(accounted, PRESSES, "every press is counted in the key lines")
    check.true(received[0] > 0, "the handset was sent its screens and tones")

    # Two connections that say nothing a handset would, taken first, then a handset.
    silent = connect(address)
    partial = connect(address)
    partial.sendall(CONNECT_REQUEST[:10])
    time.sleep(0.3)
    handset = connect(address)
    handset.sendall(CONNECT_REQUEST)
    check.equal(first_frame_kind(handset, 3), "c",
                "a handset is served at once after them (ConnectNotice)")
    check.true(closed_within(silent, 2), "the silent connection is closed")
    check.true(closed_within(partial, 2), "the half-greeted connection is closed")
    # The log is read on a thread of its own: its lines may come a little after the closes.
    harness.wait_for(lambda: log.count("refused a second handset") >= 2, 5)
    check.equal(log.count("refused a second handset"), 2, "both are refused in the log")
    handset.close()
    check.true(harness.wait_for(lambda: log.count("handset left") >= 2, 10), "it left too")

    # A connection that never sends its ConnectRequest is closed after a few seconds.
    lone = connect(address)
    began = time.monotonic()
    check.true(closed_within(lone, 6), "a lone silent connection is closed")
    print("the lone silent connection was closed after %.1f s" % (time.monotonic() - began))
    check.true(log.wait("no ConnectRequest within 3 s", 2), "the log says why: %r"
               % log.snapshot()[-3:])
    for sock in (silent, partial, lone):
        sock.close()
finally:
    gateway.kill()
    gateway.wait(5)

check.finish()
