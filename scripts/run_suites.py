#!/usr/bin/env python3
"""Runs the three test modules against the reference fixtures and prints a
line per test case with its verdict and reason.

Usage: run_suites.py [--build DIR] [--only server|poold|client]...

The runs go at the same time, each in a network namespace of its own (the
system under test uses fixed ports); the SIM-bank daemon run also gets a
private /run for pcscd. Each run's table is printed whole, in the order
above, once it has ended. Logs (Titan's per-component logs, the JUnit XML,
the fixtures' output, the run's console output) are kept under
DIR/run/<suite>/. Exit status 0 only if every verdict is pass.

Each run ends with this script, however it ends. SIGINT, SIGTERM and SIGHUP
stop every run (passed on to the first process of its namespace); the exit
status is then 128 + the signal's number. A closed stdout stops them as
SIGTERM does, quietly (exit status 141).
"""
import os
import signal
import subprocess
import sys

import cli
import netns_run
import proctree

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)


def runs(build):
    b = os.path.join(build, "bin")
    pcscd = "sh %s/pcscd.sh" % HERE
    pid = os.path.join(build, "run", "poold", "pcscd.pid")
    return [
        ("server", "ZavikServer_Tests.cfg",
         ["--fixture", b + "/zavik-ref-server", "--wait-port", "9997"]),
        ("poold", "ZavikPoold_Tests.cfg",
         ["--private-run", "--setup", "%s start --pidfile %s" % (pcscd, pid),
          "--teardown", "%s stop --pidfile %s" % (pcscd, pid),
          "--fixture", b + "/zavik-ref-poold", "--wait-port", "9999"]),
        ("client", "ZavikClient_Tests.cfg", ["--fixture", b + "/zavik-ref-client"]),
        ("client-shell", "ZavikClient_Shell_Tests.cfg", []),
    ]


def main():
    ap = cli.Parser()
    ap.add_argument("--build", default=os.path.join(TOP, "build"))
    ap.add_argument("--only", action="append", default=[], choices=["server", "poold", "client"])
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    started = []
    stopping = proctree.StopSignals(raising=True)
    cli.watch_stdout()
    try:
        return run_all(a, build, started)
    except (proctree.Stopped, BrokenPipeError) as e:
        stopping.raising = False
        sig = e.sig if isinstance(e, proctree.Stopped) else signal.SIGTERM
        for _, _, _, proc, _ in started:
            netns_run.signal_namespace(proc.pid, sig)
        for _, _, _, proc, _ in started:
            try:
                proc.wait(timeout=netns_run.GRACE + 2)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if not isinstance(e, proctree.Stopped) or cli.stdout_closed():
            return cli.PIPE_CLOSED
        cli.say("stopped by %s; logs of the runs under %s" % (e, os.path.join(build, "run")))
        return 128 + e.sig
    finally:
        stopping.raising = False


def run_all(a, build, started):
    for name, cfg, extra in runs(build):
        if a.only and name.split("-")[0] not in a.only:
            continue
        workdir = os.path.join(build, "run", name)
        os.makedirs(workdir, exist_ok=True)
        cmd = [sys.executable, os.path.join(HERE, "suite_run.py"), "--netns",
               "--exe", os.path.join(build, "bin", "zavik"),
               "--cfg", os.path.join(TOP, "suites", cfg), "--workdir", workdir] + extra
        out = open(os.path.join(workdir, "console.log"), "w+")
        proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL)
        started.append((name, cfg, workdir, proc, out))
    # The runs go at once; each one's output is shown whole, in the usual
    # order, as soon as it and the runs before it have ended.
    failed = []
    for name, cfg, workdir, proc, out in started:
        status = proc.wait()
        out.seek(0)
        print("== %s (%s), logs in %s" % (name, cfg, workdir))
        sys.stdout.write(out.read())
        sys.stdout.flush()
        out.close()
        if status != 0:
            failed.append(name)
    if failed:
        print("not every verdict is pass: " + ", ".join(failed))
        return 1
    print("every verdict is pass")
    return 0


if __name__ == "__main__":
    cli.run(main)
