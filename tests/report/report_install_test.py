#!/usr/bin/env python3
"""python/ installs with pip and the installed quibb-report works: the tree is copied with its
links resolved (as a source archive would hold it), installed with `pip install
--no-build-isolation --no-index --target DIR` by this interpreter (Debian's python3 with
python3-pip, python3-setuptools and python3-wheel), and the installed command writes the report
of the sample capture, also run as `python3 -m quibb.report`.

    report_install_test.py QUIBB_CAPTURE_SAMPLE
"""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
failures = []

if len(sys.argv) != 2:
    print(__doc__)
    sys.exit(2)
with tempfile.TemporaryDirectory(prefix="quibb-report-install-") as work:
    source = os.path.join(work, "python")
    shutil.copytree(os.path.join(SOURCE_DIR, "python"), source, symlinks=False,
                    ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
    target = os.path.join(work, "target")
    out = subprocess.run([sys.executable, "-m", "pip", "install", "--no-build-isolation",
                          "--no-deps", "--no-index", "--disable-pip-version-check",
                          "--target", target, source], capture_output=True, text=True,
                         timeout=240)
    if out.returncode != 0:
        failures.append("pip install failed (%d):\n%s%s" % (out.returncode, out.stdout,
                                                             out.stderr))
    else:
        for path in ("quibb_wire.py", "quibb/__init__.py", "quibb/report/cli.py",
                     "quibb/report/report.js", "quibb/report/report.css",
                     "quibb/report/idle_205.raw", "quibb/report/idle_207.raw", "bin/quibb-report"):
            full = os.path.join(target, path)
            if not os.path.isfile(full) or os.path.islink(full):
                failures.append("%s is not installed as a file" % path)
        with open(os.path.join(SOURCE_DIR, "res", "idle_207.raw"), "rb") as f, \
                open(os.path.join(target, "quibb", "report", "idle_207.raw"), "rb") as g:
            if f.read() != g.read():
                failures.append("the installed idle picture differs from res/idle_207.raw")
        sample = os.path.join(work, "sample.pcapng")
        subprocess.run([sys.argv[1], sample], check=True, timeout=30)
        env = dict(os.environ, PYTHONPATH=target)
        for command in ([sys.executable, os.path.join(target, "bin", "quibb-report")],
                        [sys.executable, "-m", "quibb.report"]):
            report = os.path.join(work, "report.html")
            run = subprocess.run(command + [sample, "-o", report], capture_output=True,
                                 text=True, env=env, cwd=work, timeout=60)
            if run.returncode != 0 or not os.path.isfile(report):
                failures.append("%s failed (%d): %s" % (" ".join(command[1:]), run.returncode,
                                                        run.stderr))
                continue
            with open(report, encoding="utf-8") as f:
                page = f.read()
            if "quibbReport" not in page or 'id="quibb-idle"' not in page:
                failures.append("%s wrote no report page" % " ".join(command[1:]))
            os.unlink(report)
for failure in failures:
    print("FAIL: " + failure)
if not failures:
    print("pip installs python/, and the installed quibb-report writes a report")
sys.exit(1 if failures else 0)
