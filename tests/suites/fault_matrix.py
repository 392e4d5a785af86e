#!/usr/bin/env python3
"""Does each fault row's expectation catch its own fault only?

Usage: fault_matrix.py run   [--build DIR] [--family F]... [--fault NAME]... [-j N]
       fault_matrix.py check [--build DIR] [--family F]... [--alike FILE]

The fault rows of the suites are read from CTest (`ctest --show-only`): a
row runs test cases against a fixture started with --fault=NAME and expects
verdicts, reason prefixes and log patterns (several rows may run one fault:
server_fault_<fault>.<tail>). Rows whose commands differ only
in the fault, the test cases and the expectations form a family (server,
poold, client, client_shell).

run: every fault the family's fixture lists (--list-faults) is run against
every test case that a row of the family expects to fail, one run each, in
the row's own set-up (netns, pcscd, parameters). The results (verdict,
reason, logs) stay under DIR/fault_matrix/<family>/<fault>/<test case>/.

check: for each row, each test case it expects to fail or end in error, and
each other fault of the family that fails that test case in the matrix, the
row's expectation (ttcn_run.expectation_met) must not be met by that run:
otherwise the row would stay green with its own check gone while that other
fault still failed. Prints each pair tried and each pair whose expectation
the other fault also meets; exit status 1 if there is any such pair that
the file of alike faults does not list, if a listed pair is one no longer
(stale: no row of either fault meets the other's run of that test case,
the family runs no such fault or test case, or there is no such family), if a run is missing (no
run, or no verdict in it: the pairs of every fault of the family's fixture
and every test case its rows expect to fail) or if only a run's log could
tell the pair apart and the log is missing.

The file of alike faults (--alike, default alike_faults.txt beside this
script) lists the pairs of faults that no row can tell apart on a test
case, each opened by a line "== FAMILY TEST-CASE FAULT FAULT" and followed
by "reason: one check: ..." (the one check of the test case that catches
both, and why no later step tells them apart) or "reason: after the test
case: ..." (they part only after the test case has ended). A listed pair
covers the rows of either fault. Lines starting with "#" are comments.

A --family that names no family, or a --fault that the fixtures of the
families chosen do not list, ends either command (exit status 2): at
once where the tree can tell, before `run` waits for the build tree's
lock; otherwise (the tree held by a command that is building it, say)
`run` waits for the lock and then judges them. A tree that is missing or
not built ends either command with one line (exit status 1).

SIGINT, SIGTERM and SIGHUP stop `run`: they are passed on to the runs,
whatever still runs GRACE seconds later is killed, and the exit status is
128 + the signal's number.
"""
import functools
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "scripts"))
import cli  # noqa: E402
import proctree  # noqa: E402
import tree_lock  # noqa: E402
import ttcn_run  # noqa: E402

GRACE = 15.0  # time the runs have to stop (suite_run.py tears down)
STOP = threading.Event()  # set once `run` is stopped: no run starts after it


class Unready(SystemExit):
    """The build tree cannot tell the rows or the faults (missing, not
    built, or being built): one line naming it and what makes it."""

    def __init__(self, build, why):
        super().__init__("fault_matrix.py: build tree %s %s; %s makes it"
                         % (build, why, cli.make_build(build)))


FAULT_RE = re.compile(r"--fault=([\w-]+)")
ROW_RE = re.compile(r"^(\w+?)_fault_([\w.-]+)$")


