#!/usr/bin/env python3
"""Wall time of the server test module's control part against the reference
server, side by side with the floor it cannot beat: the test cases' own
pauses (2 s + 1 s + 1 s) plus the server's idle time-out, which
TC_connect_and_nothing waits out.

Usage: bench_server.py [--build DIR] [--idle-timeout S]... [--runs N]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time

import cli

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)
PAUSES = 4.0


def seconds(text):
    """argparse type: a number of seconds above 0."""
    try:
        s = float(text)
    except ValueError:
        s = 0
    if not 0 < s < 1e6:
        raise argparse.ArgumentTypeError("not a number of seconds above 0: %r" % text)
    return s


def main():
    ap = cli.Parser()
    ap.add_argument("--build", default=os.path.join(TOP, "build"))
    ap.add_argument("--idle-timeout", type=seconds, action="append")
    ap.add_argument("--runs", type=cli.positive, default=3)
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    cli.need_built(build, "bin/zavik", "bin/zavik-ref-server")
    print("%-12s %-10s %-10s %-10s" % ("idle (s)", "floor (s)", "wall (s)", "gap (s)"))
    for idle in a.idle_timeout or [10.0, 3.0]:
        walls = []
        for r in range(a.runs):
            workdir = os.path.join(build, "bench", "server-%g-%d" % (idle, r))
            cmd = [sys.executable, os.path.join(HERE, "suite_run.py"), "--netns",
                   "--exe", os.path.join(build, "bin", "zavik"),
                   "--cfg", os.path.join(TOP, "suites", "ZavikServer_Tests.cfg"),
                   "--workdir", workdir, "--wait-port", "9997",
                   "--fixture", "%s/bin/zavik-ref-server --idle-timeout %g" % (build, idle)]
            t0 = time.monotonic()
            rc = subprocess.call(cmd, stdout=subprocess.DEVNULL)
            walls.append(time.monotonic() - t0)
            if rc != 0:
                print("run failed, see " + workdir)
                return 1
        wall = statistics.median(walls)
        floor = PAUSES + idle
        print("%-12g %-10.1f %-10.1f %-10.1f" % (idle, floor, wall, wall - floor))
    return 0


if __name__ == "__main__":
    cli.run(main)
