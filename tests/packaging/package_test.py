#!/usr/bin/env python3
"""The Debian package, built from this build tree and unpacked into a throw-away root.

    package_test.py CPACK BUILD_DIR VERSION

CPack makes the package into a temporary folder; the test reads its control fields (Depends
computed from the binaries), checks that every file the install rules promise is there, unpacks
it with `dpkg -x` and runs each program's --version from the unpacked root, imports the Python
module from it, validates the desktop entry, checks that the dissector lies where this system's
tshark looks for Lua plugins, and runs lintian, which must report no error. Skipped (exit 77)
where dpkg-deb is missing; where lintian or another checker is missing, the rest runs and the
test then reports itself skipped, naming what was not checked.
"""

import gzip
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

SKIP = 77
PROGRAMS = ["quibb-mini", "quibb-gateway", "quibb-ctl"]

# Paths under the package's root that the install rules promise.
EXPECTED_FILES = [
    "usr/bin/quibb-mini",
    "usr/bin/quibb-gateway",
    "usr/bin/quibb-ctl",
    "usr/lib/python3/dist-packages/quibb_ctl.py",
    "usr/bin/quibb-report",
    "usr/lib/python3/dist-packages/quibb_wire.py",
    "usr/lib/python3/dist-packages/quibb/__init__.py",
    "usr/lib/python3/dist-packages/quibb/report/cli.py",
    "usr/lib/python3/dist-packages/quibb/report/report.js",
    "usr/lib/python3/dist-packages/quibb/report/idle_205.raw",
    "usr/lib/python3/dist-packages/quibb/report/idle_207.raw",
    "usr/share/applications/quibb-mini.desktop",
    "usr/share/icons/hicolor/64x64/apps/quibb-mini.png",
    "usr/share/icons/hicolor/256x256/apps/quibb-mini.png",
    "usr/share/man/man1/quibb-mini.1.gz",
    "usr/share/man/man1/quibb-gateway.1.gz",
    "usr/share/man/man1/quibb-ctl.1.gz",
    "usr/share/doc/quibb-mini/changelog.gz",
    "usr/share/doc/quibb-mini/copyright",
]
DISSECTOR = "quibb.lua"

# Libraries the binaries link, so dpkg-shlibdeps must have named their packages.
EXPECTED_DEPENDS = ["libsdl2-2.0-0", "libpng16-16", "libc6", "libstdc++6"]


class Failures:
    def __init__(self):
        self.items = []
        self.unchecked = []

    def fail(self, text):
        print("FAIL:", text)
        self.items.append(text)


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=240, **kwargs)


def build_package(cpack, build_dir, out_dir):
    result = run([cpack, "--config", os.path.join(build_dir, "CPackConfig.cmake"), "-B", out_dir])
    if result.returncode != 0:
        raise AssertionError(f"cpack failed ({result.returncode}):\n{result.stdout}\n"
                             f"{result.stderr}")
    debs = [name for name in os.listdir(out_dir) if name.endswith(".deb")]
    if len(debs) != 1:
        raise AssertionError(f"cpack made {debs} in {out_dir}, expected one .deb")
    return os.path.join(out_dir, debs[0])


def control_fields(deb):
    text = run(["dpkg-deb", "-f", deb]).stdout
    fields = {}
    key = None
    for line in text.splitlines():
        if line.startswith(" ") and key:
            fields[key] += "\n" + line
        elif ":" in line:
            key, value = line.split(":", 1)
            fields[key] = value.strip()
    return fields


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def check_control(fields, version, failures):
    expected = {"Package": "quibb-mini", "Version": version, "Section": "devel",
                "Priority": "optional"}
    for key, value in expected.items():
        if fields.get(key) != value:
            failures.fail(f"control field {key} is {fields.get(key)!r}, expected {value!r}")
    for key in ("Maintainer", "Description", "Architecture"):
        if not fields.get(key):
            failures.fail(f"control field {key} is missing")
    if "Homepage" in fields:
        failures.fail("the package names a Homepage, which the project does not have")
    description = fields.get("Description", "")
    if "\n" not in description:
        failures.fail("the Description has no long part after its summary line")
    depends = fields.get("Depends", "")
    for package in EXPECTED_DEPENDS:
        if not re.search(rf"(^|[ ,|]){re.escape(package)}([ (,]|$)", depends):
            failures.fail(f"Depends lacks {package} (dpkg-shlibdeps did not run?): {depends!r}")


