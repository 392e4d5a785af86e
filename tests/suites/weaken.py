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
Lines starting with "#" are comments. --only runs the entries named, --from
the entries from that one on; an ID that no list holds ends the script at
once (exit status 2).

One weaken.py at a time edits a checkout: a second one names the first
and waits for it (the lock is .weaken.lock at the top of the checkout);
then it takes the build tree's lock, as the make commands do. DIR must
have been configured from this checkout.

What is built is the target (default zavik) and the programs that the
rows run (those of DIR/bin that their commands name). First they are
built and the rows of all the entries are run on the tree as it is; if
any of them fails, nothing is weakened and the red rows are named (exit
status 1). Then, for each entry, the file is edited, they are built, the
rows are run, and the file is put back.
A row that fails is run once more with the check still weakened; the check
counts as caught only by rows that fail both times. Results go to stdout
and to DIR/weaken/results.tsv: ID, caught / NOT-CAUGHT / NO-MATCH /
BUILD-FAILED, the rows that caught it; the entries that did not apply
(NO-MATCH, BUILD-FAILED), those listed as unproven too, are listed again at
the end. Exit status 1 when an entry expected to be caught is not.

SIGINT, SIGTERM and SIGHUP are passed on to the build or the rows running;
once they have ended (or been killed GRACE seconds later) the file is put
back and what was built from it weakened is built again, and the exit
status is 128 + the signal's number. Where that build fails or is stopped
too, the last line says that DIR still holds the weakened check. After a
SIGKILL, the next weaken.py puts the file back (it keeps the original
text in .weaken.backup until then).
"""
import json
import os
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "scripts"))
import cli  # noqa: E402
import proctree  # noqa: E402
import tree_lock  # noqa: E402

# time the rows have to stop (suite_run.py stops its fixtures, tears down)
GRACE = 15.0


def parse_lists(paths):
    entries = []
    for path in paths:
        cur = None
        try:
            f = open(path)
        except OSError as e:
            raise SystemExit("weaken.py: %s: %s" % (path, e.strerror))
        with f:
            try:
                lines = f.read().splitlines()
            except UnicodeDecodeError as e:
                raise SystemExit("weaken.py: %s: not UTF-8 text (%s)" % (path, e.reason))
            for n, line in enumerate(lines, 1):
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
        if "nth" in e and not (e["nth"].isdigit() and int(e["nth"]) >= 1):
            raise SystemExit("%s: entry %s: nth takes a whole number of at least 1, not %r"
                             % (e["where"], e["id"], e["nth"]))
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


def run(cmd):
    """(exit status, stdout, stderr) of cmd. On a stop signal (Stopped),
    what it started ends first."""
    p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         stdin=subprocess.DEVNULL, text=True, pass_fds=tree_lock.HELD)
    try:
        out, err = p.communicate()
    except proctree.Stopped:
        proctree.end_descendants(GRACE)
        raise
    proctree.reap_orphans(0)
    return p.returncode, out, err


def rows_of(build, regex):
    """{name: command} of the rows matching regex."""
    out = run(["ctest", "--test-dir", build, "--show-only=json-v1", "-R", regex])[1]
    try:
        return {t["name"]: t.get("command") or [] for t in json.loads(out)["tests"]}
    except (ValueError, KeyError, TypeError):
        return {}


def run_rows(build, names, jobs):
    """Those of the rows named that failed. They are named one by one (a
    regex of CTest's holds at most 9 groups)."""
    regex = "|".join("^%s$" % n.replace(".", "\\.") for n in sorted(names))
    out = run(["ctest", "--test-dir", build, "-R", regex, "-j", str(jobs)])[1]
    return sorted({m.group(1) for m in map(FAILED_RE.match, out.splitlines()) if m})


def build_targets(build, targets):
    rc, out, err = run(["ninja", "-C", build] + targets)
    return rc == 0, out[-3000:] + err[-3000:]


def row_programs(build, commands):
    """The programs of build/bin that the rows' commands name, by path or,
    as found on PATH, by name (a link by what it links to), as ninja
    targets."""
    bin_ = os.path.join(build, "bin") + os.sep
    words = {os.path.normpath(w.strip("\"'")) for cmd in commands for arg in cmd
             for w in arg.split()}
    words |= {bin_ + w for w in words if "/" not in w and os.path.lexists(bin_ + w)}
    progs = {os.path.relpath(os.path.realpath(w), os.path.realpath(build))
             for w in words if w.startswith(bin_)}
    known = {ln.split(":")[0] for ln in run(["ninja", "-C", build, "-t", "targets", "all"])[1]
             .splitlines()}
    return sorted(progs & known)


def check_tree(build):
    """Ends the script with one line unless build was configured from this
    checkout."""
    try:
        with open(os.path.join(build, "CMakeCache.txt"), errors="replace") as f:
            home = next((ln.split("=", 1)[1].strip() for ln in f
                         if ln.startswith("CMAKE_HOME_DIRECTORY:")), None)
    except OSError as e:
        raise SystemExit("weaken.py: build tree %s is not configured (%s); %s makes it"
                         % (build, e.strerror, cli.make_build(build)))
    if home is None or os.path.realpath(home) != os.path.realpath(TOP):
        raise SystemExit("weaken.py: build tree %s was configured from %s, not from this "
                         "checkout %s" % (build, home, TOP))


class Restore:
    """Keeps the original text of the edited file and puts it back, also
    after a crash of an earlier run (the backup stays until restored);
    `built` is the id of the entry whose weakened text the build tree
    holds, until it is built from the restored file."""

    def __init__(self, backup, build):
        self.backup, self.build = backup, build
        self.built = None
        if os.path.exists(self.backup):
            # left by a weaken.py that was killed: the tree it built holds
            # that entry's weakened text
            entry, tree = self.restore()
            if tree == build:
                self.built = entry
            else:
                cli.say("weaken.py: put back the source that a killed weaken.py left weakened "
                        "(%s); build tree %s holds that check until it is built again"
                        % (entry, tree))

    def save(self, entry, path, text):
        with open(self.backup + ".new", "w") as f:
            f.write("%s\t%s\n%s\n%s" % (entry, self.build, path, text))
        os.replace(self.backup + ".new", self.backup)

    def restore(self):
        """Puts the file back; (entry, build tree) of the backup."""
        if not os.path.exists(self.backup):
            return None
        with open(self.backup) as f:
            entry, _, tree = f.readline().rstrip("\n").partition("\t")
            path = f.readline().rstrip("\n")
            text = f.read()
        with open(path, "w") as f:
            f.write(text)
        os.remove(self.backup)
        return entry, tree


def main():
    ap = cli.Parser(description=__doc__.split("\n\n")[1])
    ap.add_argument("lists", nargs="+")
    ap.add_argument("--build", default=os.path.join(TOP, "build"))
    ap.add_argument("--only", action="append", default=[])
    ap.add_argument("--from", dest="start")
    ap.add_argument("-j", "--jobs", type=cli.positive, default=os.cpu_count() * 3)
    ap.add_argument("--target", default="zavik")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    entries = parse_lists(a.lists)
    ids = [e["id"] for e in entries]
    unknown = [i for i in a.only + ([a.start] if a.start else []) if i not in ids]
    if unknown:
        print("weaken.py: no entry %s in %s" % (", ".join(unknown), " ".join(a.lists)),
              file=sys.stderr)
        return 2
    if a.start:
        entries = entries[ids.index(a.start):]
    if a.only:
        entries = [e for e in entries if e["id"] in a.only]
    for e in entries:
        if not os.path.isfile(os.path.join(TOP, e["file"])):
            raise SystemExit("%s: entry %s: no file %s in %s" % (e["where"], e["id"], e["file"], TOP))
    # one weaken.py at a time edits the checkout, whatever tree it builds
    tree_lock.HELD.append(tree_lock.take(os.path.join(TOP, ".weaken.lock"), "weaken.py", True,
                                         place="checkout " + TOP))
    keeper = Restore(os.path.join(TOP, ".weaken.backup"), build)
    if tree_lock.untouched(build):
        check_tree(build)  # no tree and no command making it: named at once
    tree_lock.hold(build, "weaken.py")
    check_tree(build)
    workdir = os.path.join(build, "weaken")
    os.makedirs(workdir, exist_ok=True)
    # a stop signal ends the steps below; the clean-up in `finally` runs to its end
    stopping = proctree.StopSignals(proctree.pass_on, raising=True)
    cli.watch_stdout()
    proctree.adopt_orphans()
    rc, targets, weak = 1, [a.target], None
    try:
        rows = {}  # of each entry's regex, {name: command}
        for e in entries:
            if e["rows"] not in rows:
                rows[e["rows"]] = rows_of(build, e["rows"])
            if not rows[e["rows"]]:
                raise SystemExit("weaken.py: %s: entry %s: no row matches %s"
                                 % (e["where"], e["id"], e["rows"]))
        targets += row_programs(build, [c for r in rows.values() for c in r.values()])
        rc = weaken_all(a, build, targets, rows, entries, workdir, keeper)
    except proctree.Stopped:
        pass
    except BrokenPipeError:  # stdout has gone: the end of a stop
        stopping.seen.append(signal.SIGPIPE)
    finally:
        stopping.raising = False
        keeper.restore()
        # the weakened objects give way to the restored source's; a second
        # stop signal stops that build too
        if keeper.built:
            weak, keeper.built = keeper.built, None
            stopping.raising = True
            try:
                ok, log = build_targets(build, targets)
            except proctree.Stopped:
                ok, log = False, ""
            stopping.raising = False
            if ok:
                weak = None
            else:
                cli.say(log.rstrip())
    if stopping.seen and cli.stdout_closed():
        stopping.seen[0] = signal.SIGPIPE
    how = "stopped by %s; " % signal.Signals(stopping.seen[0]).name if stopping.seen else ""
    if weak:
        cli.say("weaken.py: %sthe source is as it was, but build tree %s still holds the weakened "
                "check %s: ninja -C %s %s builds it from the source" % (
                    how, build, weak, build, " ".join(targets)))
        return 128 + stopping.seen[0] if stopping.seen else 1
    if stopping.seen:
        if stopping.seen[0] != signal.SIGPIPE:
            cli.say("weaken.py: %sthe tree is as it was" % how)
        return 128 + stopping.seen[0]
    return rc


def weaken_all(a, build, targets, rows, entries, workdir, keeper):
    ok, log = build_targets(build, targets)
    if not ok:
        cli.say(log)
        print("weaken.py: %s does not build on the tree as it is" % " ".join(targets))
        return 1
    red = run_rows(build, {n for r in rows.values() for n in r}, a.jobs) if entries else []
    if red:
        print("weaken.py: rows red on the tree as it is, nothing weakened: " + " ".join(red))
        return 1
    results = open(os.path.join(workdir, "results.tsv"), "a")
    missed = 0
    not_applied = []
    for e in entries:
        path = os.path.join(TOP, e["file"])
        with open(path) as f:
            orig = f.read()
        new = weakened(orig, e)
        t0 = time.monotonic()
        if new is None:
            status, red = "NO-MATCH", []
        else:
            keeper.save(e["id"], path, orig)
            try:
                with open(path, "w") as f:
                    f.write(new)
                keeper.built = e["id"]
                ok, log = build_targets(build, targets)
                if not ok:
                    status, red = "BUILD-FAILED", []
                    cli.say(log)
                else:
                    red = run_rows(build, rows[e["rows"]], a.jobs)
                    if red:
                        again = run_rows(build, red, a.jobs)
                        red = [r for r in red if r in again]
                    status = "caught" if red else "NOT-CAUGHT"
            finally:
                keeper.restore()
        want = e.get("expect", "caught")
        if status != "caught" and not want.startswith("unproven"):
            missed += 1
        if status in ("NO-MATCH", "BUILD-FAILED"):
            not_applied.append((e, status))
        if status == "caught" and want.startswith("unproven"):
            status = "caught (listed as unproven)"
        line = "%s\t%s\t%s" % (e["id"], status, " ".join(red))
        print("%s   [%.0f s]" % (line, time.monotonic() - t0), flush=True)
        results.write(line + "\n")
        results.flush()
    if not_applied:
        print("\n%d entries not applied (find does not occur as asked, or the build failed):"
              % len(not_applied))
        for e, status in not_applied:
            want = e.get("expect", "caught")
            print("  %-40s %-13s %-19s %s" % (e["id"], status, "listed as unproven" if
                                            want.startswith("unproven") else "expected caught",
                                            e["where"]))
    return 1 if missed else 0


if __name__ == "__main__":
    cli.run(main)
