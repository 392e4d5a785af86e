#!/usr/bin/env python3
"""Run a test module of the suite against reference fixtures.

Usage: suite_run.py --cfg CFG [--fixture "CMD ARGS"]... [--netns]
                    [--workdir DIR] [--timeout S] [--expect TC=V[:R]]...
                    [--expect-log TC=REGEX]... [--no-keep] [TC...]

Starts each fixture command (split at blanks, no shell), waits for the TCP
ports named by --wait-port to accept connections, runs the executable
under ttcn3_start through ttcn_run.py, and stops the fixtures again. The
working directory of a failed run, fixture logs included, is kept beside it
(ttcn_run.keep_failed) and named, unless --no-keep.
With --netns the whole run happens in a network namespace of its own
(netns_run.py; needs root or user namespaces), so that runs with the fixed
ports of the system under test can go in parallel, and nothing it started
outlives it; --private-run adds a /run of its own.
On SIGINT, SIGTERM or SIGHUP the run is stopped (passed on to ttcn_run.py),
the fixtures are stopped and the tear-down commands run; the exit status is
then 128 + the signal's number.
"""
import argparse
import os
import shlex
import signal
import socket
import subprocess
import sys
import time

import cli
import netns_run
import proctree
import ttcn_run

HERE = os.path.dirname(os.path.abspath(__file__))


def in_new_netns(argv, private_run):
    """Re-executes this script inside a network namespace of its own
    (netns_run.py); with private_run also with a /run of its own."""
    inner = [sys.executable, os.path.abspath(__file__)] + [
        a for a in argv if a not in ("--netns", "--private-run")]
    return netns_run.run(inner, private_run)


def wait_port(port, deadline):
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def stop(procs):
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    end = time.monotonic() + 3
    for p in procs:
        try:
            p.wait(timeout=max(0.1, end - time.monotonic()))
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--cfg", required=True)
    ap.add_argument("--fixture", action="append", default=[])
    ap.add_argument("--wait-port", type=int, action="append", default=[])
    ap.add_argument("--netns", action="store_true")
    ap.add_argument("--private-run", action="store_true")
    ap.add_argument("--setup", action="append", default=[],
                    help="command run (to its end) before the fixtures start")
    ap.add_argument("--teardown", action="append", default=[],
                    help="command run after the fixtures have stopped")
    ap.add_argument("--param", action="append", default=[],
                    help="module parameter assignment added to the configuration")
    ap.add_argument("--workdir")
    ap.add_argument("--timeout", type=float, default=900)
    ap.add_argument("--expect", action="append", default=[])
    ap.add_argument("--expect-log", action="append", default=[])
    ap.add_argument("--no-keep", action="store_true",
                    help="do not copy the working directory of a failed run")
    ap.add_argument("testcases", nargs="*")
    a = ap.parse_args()

    if a.netns or a.private_run:
        return in_new_netns(sys.argv[1:], a.private_run)

    runner = None

    def pass_on(sig):
        if runner is not None and runner.poll() is None:
            runner.send_signal(sig)

    # the first stop signal ends the steps below at once; the clean-up in
    # `finally` runs to its end
    stopping = proctree.StopSignals(pass_on, raising=True)
    workdir = a.workdir or os.path.join(os.getcwd(), "suite-run")
    # programs of the build (the client shell among them) are found on PATH
    bindir = os.path.dirname(os.path.abspath(a.exe))
    os.environ["PATH"] = bindir + os.pathsep + os.environ.get("PATH", "")
    os.makedirs(workdir, exist_ok=True)
    procs = []
    rc = 1
    try:
        for c in a.setup:
            if subprocess.call(shlex.split(c), stdin=subprocess.DEVNULL) != 0:
                print("set-up command failed: " + c, file=sys.stderr)
                return 1
        for i, f in enumerate(a.fixture):
            log = open(os.path.join(workdir, "fixture%d.log" % i), "w")
            procs.append(subprocess.Popen(shlex.split(f), stdout=log, stderr=subprocess.STDOUT,
                                          stdin=subprocess.DEVNULL))
        deadline = time.monotonic() + 10
        for port in a.wait_port:
            if not wait_port(port, deadline):
                print("fixture not listening on port %d" % port, file=sys.stderr)
                return 1
        for p in procs:
            if p.poll() is not None:
                print("fixture exited early with status %d" % p.returncode, file=sys.stderr)
                return 1
        cfg = os.path.abspath(a.cfg)
        if a.param:
            # later assignments of a module parameter override earlier ones
            cfg = os.path.join(workdir, "run.cfg")
            with open(a.cfg) as f, open(cfg, "w") as out:
                out.write(f.read())
                out.write("\n[MODULE_PARAMETERS]\n" + "\n".join(a.param) + "\n")
        cmd = [sys.executable, os.path.join(HERE, "ttcn_run.py"), "--exe", a.exe, "--cfg", cfg,
               "--workdir", workdir, "--timeout", str(a.timeout), "--no-keep"]
        for e in a.expect:
            cmd += ["--expect", e]
        for e in a.expect_log:
            cmd += ["--expect-log", e]
        runner = subprocess.Popen(cmd + a.testcases)
        rc = runner.wait()
        return rc
    except proctree.Stopped as e:
        rc = 128 + e.sig
        if runner is not None:
            try:
                runner.wait(timeout=ttcn_run.GRACE + 2)
            except subprocess.TimeoutExpired:
                runner.kill()
                runner.wait()
        cli.say("suite_run.py: stopped by " + str(e))
        return rc
    finally:
        stopping.raising = False
        stop(procs)
        for c in a.teardown:
            subprocess.call(shlex.split(c), stdin=subprocess.DEVNULL)
        if rc != 0 and not a.no_keep:
            cli.say("logs of the failed run kept in " + ttcn_run.keep_failed(workdir))


if __name__ == "__main__":
    sys.exit(main())