class Row:
    """A fault row: its name, family, fault, command and expectations."""

    def __init__(self, name, family, fault, cmd, timeout):
        self.name, self.family, self.fault, self.timeout = name, family, fault, timeout
        self.cmd = cmd
        i = next(k for k, c in enumerate(cmd) if c.endswith("suite_run.py"))
        self.head, args = cmd[:i + 1], cmd[i + 1:]
        self.opts, self.cases, self.expect, self.expect_log = [], [], [], []
        k = 0
        while k < len(args):
            a = args[k]
            if a in ("--expect", "--expect-log"):
                (self.expect if a == "--expect" else self.expect_log).append(args[k + 1])
                k += 2
            elif a.startswith("--") and a not in ("--netns", "--private-run", "--no-keep"):
                self.opts += [a, args[k + 1]]
                k += 2
            elif a.startswith("--"):
                self.opts.append(a)
                k += 1
            else:
                self.cases.append(a)
                k += 1
        self.workdir = self.opts[self.opts.index("--workdir") + 1]
        self.want = ttcn_run.parse_expect(self.expect)
        self.want_log = ttcn_run.parse_expect_log(self.expect_log)

    def failing_cases(self):
        """Short names of the test cases this row expects to fail or err."""
        return [tc.split(".")[-1] for tc, (v, _) in self.want.items() if v in ("fail", "error")]

    def fault_program(self):
        """The fixture program that takes the fault switch, as a path."""
        for v in self.opts:
            if "--fault=" in v:
                word = v.split('"')[1] if '"' in v else v
                prog = word.split()[0]
                if not os.path.isabs(prog):
                    prog = os.path.join(os.path.dirname(self.exe()), prog)
                return prog
        raise ValueError("no fault switch in row " + self.name)

    def exe(self):
        return self.opts[self.opts.index("--exe") + 1]

    def module(self):
        return next(c for c in self.cases).split(".")[0]

    def command(self, fault, cases, workdir):
        """The row's command with another fault, test cases and workdir,
        without expectations and without keeping failed runs' logs."""
        opts = [FAULT_RE.sub("--fault=" + fault, o).replace(self.workdir, workdir) for o in self.opts]
        return self.head + opts + ["--no-keep"] + ["%s.%s" % (self.module(), c) for c in cases]


def load_rows(build):
    if not os.path.isdir(build):
        raise Unready(build, "does not exist")
    p = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"],
                       capture_output=True, text=True)
    try:
        if p.returncode:
            raise ValueError
        tests = json.loads(p.stdout)["tests"]
    except (ValueError, KeyError, TypeError):
        said = " ".join((p.stderr + p.stdout).split())[:300]
        raise Unready(build, "gives no tests (ctest: %s)" % (said or "exit status %d" % p.returncode))
    rows = []
    for t in tests:
        m = ROW_RE.match(t["name"])
        cmd = t.get("command") or []
        if not m or not any(c.endswith("suite_run.py") for c in cmd):
            continue
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        # the fault is the fixture's switch: several rows may run one fault
        fault = next((f.group(1) for f in map(FAULT_RE.search, cmd) if f), m.group(2))
        rows.append(Row(t["name"], m.group(1), fault, cmd, props.get("TIMEOUT", 240)))
    return rows


def families(rows, wanted):
    fam = {}
    for r in rows:
        if not wanted or r.family in wanted:
            fam.setdefault(r.family, []).append(r)
    return fam


@functools.lru_cache(maxsize=None)
def list_faults(prog, build):
    try:
        p = subprocess.run([prog, "--list-faults"], capture_output=True, text=True)
    except OSError as e:
        raise Unready(build, "has no fixture %s (%s)" % (prog, e.strerror))
    if p.returncode:
        raise Unready(build, "has a fixture %s that lists no faults (%s)" % (
            prog, " ".join(p.stderr.split())[:300] or "exit status %d" % p.returncode))
    return [ln.split()[0] for ln in p.stdout.splitlines() if ln.strip()]


def result_of(workdir, tc):
    """(verdict, reason) of test case tc in a finished run, or None."""
    try:
        with open(os.path.join(workdir, "console.txt"), errors="replace") as f:
            for line in f:
                m = ttcn_run.VERDICT_RE.search(line)
                if m and m.group(1).split(".")[-1] == tc:
                    return m.group(2), (m.group(3) or "").strip()
    except OSError:
        pass
    return None


REASONS = ("one check: ", "after the test case: ")