def check_tree(root, version, failures):
    for path in EXPECTED_FILES:
        if not os.path.isfile(os.path.join(root, path)):
            failures.fail(f"the package lacks {path}")
    for side in (64, 256):
        path = os.path.join(root, f"usr/share/icons/hicolor/{side}x{side}/apps/quibb-mini.png")
        if os.path.isfile(path) and png_size(path) != (side, side):
            failures.fail(f"{path} is {png_size(path)}, not a {side} x {side} PNG")
    for program in PROGRAMS:
        page = os.path.join(root, f"usr/share/man/man1/{program}.1.gz")
        if os.path.isfile(page):
            with gzip.open(page, "rt", encoding="utf-8") as f:
                if not f.readline().startswith(f".TH {program.upper()} 1"):
                    failures.fail(f"{page} does not start with its .TH line")
    changelog = os.path.join(root, "usr/share/doc/quibb-mini/changelog.gz")
    if os.path.isfile(changelog):
        with gzip.open(changelog, "rt", encoding="utf-8") as f:
            first = f.readline()
        if not first.startswith(f"quibb-mini ({version})"):
            failures.fail(f"the changelog's latest entry is {first.strip()!r}; add an entry "
                          f"for {version} to packaging/debian/changelog")


def check_programs(root, version, failures):
    for program in PROGRAMS:
        path = os.path.join(root, "usr/bin", program)
        if not os.path.isfile(path):
            continue
        dynamic = run(["readelf", "-d", path]).stdout if shutil.which("readelf") else ""
        if re.search(r"\((RPATH|RUNPATH)\)", dynamic):
            failures.fail(f"{program} in the package keeps a run path: "
                          f"{[l for l in dynamic.splitlines() if 'PATH' in l]}")
        result = run([path, "--version"], cwd=root)
        want = f"{program} {version}"
        if result.returncode != 0 or result.stdout.strip() != want:
            failures.fail(f"{path} --version gave status {result.returncode}, "
                          f"{result.stdout.strip()!r} {result.stderr.strip()!r}; expected "
                          f"{want!r}")
        else:
            print(f"ok: {os.path.relpath(path, root)} --version: {result.stdout.strip()}")


def check_python(root, failures):
    modules = os.path.join(root, "usr/lib/python3/dist-packages")
    env = dict(os.environ, PYTHONPATH=modules)
    result = run([sys.executable, "-c", "import quibb_ctl; print(quibb_ctl.__file__); "
                  "print(quibb_ctl.Handset.__name__)"], cwd=root, env=env)
    lines = result.stdout.split()
    if result.returncode != 0 or not lines or not lines[0].startswith(modules):
        failures.fail(f"quibb_ctl does not import from the package: {result.stdout!r} "
                      f"{result.stderr.strip()!r}")
    else:
        print(f"ok: import quibb_ctl from {os.path.relpath(lines[0], root)}")
    report = os.path.join(root, "usr/bin/quibb-report")
    result = run([sys.executable, report, "--help"], cwd=root, env=env)
    if result.returncode != 0 or "usage: quibb-report" not in result.stdout:
        failures.fail(f"quibb-report --help from the package: {result.returncode} "
                      f"{result.stdout!r} {result.stderr.strip()!r}")
    else:
        print("ok: quibb-report --help from the package")


