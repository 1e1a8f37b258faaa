"""The compose file with Debian's podman-compose: a gateway container and 4 handset containers
on the host's network, each handset with its own slot, loopback gateway address and runtime
directory on a host directory; from the host each is driven on its own (a key with quibb-ctl,
then a screenshot with quibb-ctl, one also with quibb_ctl.py) and shows its own screen; the
health checks pass; down ends every simulator cleanly.

Usage: compose_test.py SOURCE_DIR QUIBB_CTL   (QUIBB_FARM_SHOTS=DIR keeps the screenshots)"""

import json
import os
import shutil
import subprocess
import sys
import tempfile

from container_support import Check, Farm, ctl, skip

import quibb_ctl

source_dir, ctl_path = sys.argv[1], sys.argv[2]
if shutil.which("podman-compose") is None:
    skip("podman-compose is not installed (scripts/install-deps installs it)")
farm = Farm(source_dir)
image = farm.build()
check = Check()
project = "qfc%d" % os.getpid()
work = tempfile.mkdtemp(prefix="qfc", dir="/tmp")
container = os.path.join(source_dir, "packaging", "container")
env = dict(farm.env, QUIBB_IMAGE=image, QUIBB_FARM_HOST_DIR=work, QUIBB_FARM_NET="127.0.91",
           QUIBB_FARM_HANDSETS="4")
compose = ["podman-compose", "--podman-path", os.path.join(container, "podman-host-network"),
           "-p", project, "-f", os.path.join(container, "compose.yaml")]
# The key each handset gets, and what its screen's soft keys then say.
keys = {1: "ok", 2: "1", 3: "soft4", 4: "7"}


def compose_run(*args):
    return subprocess.run(compose + list(args), env=env, capture_output=True, text=True,
                          timeout=120)


def containers():
    out = farm.podman("ps", "-a", "--filter", "label=io.podman.compose.project=" + project,
                      "--format", "{{.Names}} {{.State}} {{.ExitCode}}")
    return sorted(line.split() for line in out.stdout.splitlines())


try:
    up = compose_run("up", "-d", "--scale", "handset=4")
    check.equal(up.returncode, 0, "compose up: exit status\n%s" % up.stderr[-2000:])
    names = [c[0] for c in containers()]
    check.equal(names, ["%s_gateway_1" % project] +
                ["%s_handset_%d" % (project, n) for n in range(1, 5)], "the containers")
    waited = subprocess.run([os.path.join(container, "quibb-farm-run"), "wait", "1", "2", "3",
                             "4"], env=dict(env, QUIBB_FARM_DIR=work), capture_output=True,
                            text=True)
    check.equal(waited.returncode, 0, "every handset connected: %s" % waited.stderr)

    addresses = set()
    screens = {}
    for slot, key in keys.items():
        runtime = os.path.join(work, "h%d" % slot)
        with open(os.path.join(runtime, "ready.json")) as f:
            addresses.add(json.load(f)["gateway_address"])
        with quibb_ctl.Handset(runtime) as handset:
            home = handset.screenshot()
        check.equal(ctl(ctl_path, runtime, "press", key).returncode, 0,
                    "slot %d: quibb-ctl press %s" % (slot, key))
        # The screen the key leads to, as quibb-ctl takes it.
        shot = os.path.join(work, "slot%d.png" % slot)
        screen = home
        for _ in range(100):
            if ctl(ctl_path, runtime, "screenshot", shot).returncode == 0:
                screen = quibb_ctl.read_png(shot)[2]
                if screen != home:
                    break
        check.true(screen != home, "slot %d: %s changed its screen" % (slot, key))
        screens[slot] = screen
        if os.environ.get("QUIBB_FARM_SHOTS"):
            shutil.copy(shot, os.environ["QUIBB_FARM_SHOTS"])
    check.equal(addresses, {"127.0.91.%d" % n for n in range(1, 5)},
                "each handset dials a gateway of its own")
    check.equal(len(set(screens.values())), len(screens), "every handset shows its own screen")
    for name in ("%s_gateway_1" % project, "%s_handset_3" % project):
        check.equal(farm.podman("healthcheck", "run", name, check=False).returncode, 0,
                    "health of " + name)

    down = compose_run("down", "-t", "10")
    check.equal(down.returncode, 0, "compose down: exit status\n%s" % down.stderr[-2000:])
    check.equal(containers(), [], "no container is left")
    for slot in keys:
        check.true(not os.path.exists(os.path.join(work, "h%d" % slot, "ready.json")),
                   "slot %d: the simulator ended cleanly (its ready file is gone)" % slot)
finally:
    compose_run("down", "-t", "0")
    for name, _, _ in containers():
        farm.podman("rm", "-f", "-t", "0", name, check=False)
    farm.podman("network", "rm", "-f", project + "_default", check=False)
    shutil.rmtree(work, ignore_errors=True)
check.finish()
