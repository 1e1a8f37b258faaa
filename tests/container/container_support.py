"""What the container tests share: the image (built once), podman with the tree's settings,
and the skip rule."""

import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from harness import Check, skip  # noqa: E402,F401  (the tests take them from here)

# The gateways' loopback addresses are 127.0.9x.N: the end-to-end harness never makes an
# address whose second part is 0, so tests running at once do not meet.
CHANNEL = "7562DE6C-D6C1-4998-BA8F-D11F83DE9582"


class Farm:
    def __init__(self, source_dir):
        self.source_dir = source_dir
        self.env = dict(os.environ)
        self.env["CONTAINERS_CONF"] = os.path.join(source_dir, "packaging", "container",
                                                   "containers.conf")
        self.run_script = os.path.join(source_dir, "packaging", "container", "quibb-farm-run")
        self.image = None

    def build(self):
        """Builds the image or finds it built; skips where it cannot be built or run."""
        for tool in ("podman", "mmdebstrap"):
            if shutil.which(tool) is None:
                skip("%s is not installed (scripts/install-deps installs it)" % tool)
        out = subprocess.run([os.path.join(self.source_dir, "scripts", "build-image")],
                             env=self.env, capture_output=True, text=True)
        if out.returncode in (3, 4):
            skip(out.stderr.strip().splitlines()[-1])
        if out.returncode != 0:
            raise AssertionError("scripts/build-image failed (%d):\n%s%s" %
                                 (out.returncode, out.stdout, out.stderr))
        line = [l for l in out.stdout.splitlines() if l.startswith("image ")][-1]
        self.image = line.split()[1]
        print(line)
        return self.image

    def podman(self, *args, check=True, timeout=120):
        out = subprocess.run(["podman"] + list(args), env=self.env, capture_output=True,
                             text=True, timeout=timeout)
        if check and out.returncode != 0:
            raise AssertionError("podman %s: %d\n%s%s" % (" ".join(args), out.returncode,
                                                         out.stdout, out.stderr))
        return out

    def run_quietly(self, *args):
        """podman run without the health check's timer, which needs systemd."""
        return ["run", "--network", "host", "--health-interval=disable"] + list(args)


def ctl(ctl_path, runtime_dir, *args):
    env = dict(os.environ, XDG_RUNTIME_DIR=runtime_dir)
    return subprocess.run([ctl_path] + list(args), env=env, capture_output=True, timeout=30)
