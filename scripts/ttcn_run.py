#!/usr/bin/env python3
"""Run a Titan executable under ttcn3_start and judge the verdicts.

Usage: ttcn_run.py --exe EXE --cfg CFG [--workdir DIR] [--timeout S]
                   [--expect TC=VERDICT[:REASON]]... [--expect-log TC=REGEX]...
                   [TC...]

Prints one line per test case ("TC verdict reason") and a closing
"N passed, N failed" line. Without --expect every verdict must be pass.
With --expect, each named test case must end with that verdict and, when
REASON is given, a reason that starts with it; unnamed ones must pass.
With --expect-log, REGEX (Python syntax) must also match the log of that
test case: the main test component's log from the test case's start to
its end, with the lines that the other components logged in that time.
A test case with such patterns fails when that log is missing (no log of
the main component, or no start line of the test case in it).
Exit status 0 only when every verdict is as expected and at least one
test case ran. A failed run's working directory is copied to
DIR.failed-<time> (the last few are kept) and the copy is named, so that
the next run does not overwrite its logs; --no-keep leaves that to the
caller. When ZAVIK_MCTR_PORT is set (scripts/netns_run.py), the main
controller listens on that port.

ttcn3_start runs in a session of its own, and starts the main controller
and the executors in sessions of theirs: SIGINT, SIGTERM and SIGHUP are
passed on to every process of the run (orphans too: this script is their
reaper), and whatever still runs GRACE seconds later is killed, as is
everything at the time-out and whatever is left at the end; after a stop
signal the exit status is 128 + its number.
"""
import argparse
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import proctree

GRACE = 1.0
VERDICT_RE = re.compile(r"Test case (\S+) finished\. Verdict: (\w+)(?: reason: (.*))?")


def parse_expect(items):
    exp = {}
    for it in items:
        tc, _, rest = it.partition("=")
        verdict, _, reason = rest.partition(":")
        exp[tc] = (verdict, reason if reason else None)
    return exp


def parse_expect_log(items):
    """TC=REGEX items: {short TC name: [compiled regex, ...]}."""
    exp = {}
    for it in items:
        tc, sep, rx = it.partition("=")
        if not sep or not rx:
            raise ValueError("--expect-log wants TC=REGEX, got %r" % it)
        exp.setdefault(tc.split(".")[-1], []).append(re.compile(rx, re.M))
    return exp


STAMP_RE = re.compile(r"^(\d\d:\d\d:\d\d\.\d+) ")
LOG_NAME_RE = re.compile(r"^.+\.[^.]+-(mtc|\d+)\.log$")


class NoLog(Exception):
    """A test case's log is missing, so no pattern can be matched against it."""


def tc_log(workdir, tc):
    """The log of test case tc (short name) of a run in workdir: the main
    test component's lines from its start to its end, then the lines the
    parallel components logged in that time. Raises NoLog, saying what is
    missing, without the main component's log or tc's start line in it."""
    mtc, ptcs = None, []
    for name in sorted(os.listdir(workdir)):
        m = LOG_NAME_RE.match(name)
        if m:
            if m.group(1) == "mtc":
                mtc = os.path.join(workdir, name)
            else:
                ptcs.append(os.path.join(workdir, name))
    if mtc is None:
        raise NoLog("no log of the main test component in " + workdir)
    start_re = re.compile(r" - Test case %s started\." % re.escape(tc))
    end_re = re.compile(r" - Test case %s finished\." % re.escape(tc))
    lines, first, last = [], None, None
    with open(mtc, errors="replace") as f:
        for line in f:
            if first is None:
                if start_re.search(line):
                    first = line[:15]
                    lines.append(line)
                continue
            lines.append(line)
            if end_re.search(line):
                last = line[:15]
                break
    if first is None:
        raise NoLog("no start line of test case %s in %s" % (tc, mtc))
    for p in ptcs:
        with open(p, errors="replace") as f:
            for line in f:
                m = STAMP_RE.match(line)
                if m and m.group(1) >= first and (last is None or m.group(1) <= last):
                    lines.append(line)
    return "".join(lines)


def expectation_met(verdict, reason, want, log_res=(), log_text=lambda: ""):
    """True when verdict and reason meet want = (verdict, reason prefix or
    None) and every regex of log_res matches the test case's log; log_text
    is called only then (tc_log raises NoLog)."""
    want_v, want_r = want
    if verdict != want_v or (want_r is not None and not reason.startswith(want_r)):
        return False
    if log_res:
        text = log_text()
        return all(r.search(text) for r in log_res)
    return True


KEEP_FAILED = 5


def keep_failed(workdir):
    """Copies workdir to workdir.failed-<time>, drops all but the last
    KEEP_FAILED such copies and returns the copy's path."""
    workdir = os.path.abspath(workdir)
    dest = "%s.failed-%s" % (workdir, time.strftime("%Y%m%d-%H%M%S"))
    n = 1
    while os.path.exists(dest):
        n += 1
        dest = "%s.failed-%s-%d" % (workdir, time.strftime("%Y%m%d-%H%M%S"), n)
    shutil.copytree(workdir, dest, symlinks=True)
    for old in sorted(glob.glob(glob.escape(workdir) + ".failed-*"), key=os.path.getmtime)[:-KEEP_FAILED]:
        shutil.rmtree(old, ignore_errors=True)
    return dest


