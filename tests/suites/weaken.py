#!/usr/bin/env python3
"""Weaken checks of the test modules one at a time and see which rows fail.

Usage: weaken.py [--build DIR] [--only ID]... [--from ID] [-j N] [--target T] LIST...

A LIST file holds entries, each opened by a line "== ID" and followed by
"key: value" lines:
  file:    source file, relative to the top of the checkout
  find:    the text to weaken (must occur once; "\\n" stands for a line break)
  after:   optional: find is looked for only after the first occurrence of this
  nth:     optional: with several occurrences, the n-th one (1 = first)
  replace: what stands there instead
  rows:    regex (CTest -R) of the rows that are run
  expect:  optional: "caught" (default) or "unproven" with the reason why
Lines starting with "#" are comments.

For each entry the file is edited, the target (default zavik) is built, the
rows are run, and the file is put back. A row that fails is run once more
with the check still weakened; the check counts as caught only by rows that
fail both times. Results go to stdout and to DIR/weaken/results.tsv:
ID, caught / NOT-CAUGHT / NO-MATCH / BUILD-FAILED, the rows that caught it.
Exit status 1 when an entry expected to be caught is not.
"""
import argparse
import os
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))


def parse_lists(paths):
    entries = []
    for path in paths:
        cur = None
        with open(path) as f:
            for n, line in enumerate(f, 1):
                line = line.rstrip("\n")
                if not line.strip() or line.lstrip().startswith("#"):
                    continue
                if line.startswith("== "):
                    cur = {"id": line[3:].strip(), "where": "%s:%d" % (path, n)}
                    entries.append(cur)
                    continue
                key, sep, val = line.partition(":")
                if cur is None or not sep:
                    raise SystemExit("%s:%d: expected '== ID' or 'key: value'" % (path, n))
                cur[key.strip()] = val[1:] if val.startswith(" ") else val
    for e in entries:
        for k in ("file", "find", "replace", "rows"):
            if k not in e:
                raise SystemExit("%s: entry %s has no '%s'" % (e["where"], e["id"], k))
        for k in ("find", "replace", "after"):
            if k in e:
                e[k] = e[k].replace("\\n", "\n")
    return entries


def weakened(text, e):
    """text with entry e applied, or None when find does not occur as asked."""
    start = 0
    if "after" in e:
        start = text.find(e["after"])
        if start < 0:
            return None
    hits = [m.start() for m in re.finditer(re.escape(e["find"]), text[start:])]
    if "nth" in e:
        k = int(e["nth"]) - 1
        if k >= len(hits):
            return None
        at = start + hits[k]
    elif len(hits) == 1:
        at = start + hits[0]
    else:
        return None
    return text[:at] + e["replace"] + text[at + len(e["find"]):]


FAILED_RE = re.compile(r"^\s*\d+ - (\S+) \(")


def run_rows(build, regex, jobs):
    """Names of the rows matching regex that failed."""
    out = subprocess.run(["ctest", "--test-dir", build, "-R", regex, "-j", str(jobs)],
                         capture_output=True, text=True).stdout
    if "No tests were found" in out:
        raise SystemExit("no rows match " + regex)
    return sorted({m.group(1) for m in map(FAILED_RE.match, out.splitlines()) if m})


def build_target(build, target):
    p = subprocess.run(["ninja", "-C", build, target], capture_output=True, text=True)
    return p.returncode == 0, p.stdout[-3000:] + p.stderr[-3000:]


class Restore:
    """Keeps the original text of the edited file and puts it back, also
    after a crash of an earlier run (the backup stays until restored)."""

    def __init__(self, workdir):
        self.backup = os.path.join(workdir, "backup")
        if os.path.exists(self.backup):
            self.restore()

    def save(self, path, text):
        with open(self.backup, "w") as f:
            f.write(path + "\n" + text)

    def restore(self):
        with open(self.backup) as f:
            path = f.readline().rstrip("\n")
            text = f.read()
        with open(path, "w") as f:
            f.write(text)
        os.remove(self.backup)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[1])
    ap.add_argument("lists", nargs="+")
    ap.add_argument("--build", default=os.path.join(TOP, "build"))
    ap.add_argument("--only", action="append", default=[])
    ap.add_argument("--from", dest="start")
    ap.add_argument("-j", "--jobs", type=int, default=os.cpu_count() * 3)
    ap.add_argument("--target", default="zavik")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    entries = parse_lists(a.lists)
    if a.only:
        entries = [e for e in entries if e["id"] in a.only]
    if a.start:
        ids = [e["id"] for e in entries]
        entries = entries[ids.index(a.start):]
    workdir = os.path.join(build, "weaken")
    os.makedirs(workdir, exist_ok=True)
    keeper = Restore(workdir)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(130))
    results = open(os.path.join(workdir, "results.tsv"), "a")
    missed = 0
    try:
        for e in entries:
            path = os.path.join(TOP, e["file"])
            with open(path) as f:
                orig = f.read()
            new = weakened(orig, e)
            t0 = time.monotonic()
            if new is None:
                status, rows = "NO-MATCH", []
            else:
                keeper.save(path, orig)
                with open(path, "w") as f:
                    f.write(new)
                try:
                    ok, log = build_target(build, a.target)
                    if not ok:
                        status, rows = "BUILD-FAILED", []
                        print(log, file=sys.stderr)
                    else:
                        rows = run_rows(build, e["rows"], a.jobs)
                        if rows:
                            again = run_rows(build, "^(%s)$" % "|".join(map(re.escape, rows)), a.jobs)
                            rows = [r for r in rows if r in again]
                        status = "caught" if rows else "NOT-CAUGHT"
                finally:
                    keeper.restore()
            want = e.get("expect", "caught")
            if status != "caught" and not want.startswith("unproven"):
                missed += 1
            if status == "caught" and want.startswith("unproven"):
                status = "caught (listed as unproven)"
            line = "%s\t%s\t%s" % (e["id"], status, " ".join(rows))
            print("%s   [%.0f s]" % (line, time.monotonic() - t0), flush=True)
            results.write(line + "\n")
            results.flush()
    finally:
        build_target(build, a.target)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