def check_desktop(root, failures):
    entry = os.path.join(root, "usr/share/applications/quibb-mini.desktop")
    if not os.path.isfile(entry):
        return
    with open(entry, encoding="utf-8") as f:
        keys = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    if not os.path.isfile(os.path.join(root, "usr/bin", keys.get("Exec", "").split(" ")[0])):
        failures.fail(f"the desktop entry starts {keys.get('Exec')!r}, which the package lacks")
    if not os.path.isfile(os.path.join(root, "usr/share/icons/hicolor/64x64/apps",
                                       keys.get("Icon", "") + ".png")):
        failures.fail(f"the desktop entry's icon {keys.get('Icon')!r} is not in hicolor")
    if not shutil.which("desktop-file-validate"):
        failures.unchecked.append("desktop-file-validate (desktop-file-utils)")
        return
    result = run(["desktop-file-validate", entry])
    if result.returncode != 0 or result.stdout.strip() or result.stderr.strip():
        failures.fail(f"desktop-file-validate: {result.stdout}{result.stderr}")
    else:
        print("ok: desktop-file-validate reports nothing")


def check_dissector(root, failures):
    found = [os.path.join(d, DISSECTOR) for d, _, names in os.walk(root) if DISSECTOR in names]
    if len(found) != 1:
        failures.fail(f"the package holds {len(found)} copies of {DISSECTOR}, expected one")
        return
    installed = "/" + os.path.relpath(os.path.dirname(found[0]), root)
    if not shutil.which("tshark"):
        failures.unchecked.append("the dissector's folder against tshark's (tshark)")
        return
    folders = run(["tshark", "-G", "folders"]).stdout
    match = re.search(r"^Global Lua Plugins:\s*(\S+)", folders, re.M)
    if not match:
        failures.fail(f"tshark -G folders names no global Lua plugin folder:\n{folders}")
    elif os.path.normpath(match.group(1)) != installed:
        failures.fail(f"the dissector goes to {installed}, but tshark loads Lua plugins from "
                      f"{match.group(1)}")
    else:
        print(f"ok: the dissector lies in tshark's global Lua plugin folder {installed}")


def check_lintian(deb, failures):
    if not shutil.which("lintian"):
        failures.unchecked.append("lintian")
        return
    result = run(["lintian", "--display-info", "--tag-display-limit", "0", deb])
    print("lintian:")
    print(result.stdout.rstrip() or "  (nothing)")
    errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
    if errors:
        failures.fail("lintian reports errors:\n" + "\n".join(errors))
    if result.returncode not in (0, 1) or result.stderr.strip():
        print(result.stderr.rstrip())
    if result.returncode not in (0, 1):
        failures.fail(f"lintian itself failed with status {result.returncode}")


def main():
    if len(sys.argv) != 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    cpack, build_dir, version = sys.argv[1:]
    for tool in ("dpkg-deb", "dpkg"):
        if not shutil.which(tool):
            print(f"SKIP: {tool} is not installed (scripts/install-deps installs it)")
            return SKIP
    failures = Failures()
    with tempfile.TemporaryDirectory(prefix="quibb-package-") as tmp:
        deb = build_package(cpack, build_dir, os.path.join(tmp, "out"))
        print(f"package: {os.path.basename(deb)}")
        fields = control_fields(deb)
        print("Depends:", fields.get("Depends"))
        check_control(fields, version, failures)
        root = os.path.join(tmp, "root")
        result = run(["dpkg", "-x", deb, root])
        if result.returncode != 0:
            failures.fail(f"dpkg -x failed: {result.stderr}")
        else:
            check_tree(root, version, failures)
            check_programs(root, version, failures)
            check_python(root, failures)
            check_desktop(root, failures)
            check_dissector(root, failures)
        check_lintian(deb, failures)
    if failures.items:
        print(f"{len(failures.items)} failure(s)")
        return 1
    if failures.unchecked:
        print("SKIP: not checked, the tool is not installed: " + ", ".join(failures.unchecked))
        return SKIP
    print("the package is complete and its programs run from the unpacked root")
    return 0


if __name__ == "__main__":
    sys.exit(main())
