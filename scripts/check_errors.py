#!/usr/bin/env python3
"""Runs COMMAND, then checks the run-time error texts of test cases.

Usage: check_errors.py --workdir DIR [--error TC=TEXT]... [--warning TC=TEXT]...
                       [--warning-count TC=N:TEXT]... -- COMMAND...

Exits with COMMAND's status when that is non-zero. Otherwise each test case
named with --error must show "Dynamic test case error: " followed by a text
that contains TEXT in the MTC log (*-mtc.log in DIR) between its start and
finish lines; with --warning, "Warning: " followed by such a text, from any
component, in the console output (console.txt in DIR); with
--warning-count, exactly N such warnings.
"""
import argparse
import glob
import os
import re
import subprocess
import sys


def scan(path, pattern):
    """Texts matching pattern, by the test case running when they appear."""
    found = {}
    current = None
    with open(path, errors="replace") as f:
        for line in f:
            m = re.search(r"Test case (\S+) started", line)
            if m:
                current = m.group(1)
                found.setdefault(current, [])
                continue
            if re.search(r"Test case \S+ finished", line):
                current = None
                continue
            m = re.search(pattern, line)
            if m and current:
                found[current].append(m.group(1))
    return found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--error", action="append", default=[])
    ap.add_argument("--warning", action="append", default=[])
    ap.add_argument("--warning-count", action="append", default=[])
    ap.add_argument("command", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = a.command[1:] if a.command[:1] == ["--"] else a.command
    rc = subprocess.call(cmd)
    if rc != 0:
        return rc

    logs = glob.glob(os.path.join(a.workdir, "*-mtc.log"))
    if not logs:
        print("check_errors: no MTC log in " + a.workdir)
        return 1
    errors = scan(logs[0], r"Dynamic test case error: (.*)")
    console = os.path.join(a.workdir, "console.txt")
    warnings = scan(console, r"Warning: (.*)") if a.warning or a.warning_count else {}
    failed = 0
    for kind, items, found in (("error", a.error, errors), ("warning", a.warning, warnings)):
        for item in items:
            tc, _, text = item.partition("=")
            got = found.get(tc, [])
            if any(text in e for e in got):
                print("ok   %-40s %s text found" % (tc, kind))
            else:
                print("FAIL %-40s expected %s text %r, got %r" % (tc, kind, text, got))
                failed += 1
    for item in a.warning_count:
        tc, _, rest = item.partition("=")
        n, _, text = rest.partition(":")
        got = [w for w in warnings.get(tc, []) if text in w]
        if tc in warnings and len(got) == int(n):
            print("ok   %-40s %d warnings %r" % (tc, len(got), text))
        else:
            print("FAIL %-40s expected %s warnings %r, got %d%s" % (
                tc, n, text, len(got), "" if tc in warnings else " (test case not run)"))
            failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