def load_alike(path):
    """{(family, test case, frozenset of the two faults): "path:line"} of
    the file of alike faults."""
    pairs, cur = {}, None
    try:
        f = open(path)
    except OSError as e:
        raise SystemExit("fault_matrix.py: %s: %s" % (path, e.strerror))
    with f:
        try:
            lines = f.read().splitlines()
        except UnicodeDecodeError as e:
            raise SystemExit("fault_matrix.py: %s: not UTF-8 text (%s)" % (path, e.reason))
        for n, line in enumerate(lines, 1):
            where = "%s:%d" % (path, n)
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            if line.startswith("== "):
                words = line[3:].split()
                if len(words) != 4 or words[2] == words[3]:
                    raise SystemExit("%s: expected '== FAMILY TEST-CASE FAULT FAULT'" % where)
                if cur and "reason" not in cur:
                    raise SystemExit("%s: pair has no reason" % cur["where"])
                key = (words[0], words[1], frozenset(words[2:]))
                if key in pairs:
                    raise SystemExit("%s: pair listed already at %s" % (where, pairs[key]))
                pairs[key] = where
                cur = {"where": where}
            elif cur is not None and line.startswith("reason: ") and "reason" not in cur:
                if not line[8:].startswith(REASONS):
                    raise SystemExit("%s: a reason starts with %s" % (where, " or ".join(
                        repr(r.strip()) for r in REASONS)))
                cur["reason"] = line[8:]
            else:
                raise SystemExit("%s: expected '== FAMILY TEST-CASE FAULT FAULT' or one "
                                 "'reason: ...'" % where)
    if cur and "reason" not in cur:
        raise SystemExit("%s: pair has no reason" % cur["where"])
    return pairs


def do_run(args):
    cmd, workdir, timeout = args
    if STOP.is_set():
        return None
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    with open(os.path.join(workdir, "matrix-run.txt"), "w") as f:
        try:
            subprocess.run(cmd, stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                           timeout=timeout, pass_fds=tree_lock.HELD)
        except subprocess.TimeoutExpired:
            f.write("fault_matrix: timed out\n")
    return workdir


def cmd_run(a, fam):
    jobs = []
    for family, rows in sorted(fam.items()):
        cases = sorted({c for r in rows for c in r.failing_cases()})
        faults = list_faults(rows[0].fault_program(), a.build)
        if a.fault:
            faults = [f for f in faults if f in a.fault]
        for fault in faults:
            for tc in cases:
                workdir = os.path.join(a.out, family, fault, tc)
                jobs.append((rows[0].command(fault, [tc], workdir), workdir, rows[0].timeout))
    print("%d runs" % len(jobs), flush=True)
    done = 0
    stopping = proctree.StopSignals(proctree.pass_on, raising=True)
    cli.watch_stdout()
    proctree.adopt_orphans()
    ex = ThreadPoolExecutor(a.jobs)
    try:
        for workdir in ex.map(do_run, jobs):
            done += 1
            res = result_of(workdir, os.path.basename(workdir))
            print("[%d/%d] %s: %s" % (done, len(jobs), os.path.relpath(workdir, a.out),
                                      "%s %s" % res if res else "no verdict"), flush=True)
    except (proctree.Stopped, BrokenPipeError) as e:
        # the runs have the signal (a closed stdout: SIGTERM); none starts after it
        sig = e.sig if isinstance(e, proctree.Stopped) and not cli.stdout_closed() \
            else signal.SIGPIPE
        STOP.set()
        stopping.raising = False
        if sig == signal.SIGPIPE:
            proctree.signal_all(proctree.descendants(), signal.SIGTERM)
        proctree.end_descendants(GRACE)
        ex.shutdown(cancel_futures=True)
        if sig != signal.SIGPIPE:
            cli.say("fault_matrix.py: stopped by %s after %d of %d runs"
                    % (signal.Signals(sig).name, done, len(jobs)))
        return 128 + sig
    stopping.raising = False
    ex.shutdown()
    return 0


