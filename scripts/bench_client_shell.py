#!/usr/bin/env python3
"""Wall time of TC_pipe_xceive_apdus (100 random APDU exchanges through the
client shell) against the reference client shell, and the APDUs per second
it implies. The time is taken from the test case's start and end in the
main test component's log, so it includes starting the shell and the
connection set-up.

Usage: bench_client_shell.py [--build DIR] [--runs N]
"""
import datetime
import glob
import os
import re
import statistics
import subprocess
import sys

import cli

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
TC = "TC_pipe_xceive_apdus"


def stamp(t):
    return datetime.datetime.strptime(t, "%H:%M:%S.%f")


def main():
    ap = cli.Parser()
    ap.add_argument("--build", default=os.path.join(TOP, "build"))
    ap.add_argument("--runs", type=cli.positive, default=5)
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    cli.need_built(build, "bin/zavik", "bin/qlb-zavik-client-shell")
    secs = []
    for r in range(a.runs):
        workdir = os.path.join(build, "bench", "client-shell-%d" % r)
        for old in glob.glob(os.path.join(workdir, "*.log")):
            os.remove(old)
        cmd = [sys.executable, os.path.join(HERE, "suite_run.py"), "--netns",
               "--exe", os.path.join(build, "bin", "zavik"),
               "--cfg", os.path.join(TOP, "suites", "ZavikClient_Shell_Tests.cfg"),
               "--workdir", workdir, "ZavikClient_Tests." + TC]
        if subprocess.call(cmd, stdout=subprocess.DEVNULL) != 0:
            print("run failed, see " + workdir)
            return 1
        text = open(glob.glob(os.path.join(workdir, "*mtc.log"))[0], errors="replace").read()
        t0 = re.search(r"^(\S+) - Test case %s started\." % TC, text, re.M).group(1)
        t1 = re.search(r"^(\S+) - Test case %s finished\." % TC, text, re.M).group(1)
        secs.append((stamp(t1) - stamp(t0)).total_seconds())
    med = statistics.median(secs)
    print("%s: median %.2f s over %d runs (min %.2f, max %.2f), %.0f APDU exchanges/s"
          % (TC, med, len(secs), min(secs), max(secs), 100 / med))
    return 0


if __name__ == "__main__":
    cli.run(main)
