"""The farm image with podman: it holds the three programs, the Python client and the farm's
commands; a handset container's health check turns healthy once its simulator is connected
(and asks nothing of the control channel); the host drives the simulator in the container
through its runtime directory with quibb-ctl and quibb_ctl.py; stopping the container ends the
simulator cleanly; and the example suite passes with the commands the examples use, with two
xdist workers as in CI and as one shard of three as in an Indexed Job.

Usage: image_test.py SOURCE_DIR QUIBB_CTL"""

import json
import os
import re
import shutil
import sys
import tempfile
import time

from container_support import CHANNEL, Check, Farm, ctl

import quibb_ctl

source_dir, ctl_path = sys.argv[1], sys.argv[2]
farm = Farm(source_dir)
image = farm.build()
check = Check()
suffix = str(os.getpid())
names = []
# Short: the control sockets' paths must fit 107 bytes.
work = tempfile.mkdtemp(prefix="qfi", dir="/tmp")


def health(name):
    return farm.podman("healthcheck", "run", name, check=False).returncode


try:
    out = farm.podman(*farm.run_quietly("--rm", image, "help"))
    check.true("quibb-farm-run handset" in out.stdout, "help names the commands: %r" % out.stdout)
    out = farm.podman(*farm.run_quietly("--rm", "--entrypoint", "sh", image, "-c",
                                        "quibb-mini --version && quibb-gateway --version && "
                                        "quibb-ctl --version && python3 -c 'import quibb_ctl'"))
    check.true(out.stdout.count("0.") >= 3, "the programs run in the image: %r" % out.stdout)

    # A gateway container and a handset container, driven from here.
    gateway, handset = "qfi-gateway-" + suffix, "qfi-handset-" + suffix
    names += [gateway, handset]
    farm.podman(*farm.run_quietly("-d", "--name", gateway, "-e", "QUIBB_FARM_NET=127.0.92",
                                  image, "gateway", "1"))
    farm.podman(*farm.run_quietly("-d", "--name", handset, "-e", "QUIBB_FARM_NET=127.0.92",
                                  "-e", "QUIBB_FARM_DIR=" + work, "-v", "%s:%s" % (work, work),
                                  image, "handset"))
    end = time.monotonic() + 20
    while health(handset) != 0 and time.monotonic() < end:
        time.sleep(0.1)
    check.equal(health(handset), 0, "the handset's health once it started")
    check.equal(health(gateway), 0, "the gateway's health")
    runtime = os.path.join(work, "h1")
    with open(os.path.join(runtime, "ready.json")) as f:
        ready = json.load(f)
    check.equal((ready["state"], ready["gateway_address"]), ("connected", "127.0.92.1"),
                "the ready file")
    check.equal(ready["control_dir"], os.path.join(runtime, CHANNEL), "the control directory")

    home = quibb_ctl.Handset(runtime).screenshot()
    check.equal(ctl(ctl_path, runtime, "press", "ok").returncode, 0, "quibb-ctl press ok")
    shot = os.path.join(work, "menu.png")
    menu = None
    end = time.monotonic() + 5
    while time.monotonic() < end:
        check_ctl = ctl(ctl_path, runtime, "screenshot", shot)
        if check_ctl.returncode == 0:
            menu = quibb_ctl.read_png(shot)[2]
            if menu != home:
                break
        time.sleep(0.05)
    check.true(menu is not None and menu != home, "OK changed the screen the host sees")

    farm.podman("stop", "-t", "10", handset)
    status = farm.podman("inspect", "--format", "{{.State.ExitCode}}", handset).stdout.strip()
    check.equal(status, "0", "the simulator's exit status when its container is stopped")
    check.true(not os.path.exists(os.path.join(runtime, "ready.json")),
               "the ready file is gone after the stop")
    check.true(health(handset) != 0, "a stopped handset is not healthy")

    # The examples' commands: CI's pytest -n with a simulator per worker, and an Indexed Job's
    # shard.
    for what, net, env, extra, want in (
            ("two workers", "127.0.93", [], ["-n", "2"], r"\b8 passed\b"),
            ("shard 1 of 3", "127.0.94", ["-e", "JOB_COMPLETION_INDEX=1",
                                          "-e", "QUIBB_SHARD_COUNT=3"], [],
             r"\b3 passed, 5 deselected\b")):
        out = farm.podman(*farm.run_quietly("--rm", "-e", "QUIBB_FARM_NET=" + net, *env, image,
                                            "suite", "/opt/quibb-farm/suite", *extra),
                          check=False, timeout=300)
        check.equal(out.returncode, 0, "the example suite, %s: exit status" % what)
        check.true(re.search(want, out.stdout) is not None,
                   "the example suite, %s: %s in\n%s%s" % (what, want, out.stdout[-1500:],
                                                          out.stderr[-1500:]))
finally:
    for name in names:
        farm.podman("rm", "-f", "-t", "0", name, check=False)
    shutil.rmtree(work, ignore_errors=True)
check.finish()