def run_to_end(proc, deadline, stopped):
    """(output, timed out) of proc once it and all that holds its output
    have ended; at the deadline, or GRACE seconds after the first stop
    signal, every process it started is killed."""
    stop_at = None
    while True:
        if stopped and stop_at is None:
            stop_at = time.monotonic() + GRACE
        limit = deadline if stop_at is None else min(deadline, stop_at)
        try:
            out, _ = proc.communicate(timeout=max(0.0, min(limit - time.monotonic(), 0.2)))
            return out, False
        except subprocess.TimeoutExpired:
            proctree.reap_orphans(proc.pid)
            if time.monotonic() >= limit:
                proctree.kill_descendants()
                out, _ = proc.communicate()
                return out, not stopped


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--cfg", required=True)
    ap.add_argument("--workdir")
    ap.add_argument("--timeout", type=float, default=600)
    ap.add_argument("--expect", action="append", default=[])
    ap.add_argument("--expect-log", action="append", default=[])
    ap.add_argument("--quiet", action="store_true")
    ap.add_argument("--no-keep", action="store_true",
                    help="do not copy the working directory of a failed run")
    ap.add_argument("testcases", nargs="*")
    a = ap.parse_args()

    exe = os.path.abspath(a.exe)
    cfg = os.path.abspath(a.cfg)
    # in a namespace of netns_run.py /tmp ends with the run: logs of a failed
    # run are kept in the working directory instead
    workdir = a.workdir or tempfile.mkdtemp(
        prefix="ttcn-", dir=os.getcwd() if os.environ.get("ZAVIK_NETNS") == "1" else None)
    os.makedirs(workdir, exist_ok=True)
    expect = parse_expect(a.expect)
    try:
        expect_log = parse_expect_log(a.expect_log)
    except (ValueError, re.error) as e:
        ap.error(str(e))
    mctr_port = os.environ.get("ZAVIK_MCTR_PORT")
    if mctr_port:
        # later sections add to earlier ones
        run_cfg = os.path.join(workdir, "mctr-" + os.path.basename(cfg))
        with open(cfg) as f, open(run_cfg, "w") as out:
            out.write(f.read() + "\n[MAIN_CONTROLLER]\nTCPPort := %d\n" % int(mctr_port))
        cfg = run_cfg

    cmd = ["ttcn3_start", exe, cfg] + a.testcases
    env = dict(os.environ)
    # logger plug-ins (JUnit) are loaded from Titan's library directory
    env["LD_LIBRARY_PATH"] = ":".join(p for p in ["/usr/lib/titan", env.get("LD_LIBRARY_PATH")] if p)
    # the stop signals go to every process of the run, whatever its session
    stopped = proctree.StopSignals(proctree.pass_on).seen
    proctree.adopt_orphans()
    proc = subprocess.Popen(cmd, cwd=workdir, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            text=True, errors="replace", start_new_session=True)
    if stopped:
        proctree.pass_on(stopped[0])
    out, timed_out = run_to_end(proc, time.monotonic() + a.timeout, stopped)
    # nothing of the run outlives it (a daemon that let go of the output)
    proctree.kill_descendants()
    if stopped:
        out += "\nttcn_run: stopped by %s\n" % signal.Signals(stopped[0]).name
    elif timed_out:
        out += "\nttcn_run: timed out after %.0f s\n" % a.timeout
    with open(os.path.join(workdir, "console.txt"), "w") as f:
        f.write(out)

    results = []
    for line in out.splitlines():
        m = VERDICT_RE.search(line)
        if m:
            results.append((m.group(1), m.group(2), (m.group(3) or "").strip()))

    passed = failed = 0
    for tc, verdict, reason in results:
        short = tc.split(".")[-1]
        want_v, want_r = expect.get(tc, expect.get(short, ("pass", None)))
        log_res = expect_log.get(short, [])
        missing = ""
        try:
            ok = expectation_met(verdict, reason, (want_v, want_r), log_res,
                                 lambda: tc_log(workdir, short))
        except NoLog as e:
            ok, missing = False, "; its log patterns cannot be checked: %s" % e
        mark = "ok  " if ok else "FAIL"
        extra = "" if ok else "   (expected %s%s%s%s)" % (
            want_v, ": " + want_r if want_r else "",
            "".join(", log /%s/" % r.pattern for r in log_res), missing)
        print("%s %-40s %-6s %s%s" % (mark, short, verdict, reason, extra))
        if ok:
            passed += 1
        else:
            failed += 1
    seen = {tc.split(".")[-1] for tc, _, _ in results}
    for tc in list(expect) + [t for t in expect_log if t not in expect]:
        if tc.split(".")[-1] not in seen:
            print("FAIL %-40s did not run" % tc)
            failed += 1
    if not results:
        print("no test case ran; console output follows", file=sys.stderr)
        print(out[-4000:], file=sys.stderr)
        failed += 1
    if failed and not a.no_keep and a.workdir:
        print("logs of the failed run kept in " + keep_failed(workdir), file=sys.stderr)
    elif failed and not a.quiet:
        print("logs in " + workdir, file=sys.stderr)
    print("%d passed, %d failed" % (passed, failed))
    if not failed and not a.workdir:
        shutil.rmtree(workdir, ignore_errors=True)
    if stopped:
        return 128 + stopped[0]
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