def cmd_check(a, fam, known):
    alike = load_alike(a.alike)
    bad = tried = missing = nolog = listed = stale = 0
    seen, undecided = set(), set()  # listed pairs met; pairs only a missing log could decide
    for family, rows in sorted(fam.items()):
        base = os.path.join(a.out, family)
        # what `run` runs: every fault of the fixture against every test case
        # a row of the family expects to fail
        faults = list_faults(rows[0].fault_program(), a.build)
        cases = sorted({c for r in rows for c in r.failing_cases()})
        if not os.path.isdir(base):
            print("MISSING %s: no matrix runs in %s (%d faults, %d test cases; "
                  "fault_matrix.py run --family %s)" % (family, base, len(faults), len(cases), family))
            missing += len(faults) * len(cases)
            continue
        results = {}
        for g in faults:
            for tc in cases:
                wd = os.path.join(base, g, tc)
                results[g, tc] = res = result_of(wd, tc)
                if res is None:
                    print("MISSING %s %s %s: %s" % (family, g, tc, "no verdict in " + wd
                                                    if os.path.isdir(wd) else "no matrix run"))
                    missing += 1
        for r in rows:
            for tc in r.failing_cases():
                want = r.want.get(tc, r.want.get("%s.%s" % (r.module(), tc)))
                log_res = r.want_log.get(tc, [])
                for g in faults:
                    res = results[g, tc]
                    if g == r.fault or res is None or res[0] not in ("fail", "error"):
                        continue
                    wd = os.path.join(base, g, tc)
                    key = (family, tc, frozenset((r.fault, g)))
                    try:
                        met = ttcn_run.expectation_met(res[0], res[1], want, log_res,
                                                       lambda: ttcn_run.tc_log(wd, tc))
                    except ttcn_run.NoLog as e:
                        # only the log could tell them apart, and it is not there
                        print("NO-LOG %s %s with %s: %s" % (r.name, tc, g, e))
                        nolog += 1
                        undecided.add(key)
                        continue
                    tried += 1
                    label, note = "ok  ", ""
                    if met and key in alike:
                        label, note = "ALIKE", " (listed at %s)" % alike[key]
                        listed += 1
                        seen.add(key)
                    elif met:
                        label = "SAME"
                        bad += 1
                    print("%s %s %s with %s: %s %s%s" % (label, r.name, tc, g, res[0],
                                                        res[1][:100], note))
        for key, where in alike.items():
            fam_, tc, pair = key
            if fam_ != family or key in seen or key in undecided:
                continue
            gone = [x for x in sorted(pair) if x not in faults] + ([tc] if tc not in cases else [])
            if gone:
                why = "the family runs no " + ", ".join(gone)
            elif any(results[g, tc] is None for g in pair):
                continue  # a run is missing: counted above
            else:
                why = "no row of either fault meets the other's run"
            print("STALE %s %s %s: %s (%s)" % (family, tc, " ".join(sorted(pair)), why, where))
            stale += 1
    for (family, tc, pair), where in sorted(alike.items()):
        if family not in known:
            print("STALE %s %s %s: no family %s (%s)" % (family, tc, " ".join(sorted(pair)),
                                                         family, where))
            stale += 1
    print("%d pairs tried, %d met by another fault and not listed alike, %d listed alike, "
          "%d listed alike no longer, %d runs missing, %d without a log"
          % (tried, bad, listed, stale, missing, nolog))
    return 1 if bad or stale or missing or nolog else 0


def chosen(a):
    """The rows of the families asked for, by family, and the names of all
    the families; a family or a fault that names nothing known ends the
    script (status 2)."""
    rows = load_rows(a.build)
    if not rows:
        raise Unready(a.build, "has no fault rows")
    known = {r.family for r in rows}
    unknown = sorted(set(a.family) - known)
    if unknown:
        print("fault_matrix.py: no family %s (families: %s)" % (", ".join(unknown), ", ".join(sorted(known))),
              file=sys.stderr)
        sys.exit(2)
    fam = families(rows, set(a.family))
    listed = {f for rs in fam.values() for f in list_faults(rs[0].fault_program(), a.build)}
    unknown = sorted(set(a.fault) - listed)
    if unknown:
        print("fault_matrix.py: no fault %s in the fixtures of %s" % (", ".join(unknown), ", ".join(sorted(fam))),
              file=sys.stderr)
        sys.exit(2)
    return fam, known


def main():
    ap = cli.Parser(description=__doc__.split("\n\n")[1])
    ap.add_argument("what", choices=["run", "check"])
    ap.add_argument("--build", default=os.path.join(TOP, "build"))
    ap.add_argument("--family", action="append", default=[])
    ap.add_argument("--fault", action="append", default=[])
    ap.add_argument("--alike", default=os.path.join(HERE, "alike_faults.txt"))
    ap.add_argument("-j", "--jobs", type=cli.positive, default=os.cpu_count() * 2)
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    a.out = os.path.join(a.build, "fault_matrix")
    # the names are checked before the lock is waited for, where the tree
    # can tell, and again under it: the command that held it may have
    # changed the tree
    try:
        fam, known = chosen(a)
    except Unready:
        if a.what == "check" or tree_lock.untouched(a.build):
            raise
    else:
        if a.what == "check":
            return cmd_check(a, fam, known)
    tree_lock.hold(a.build, "fault_matrix.py run")
    list_faults.cache_clear()
    return cmd_run(a, chosen(a)[0])


if __name__ == "__main__":
    cli.run(main)
