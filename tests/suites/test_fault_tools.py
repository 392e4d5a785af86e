#!/usr/bin/env python3
"""The expectation matching of the suite rows (a test case's log, reason
prefixes, log patterns), the edits and runs of the weakening tool and
fault_matrix.py check."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
sys.path.insert(0, HERE)
import proctree  # noqa: E402
import tree_lock  # noqa: E402
import ttcn_run  # noqa: E402
import weaken  # noqa: E402

SCRIPTS = os.path.join(HERE, "..", "..", "scripts")


def script(path, body):
    """An executable Python script at path (a stand-in for a program)."""
    with open(path, "w") as f:
        f.write("#!%s\n%s" % (sys.executable, textwrap.dedent(body)))
    os.chmod(path, 0o755)

MTC = """\
10:00:00.000001 - TTCN Logger v2.2 options
10:00:01.000000 - Test case TC_a started.
10:00:01.500000 - Message enqueued on TAVKO[0] from TAVKO0(3) a-message
10:00:02.000000 - Test case TC_a finished. Verdict: fail reason: Timeout of T_guard
10:00:03.000000 - Test case TC_b started.
10:00:03.500000 - Test case TC_b finished. Verdict: pass
"""
PTC3 = """\
10:00:01.200000 - Sent on IPA_TAVKO_PORT to mtc removeMappingReq slotNr := 5
10:00:03.200000 - Sent on IPA_TAVKO_PORT to mtc b-only
"""


class TcLog(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        for name, text in (("zavik.vm-mtc.log", MTC), ("zavik.vm-3.log", PTC3),
                           ("zavik.vm-hc.log", "10:00:01.300000 - host controller line\n"),
                           ("fixture0.log", "10:00:01.300000 - fixture line\n")):
            with open(os.path.join(self.dir.name, name), "w") as f:
                f.write(text)

    def tearDown(self):
        self.dir.cleanup()

    def test_sections(self):
        a = ttcn_run.tc_log(self.dir.name, "TC_a")
        self.assertIn("a-message", a)
        self.assertIn("slotNr := 5", a)           # a parallel component in TC_a's time
        self.assertNotIn("b-only", a)             # ... not in TC_b's
        self.assertNotIn("host controller", a)    # neither other processes' logs
        self.assertNotIn("fixture line", a)
        self.assertNotIn("Logger", a)
        b = ttcn_run.tc_log(self.dir.name, "TC_b")
        self.assertIn("b-only", b)
        self.assertNotIn("slotNr := 5", b)

    def test_missing(self):
        # no text to match patterns against: the caller learns why
        mtc = os.path.join(self.dir.name, "zavik.vm-mtc.log")
        cases = [
            ("TC_c", MTC, "no start line of test case TC_c in"),
            ("TC_", MTC, "no start line of test case TC_ in"),
            ("TC_a", "", "no start line of test case TC_a in"),      # FileMask := LOG_NOTHING
            ("TC_a", None, "no log of the main test component in"),
        ]
        for tc, text, why in cases:
            with self.subTest(tc=tc, text=text):
                if text is None:
                    os.unlink(mtc)
                else:
                    with open(mtc, "w") as f:
                        f.write(text)
                with self.assertRaises(ttcn_run.NoLog) as cm:
                    ttcn_run.tc_log(self.dir.name, tc)
                self.assertIn(why, str(cm.exception))

    def test_expectation(self):
        log = lambda: ttcn_run.tc_log(self.dir.name, "TC_a")  # noqa: E731
        rx = ttcn_run.parse_expect_log([r"TC_a=removeMappingReq .*slotNr := 5"])["TC_a"]
        other = ttcn_run.parse_expect_log([r"TC_a=slotNr := 6"])["TC_a"]
        cases = [
            (("fail", "Timeout of T_guard"), ("fail", "Timeout of"), (), True),
            (("fail", "Timeout of T_guard"), ("fail", None), (), True),
            (("fail", "Timeout of T_guard"), ("error", None), (), False),
            (("fail", "Timeout"), ("fail", "Timeout of T_guard"), (), False),
            (("fail", "Timeout of T_guard"), ("fail", "Timeout of T_guard"), rx, True),
            (("fail", "Timeout of T_guard"), ("fail", "Timeout of T_guard"), rx + other, False),
            (("pass", ""), ("fail", None), rx, False),
        ]
        for (v, r), want, res, met in cases:
            with self.subTest(v=v, r=r, want=want, res=[x.pattern for x in res]):
                self.assertEqual(ttcn_run.expectation_met(v, r, want, res, log), met)

    def test_bad_items(self):
        for item in ("TC_a", "TC_a=", "TC_a=(unclosed"):
            with self.subTest(item=item):
                with self.assertRaises((ValueError, re.error)):
                    ttcn_run.parse_expect_log([item])


class Weakened(unittest.TestCase):
    TEXT = "f(ok);\ng(ok);\nh(ok);\n"

    def test_edits(self):
        cases = [
            ({"find": "g(ok)", "replace": "g(?)"}, "f(ok);\ng(?);\nh(ok);\n"),
            ({"find": "(ok)", "replace": "(?)"}, None),                  # not unique
            ({"find": "(ok)", "replace": "(?)", "nth": "3"}, "f(ok);\ng(ok);\nh(?);\n"),
            ({"find": "(ok)", "replace": "(?)", "nth": "4"}, None),
            ({"find": "(ok)", "replace": "", "after": "h("}, "f(ok);\ng(ok);\nh;\n"),
            ({"find": "(ok)", "replace": "", "after": "x("}, None),
            ({"find": ";\ng", "replace": ";\n//g"}, "f(ok);\n//g(ok);\nh(ok);\n"),
            ({"find": "absent", "replace": "x"}, None),
        ]
        for e, want in cases:
            with self.subTest(e=e):
                self.assertEqual(weaken.weakened(self.TEXT, e), want)

    def test_list_file(self):
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
            f.write("# c\n== one\nfile: a.ttcn\nfind: x := 1;\\n  y\nreplace: x := ?;\n"
                    "rows: ^server_\nexpect: unproven: not observable\n")
        try:
            (e,) = weaken.parse_lists([f.name])
            self.assertEqual(e["id"], "one")
            self.assertEqual(e["find"], "x := 1;\n  y")
            self.assertEqual(e["expect"], "unproven: not observable")
        finally:
            os.unlink(f.name)


class RowLog(unittest.TestCase):
    """ttcn_run.py's judgement of a test case whose log patterns cannot be
    matched, with a stand-in for ttcn3_start."""

    RUN = """\
        import os, shutil
        if os.environ.get("FAKE_MTC"):
            shutil.copy(os.environ["FAKE_MTC"], "zavik.vm-mtc.log")
        print("MTC@vm: Test case ZavikServer_Tests.TC_a finished. "
              "Verdict: fail reason: Timeout of T_guard")
        """

    def test_no_log(self):
        neg = r"TC_a=\A(?![\s\S]*errorInd)"
        cases = [
            (MTC, [neg], 0, "ok   TC_a"),
            (None, [], 0, "ok   TC_a"),                 # no patterns: no log needed
            ("", [neg], 1, "no start line of test case TC_a in"),
            (MTC.replace("TC_a", "TC_b"), [neg], 1, "no start line of test case TC_a in"),
            (None, [neg], 1, "no log of the main test component in"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            os.mkdir(os.path.join(tmp, "bin"))
            script(os.path.join(tmp, "bin", "ttcn3_start"), self.RUN)
            open(os.path.join(tmp, "x.cfg"), "w").close()
            # not a run in a namespace of netns_run.py
            env = {k: v for k, v in os.environ.items() if not k.startswith("ZAVIK_")}
            env["PATH"] = os.path.join(tmp, "bin") + os.pathsep + os.environ["PATH"]
            for n, (mtc, logs, rc, out) in enumerate(cases):
                with self.subTest(mtc=mtc, logs=logs):
                    env.pop("FAKE_MTC", None)
                    if mtc is not None:
                        env["FAKE_MTC"] = os.path.join(tmp, "mtc%d.log" % n)
                        with open(env["FAKE_MTC"], "w") as f:
                            f.write(mtc)
                    cmd = [sys.executable, os.path.join(SCRIPTS, "ttcn_run.py"), "--exe", "zavik",
                           "--cfg", os.path.join(tmp, "x.cfg"), "--no-keep", "--quiet",
                           "--workdir", os.path.join(tmp, "wd%d" % n),
                           "--expect", "TC_a=fail:Timeout of T_guard", "ZavikServer_Tests.TC_a"]
                    for x in logs:
                        cmd += ["--expect-log", x]
                    p = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=30)
                    self.assertEqual(p.returncode, rc, p.stdout + p.stderr)
                    self.assertIn(out, p.stdout)


class WeakenRun(unittest.TestCase):
    """weaken.py, in a checkout of its own, against stand-ins for ninja and
    ctest: the file FAKE_SRC decides what they do (WEAK fails row_catch,
    BREAK fails the build, SLOWBUILD and SLOWROW hang the build or a row);
    with the file FAKE_REBUILD there, a build of the unweakened source fails
    ("fail") or hangs ("hang")."""

    NINJA = """\
        import os, sys, time
        if "-t" in sys.argv:
            print("bin/zavik: link\\nbin/zavik_tests: link\\nbin/fixture: link\\n"
                  "bin/zavik-ref-shell: link\\nCMakeFiles/x.o: cc")
            sys.exit(0)
        src = open(os.environ["FAKE_SRC"]).read()
        with open(os.environ["FAKE_LOG"], "a") as f:
            f.write("ninja %s %s %s\\n" % (" ".join(sys.argv[3:]), "WEAK" in src, "check" not in src))
        rebuild = os.environ["FAKE_REBUILD"]
        if os.path.exists(rebuild) and "SLOW" not in src:
            if open(rebuild).read() == "fail":
                sys.exit(1)
            time.sleep(60)
        if "SLOWBUILD" in src:
            with open(os.environ["FAKE_PIDS"], "a") as f:
                f.write("%d\\n" % os.getpid())
            time.sleep(60)
        sys.exit(1 if "BREAK" in src else 0)
        """
    CTEST = """\
        import json, os, re, subprocess, sys, time
        regex = sys.argv[sys.argv.index("-R") + 1]
        rows = [r for r in ("row_catch", "row_red", "row_other") if re.search(regex, r)]
        if "--show-only=json-v1" in sys.argv:
            b = os.environ["FAKE_BIN"]
            cmds = {"row_catch": ["python3", "suite_run.py", "--exe", b + "/zavik",
                                  "--fixture", b + "/fixture --fault=x", "--workdir", b + "/../x",
                                  "--cfg", b + "/not-a-target"],
                    "row_red": ["python3", "ttcn_run.py", "--exe", b + "/zavik_tests",
                                "--param", 'cmd := "shell --fault=y"'],
                    "row_other": ["python3", "ttcn_run.py", "--exe", b + "/zavik"]}
            print(json.dumps({"tests": [{"name": r, "command": cmds[r]} for r in rows]}))
            sys.exit(0)
        src = open(os.environ["FAKE_SRC"]).read()
        with open(os.environ["FAKE_LOG"], "a") as f:
            f.write("ctest %s %s\\n" % (regex, "WEAK" in src))
        if not rows:
            print("No tests were found!!!")
            sys.exit(8)
        if "SLOWROW" in src:
            # a row of its own that outlives a killed ctest
            row = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
            with open(os.environ["FAKE_PIDS"], "a") as f:
                f.write("%d\\n%d\\n" % (os.getpid(), row.pid))
            time.sleep(60)
        red = [r for r in rows if r in os.environ.get("FAKE_RED", "").split()
               or (r == "row_catch" and "WEAK" in src)]
        if red:
            print("The following tests FAILED:")
        for i, r in enumerate(red, 1):
            print("\\t%3d - %s (Failed)" % (i, r))
        sys.exit(8 if red else 0)
        """
    SRC = "one check here\\nanother line\\n"
    TARGETS = ("zavik", "bin/fixture", "bin/zavik")

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        t = self.tmp.name
        os.mkdir(os.path.join(t, "bin"))
        script(os.path.join(t, "bin", "ninja"), self.NINJA)
        script(os.path.join(t, "bin", "ctest"), self.CTEST)
        self.src = os.path.join(t, "src.ttcn")
        with open(self.src, "w") as f:
            f.write(self.SRC)
        # the checkout: weaken.py and the scripts it uses
        self.top = os.path.join(t, "top")
        os.makedirs(os.path.join(self.top, "tests", "suites"))
        shutil.copy(os.path.join(HERE, "weaken.py"), os.path.join(self.top, "tests", "suites"))
        os.symlink(os.path.abspath(SCRIPTS), os.path.join(self.top, "scripts"))
        self.build = self.tree("build")
        # a program found on PATH by a name that links to it
        os.mkdir(os.path.join(self.build, "bin"))
        os.symlink("zavik-ref-shell", os.path.join(self.build, "bin", "shell"))
        self.pids = os.path.join(t, "pids")
        self.log = os.path.join(t, "log")
        self.rebuild = os.path.join(t, "rebuild")
        self.env = dict(os.environ, FAKE_SRC=self.src, FAKE_LOG=self.log, FAKE_PIDS=self.pids,
                        FAKE_REBUILD=self.rebuild, FAKE_BIN=os.path.join(self.build, "bin"),
                        PATH=os.path.join(t, "bin") + os.pathsep + os.environ["PATH"])
        self.env.pop("FAKE_RED", None)

    def tree(self, name, top=None):
        """A build tree configured from checkout top (default: the test's)."""
        build = os.path.join(self.tmp.name, name)
        os.makedirs(build)
        with open(os.path.join(build, "CMakeCache.txt"), "w") as f:
            f.write("# c\nCMAKE_HOME_DIRECTORY:INTERNAL=%s\n" % (top or self.top))
        return build

    def tearDown(self):
        for pid in self.started():
            if proctree._stat(pid) is not None:
                os.kill(pid, signal.SIGKILL)
        self.tmp.cleanup()

    def started(self):
        return started(self.pids)

    def weaken(self, entries, args=(), lst="checks.txt", build=None):
        """Popen of weaken.py on a list of entries (id, replace, rows[, expect, find])."""
        lst = os.path.join(self.tmp.name, lst)
        with open(lst, "w") as f:
            for e in entries:
                id_, replace, rows = e[:3]
                f.write("== %s\nfile: %s\nfind: %s\nreplace: %s\nrows: %s\n"
                        % (id_, self.src, e[4] if len(e) > 4 else "check", replace, rows))
                if len(e) > 3 and e[3]:
                    f.write("expect: %s\n" % e[3])
        return subprocess.Popen([sys.executable, os.path.join(self.top, "tests", "suites", "weaken.py"),
                                 "--build", build or self.build, "-j", "1", *args, lst],
                                env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True)

    def finish(self, p):
        out = p.communicate(timeout=60)[0]
        with open(self.src) as f:
            self.assertEqual(f.read(), self.SRC, "the tree is left weakened")
        self.assertFalse(os.path.exists(os.path.join(self.top, ".weaken.backup")))
        return p.returncode, out

    def builds(self):
        """The builds the stand-in ninja made: (targets..., WEAK in the
        source, the source edited)."""
        with open(self.log) as f:
            return [tuple(ln.split()[1:]) for ln in f if ln.startswith("ninja ")]

    def test_red_rows_first(self):
        # row_red fails on the tree as it is: nothing it would catch counts
        self.env["FAKE_RED"] = "row_red"
        rc, out = self.finish(self.weaken([("a", "WEAK", "^row_catch$"), ("b", "WEAK", "row_red")]))
        self.assertNotEqual(rc, 0, out)
        self.assertIn("row_red", out)
        self.assertNotIn("caught", out)
        with open(self.log) as f:
            self.assertNotIn("True", f.read(), "a weakened tree was built or run")

    def test_not_applied(self):
        stale = [("gone", "WEAK", "row_catch", "unproven: not observable", "absent"),
                 ("broken", "BREAK", "row_catch", "unproven: not observable")]
        cases = [
            ([("a", "WEAK", "row_catch")] + stale, 0, ["gone", "broken"]),
            ([("a", "WEAK", "row_catch"), ("gone-caught", "WEAK", "row_catch", "", "absent")] + stale,
             1, ["gone-caught", "gone", "broken"]),
        ]
        for entries, want_rc, ids in cases:
            with self.subTest(ids=ids):
                rc, out = self.finish(self.weaken(entries))
                self.assertEqual(rc, want_rc, out)
                self.assertRegex(out, r"(?m)^a\tcaught\trow_catch")
                m = re.search(r"(?m)^%d entries not applied" % len(ids), out)
                self.assertTrue(m, out)
                tail = out[m.start():]
                for i in ids:
                    self.assertRegex(tail, r"(?m)^  %s +(NO-MATCH|BUILD-FAILED)" % re.escape(i))
                self.assertNotRegex(tail, r"(?m)^  a ")

    def test_select(self):
        entries = [(i, "WEAK", "row_catch") for i in ("a", "b", "c")]
        cases = [
            (["--from", "b"], 0, ["b", "c"]),
            (["--only", "a", "--only", "c"], 0, ["a", "c"]),
            (["--from", "b", "--only", "a", "--only", "c"], 0, ["c"]),
            # an id that no list holds: nothing is built or run
            (["--only", "no-such-id"], 2, "no-such-id"),
            (["--only", "a", "--only", "no-such-id"], 2, "no-such-id"),
            (["--from", "no-such-id"], 2, "no-such-id"),
        ]
        for args, want_rc, want in cases:
            with self.subTest(args=args):
                if os.path.exists(self.log):
                    os.unlink(self.log)
                # an unknown id is named without waiting for the tree's lock
                held = tree_lock.take(tree_lock.lock_path(self.build), "make test", False) \
                    if want_rc else None
                t0 = time.monotonic()
                try:
                    rc, out = self.finish(self.weaken(entries, args))
                finally:
                    if held is not None:
                        os.close(held)
                self.assertEqual(rc, want_rc, out)
                if want_rc:
                    self.assertLess(time.monotonic() - t0, 5)
                    self.assertIn("no entry " + want, out)
                    self.assertFalse(os.path.exists(self.log), "built or ran rows")
                else:
                    self.assertEqual(re.findall(r"(?m)^(\w+)\tcaught", out), want, out)

    def test_stop(self):
        # a stop signal while the weakened tree builds or its rows run
        for sig in (signal.SIGHUP, signal.SIGTERM, signal.SIGINT):
            for hang, n in (("SLOWBUILD", 1), ("SLOWROW", 2)):
                with self.subTest(sig=sig.name, hang=hang):
                    if os.path.exists(self.pids):
                        os.unlink(self.pids)
                    p = self.weaken([("a", hang, "row_catch")])
                    end = time.monotonic() + 20
                    while len(self.started()) < n and time.monotonic() < end and p.poll() is None:
                        time.sleep(0.05)
                    self.assertEqual(len(self.started()), n, "did not get to the weakened run")
                    p.send_signal(sig)
                    rc, out = self.finish(p)
                    left = [pid for pid in self.started() if proctree._stat(pid) is not None]
                    self.assertEqual(left, [], "still running after weaken.py ended")
                    self.assertEqual(rc, 128 + sig, out)
                    # the build is the restored source's again
                    self.assertEqual(self.builds()[-1], self.TARGETS + ("False", "False"))
                    self.assertEqual(out.splitlines()[-1], "weaken.py: stopped by %s; the tree is "
                                     "as it was" % sig.name)
        # that build fails, or is stopped too: the last line says so
        for how in ("fail", "hang"):
            with self.subTest(rebuild=how):
                if os.path.exists(self.pids):
                    os.unlink(self.pids)
                p = self.weaken([("a", "SLOWROW", "row_catch")])
                end = time.monotonic() + 20
                while len(self.started()) < 2 and time.monotonic() < end:
                    time.sleep(0.05)
                with open(self.rebuild, "w") as f:
                    f.write(how)
                n = len(self.builds())
                p.send_signal(signal.SIGTERM)
                if how == "hang":
                    while len(self.builds()) == n and time.monotonic() < end:
                        time.sleep(0.05)
                    time.sleep(0.2)
                    p.send_signal(signal.SIGTERM)
                rc, out = self.finish(p)
                os.unlink(self.rebuild)
                self.assertEqual(rc, 128 + signal.SIGTERM, out)
                self.assertEqual(out.splitlines()[-1], (
                    "weaken.py: stopped by SIGTERM; the source is as it was, but build tree %s "
                    "still holds the weakened check a: ninja -C %s %s builds it from the source"
                    % (self.build, self.build, " ".join(self.TARGETS))))

    def test_closed_stdout(self):
        # as under `| head`: what runs is stopped at once, quietly
        p = self.weaken([("a", "SLOWROW", "row_catch")])
        end = time.monotonic() + 20
        while len(self.started()) < 2 and time.monotonic() < end:
            time.sleep(0.05)
        p.stdout.close()
        self.assertEqual(p.wait(timeout=30), 141)
        with open(self.src) as f:
            self.assertEqual(f.read(), self.SRC)
        self.assertEqual([pid for pid in self.started() if proctree._stat(pid)], [])
        self.assertEqual(self.builds()[-1], self.TARGETS + ("False", "False"))

    def test_builds_what_the_rows_run(self):
        # the programs the rows' commands name, with the target
        rc, out = self.finish(self.weaken([("a", "WEAK", "^row_catch$"),
                                           ("b", "x", "^row_red$", "unproven: not observable")]))
        self.assertEqual(rc, 0, out)
        self.assertEqual({b[:-2] for b in self.builds()},
                         {self.TARGETS + ("bin/zavik-ref-shell", "bin/zavik_tests")})

    def test_wrong_tree_or_number(self):
        # one line; nothing built or run, the source untouched
        other = self.tree("other", top="/elsewhere")
        bare = os.path.join(self.tmp.name, "bare")
        cases = [
            (other, [], 1, "weaken.py: build tree %s was configured from /elsewhere, not from "
             "this checkout %s" % (other, self.top)),
            (bare, [], 1, "weaken.py: build tree %s is not configured (No such file or directory); "
             "make BUILD=%s build makes it" % (bare, bare)),
            (self.build, ["-j", "0"], 2,
             "weaken.py: argument -j/--jobs: not a whole number of at least 1: '0'"),
        ]
        lst = os.path.join(self.tmp.name, "checks.txt")
        for build, args, want_rc, line in cases:
            with self.subTest(build=build, args=args):
                rc, out = self.finish(self.weaken([("a", "WEAK", "row_catch")], args, build=build))
                self.assertEqual((rc, out), (want_rc, line + "\n"))
                self.assertFalse(os.path.lexists(bare + ".lock"), "a lock beside no tree")
                self.assertFalse(os.path.exists(self.log), "built or ran rows")
        # rows that match no row: named before anything is built
        for rows in ("^no_such_row$", "^(row_catch"):
            with self.subTest(rows=rows):
                rc, out = self.finish(self.weaken([("a", "WEAK", "row_catch"), ("b", "WEAK", rows)]))
                self.assertEqual((rc, out), (1, "weaken.py: %s:6: entry b: no row matches %s\n"
                                             % (lst, rows)))
                self.assertFalse(os.path.exists(self.log), "built or ran rows")

    def test_killed_run_left_a_backup(self):
        # the source is put back; the tree that holds the weakened text is
        # built from it (this one), or named (another)
        for tree, line in ((self.build, None), ("/elsewhere", (
                "weaken.py: put back the source that a killed weaken.py left weakened (old); "
                "build tree /elsewhere holds that check until it is built again"))):
            with self.subTest(tree=tree):
                if os.path.exists(self.log):
                    os.unlink(self.log)
                with open(os.path.join(self.top, ".weaken.backup"), "w") as f:
                    f.write("old\t%s\n%s\n%s" % (tree, self.src, self.SRC))
                with open(self.src, "w") as f:
                    f.write(self.SRC.replace("check", "WEAK"))
                rc, out = self.finish(self.weaken([("gone", "x", "row_catch", "", "absent")]))
                self.assertEqual(rc, 1, out)
                want = [self.TARGETS + ("False", "False")] * (2 if line is None else 1)
                self.assertEqual(self.builds(), want)
                if line:
                    self.assertEqual(out.splitlines()[0], line)

    def test_killed_leaves_the_locks_to_its_rows(self):
        # what it started holds the tree's and the checkout's locks while it runs
        p = self.weaken([("a", "SLOWROW", "row_catch")])
        end = time.monotonic() + 20
        while len(self.started()) < 2 and time.monotonic() < end:
            time.sleep(0.05)
        p.kill()
        p.communicate()
        for path in (tree_lock.lock_path(self.build), os.path.join(self.top, ".weaken.lock")):
            self.assertIsNone(tree_lock.take(path, "test", False), path)
        for pid in self.started():
            os.kill(pid, signal.SIGKILL)
        time.sleep(0.5)
        for path in (tree_lock.lock_path(self.build), os.path.join(self.top, ".weaken.lock")):
            fd = tree_lock.take(path, "test", False)
            self.assertIsNotNone(fd, path)
            os.close(fd)

    def test_one_at_a_time_in_a_checkout(self):
        # a second weaken.py, for another build tree, waits for the first
        first = self.weaken([("a", "SLOWROW", "row_catch")])
        end = time.monotonic() + 20
        while len(self.started()) < 2 and time.monotonic() < end:
            time.sleep(0.05)
        second = self.weaken([("b", "WEAK", "row_catch")], lst="checks2.txt",
                             build=self.tree("build2"))
        time.sleep(1)
        self.assertIsNone(second.poll(), "did not wait")
        first.send_signal(signal.SIGTERM)
        self.assertEqual(self.finish(first)[0], 128 + signal.SIGTERM)
        rc, out = self.finish(second)
        self.assertEqual(rc, 0, out)
        self.assertIn("weaken.py: checkout %s is in use by weaken.py (pid %d); waiting for it to end\n"
                      % (self.top, first.pid), out)
        self.assertRegex(out, r"(?m)^b\tcaught\trow_catch")


class BadCalls(unittest.TestCase):
    """The commands on a bad option, number or build tree: one line naming
    it, a non-zero status, nothing made."""

    def test_one_line(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        missing = os.path.join(tmp.name, "missing")
        make = ["make", "-n", "BUILD=" + missing]
        py = lambda path: [sys.executable, os.path.join(SCRIPTS, path)]  # noqa: E731
        fm = py("../tests/suites/fault_matrix.py")
        no_tree = "build tree %s %%s; make BUILD=%s build makes it" % (missing, missing)
        number = "argument %s: not a whole number of at least 1: '%s'"
        var = 'Makefile:\\d+: \\*\\*\\* %s, not "%s"\\.  Stop\\.'
        letters = "BUILD must be a path of letters, digits and / . _ - + ~ , = @ % :"
        cases = [
            (make + ["JOBS=0", "test"], 2, var % ("JOBS must be a whole number of at least 1", "0")),
            (make + ["JOBS=abc", "run"], 2, var % ("JOBS must be a whole number of at least 1", "abc")),
            (make + ["JOBS=", "test"], 2, var % ("JOBS must be a whole number of at least 1", "")),
            (make + ["LOCK_WAIT=false", "build"], 2, var % ("LOCK_WAIT must be yes or no", "false")),
            (["make", "-n", "BUILD=my build", "test"], 2,
             var % ("BUILD must be one path without blanks", "my build")),
            (["make", "-n", "BUILD=build(2)", "clean"], 2, var % (re.escape(letters), r"build\(2\)")),
            (fm + ["run", "-j", "0", "--build", missing], 2,
             re.escape("fault_matrix.py: " + number % ("-j/--jobs", "0"))),
            (fm + ["check", "--build", missing], 1, re.escape("fault_matrix.py: " + no_tree % "does not exist")),
            (fm + ["run", "--build", missing], 1, re.escape("fault_matrix.py: " + no_tree % "does not exist")),
            (py("bench_server.py") + ["--build", missing], 1,
             re.escape("bench_server.py: " + no_tree % "has no bin/zavik")),
            (py("bench_server.py") + ["--runs", "0"], 2,
             re.escape("bench_server.py: " + number % ("--runs", "0"))),
            (py("bench_server.py") + ["--idle-timeout", "-1"], 2,
             re.escape("bench_server.py: argument --idle-timeout: not a number of seconds above 0: '-1'")),
            (py("bench_client_shell.py") + ["--build", missing], 1,
             re.escape("bench_client_shell.py: " + no_tree % "has no bin/zavik")),
            (py("bench_client_shell.py") + ["--runs", "x"], 2,
             re.escape("bench_client_shell.py: " + number % ("--runs", "x"))),
            (py("bench_ipa.py") + ["--build", missing], 1,
             re.escape("bench_ipa.py: " + no_tree % "has no bin/zavik_tests")),
            (py("bench_ipa.py") + ["--port", "70000"], 2,
             re.escape("bench_ipa.py: argument --port: not a port number: '70000'")),
            (["sh", os.path.join(SCRIPTS, "bench_card_rtt.sh"), "--count", "abc"], 2,
             re.escape("bench_card_rtt.sh: --count takes a whole number, not 'abc'")),
            (["sh", os.path.join(SCRIPTS, "bench_card_rtt.sh"), "--build", missing], 1,
             re.escape("bench_card_rtt.sh: " + no_tree % "has no bin/zavik_tests")),
            (py("run_suites.py") + ["--only", "servr"], 2,
             re.escape("run_suites.py: argument --only: invalid choice: 'servr' "
                       "(choose from 'server', 'poold', 'client')")),
        ]
        # not the variables of a make that runs this test
        env = {k: v for k, v in os.environ.items()
               if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "ZAVIK_TREE_LOCK", "BUILD", "JOBS",
                            "LOCK_WAIT")}
        for cmd, rc, line in cases:
            with self.subTest(cmd=cmd[1:]):
                p = subprocess.run(cmd, cwd=os.path.join(HERE, "..", ".."), env=env, timeout=30,
                                   stdin=subprocess.DEVNULL, capture_output=True, text=True)
                self.assertEqual((p.returncode, p.stdout), (rc, ""), p.stderr)
                self.assertRegex(p.stderr, r"\A%s\n\Z" % line)
                self.assertEqual(os.listdir(tmp.name), [], "made the tree named or its lock")


class MatrixCheck(unittest.TestCase):
    """fault_matrix.py check on a build with two rows of one family (faults
    a and b; the fixture lists a, b and c) and matrix runs made up here;
    `run` on trees not built, and stopped."""

    FIXTURE = """\
        import sys
        if "--list-faults" in sys.argv:
            print("a   the first\\nb   the second\\nc   the third")
        """

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        t = self.tmp.name
        os.mkdir(os.path.join(t, "bin"))
        self.build = os.path.join(t, "build")
        os.mkdir(self.build)
        script(os.path.join(t, "bin", "fake-server"), self.FIXTURE)
        tests = []
        for fault, expect in (("a", ["--expect", "TC_x=fail:Timeout waiting"]),
                              ("b", ["--expect", "TC_x=fail:Bad", "--expect-log", "TC_x=good"])):
            name = "server_fault_" + fault
            tests.append({"name": name, "command": [
                sys.executable, t + "/bin/suite_run.py", "--netns", "--exe", t + "/bin/zavik",
                "--cfg", "s.cfg", "--workdir", self.build + "/testrun/" + name,
                "--fixture", t + "/bin/fake-server --fault=" + fault, "--wait-port", "9997"]
                + expect + ["ZavikServer_Tests.TC_x"]})
        with open(os.path.join(t, "tests.json"), "w") as f:
            json.dump({"tests": tests}, f)
        # the rows of the build; none elsewhere
        script(os.path.join(t, "bin", "ctest"), "import sys\nsys.stdout.write(open(%r).read() if "
               "sys.argv[2] == %r else '{\"tests\": []}')\n" % (os.path.join(t, "tests.json"), self.build))
        # a run: its pid in FAKE_PIDS, then a long wait
        self.pids = os.path.join(t, "pids")
        script(os.path.join(t, "bin", "suite_run.py"), "import os, time\nwith open(%r, 'a') as f:\n"
               "    f.write('%%d\\n' %% os.getpid())\ntime.sleep(60)\n" % self.pids)
        self.env = dict(os.environ, PATH=os.path.join(t, "bin") + os.pathsep + os.environ["PATH"])

    def tearDown(self):
        self.tmp.cleanup()

    def fault_matrix(self, *args, alike="", build=None, popen=False):
        """fault_matrix.py with args on the build (or another), alike the
        text of its file of alike faults (None: there is no such file);
        with popen, the Popen of it."""
        path = os.path.join(self.tmp.name, "alike.txt")
        if alike is None:
            path += ".missing"
        else:
            with open(path, "w") as f:
                f.write(alike)
        cmd = [sys.executable, os.path.join(HERE, "fault_matrix.py"), *args,
               "--build", build or self.build, "--alike", path]
        if popen:
            return subprocess.Popen(cmd, env=self.env, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
        return subprocess.run(cmd, env=self.env, capture_output=True, text=True, timeout=30)

    def matrix(self, runs):
        """runs: {fault: (verdict or None, reason, mtc log or None)} of TC_x."""
        for fault, (verdict, reason, log) in runs.items():
            wd = os.path.join(self.build, "fault_matrix", "server", fault, "TC_x")
            os.makedirs(wd)
            with open(os.path.join(wd, "console.txt"), "w") as f:
                if verdict is None:
                    f.write("fault_matrix: timed out\n")
                else:
                    f.write("MTC@vm: Test case ZavikServer_Tests.TC_x finished. Verdict: %s%s\n"
                            % (verdict, " reason: " + reason if reason else ""))
            if log is not None:
                with open(os.path.join(wd, "zavik.vm-mtc.log"), "w") as f:
                    f.write("10:00:01.000000 - Test case TC_x started.\n%s\n"
                            "10:00:02.000000 - Test case TC_x finished.\n" % log)

    def test_check(self):
        a = ("fail", "Timeout waiting for x", "log of a")
        b = ("fail", "Bad answer", "good")
        cases = [
            ({}, 1, ["MISSING server: no matrix runs"]),
            ({"a": a, "b": b, "c": ("pass", "", "")}, 0, ["2 pairs tried, 0 met"]),
            ({"a": a, "b": b}, 1, ["MISSING server c TC_x: no matrix run"]),
            ({"a": a, "c": ("pass", "", "")}, 1, ["MISSING server b TC_x: no matrix run"]),
            ({"a": a, "b": b, "c": (None, "", None)}, 1, ["MISSING server c TC_x: no verdict"]),
            # the reason tells them apart: no log needed
            ({"a": a, "b": b, "c": ("fail", "Other", None)}, 0,
             ["ok   server_fault_a TC_x with c", "ok   server_fault_b TC_x with c"]),
            # c fails as b does: only b's log pattern tells them apart
            ({"a": a, "b": b, "c": ("fail", "Bad answer", "other")}, 0, ["ok   server_fault_b TC_x with c"]),
            ({"a": a, "b": b, "c": ("fail", "Bad answer", "good")}, 1, ["SAME server_fault_b TC_x with c"]),
            ({"a": a, "b": b, "c": ("fail", "Bad answer", None)}, 1,
             ["NO-LOG server_fault_b TC_x with c: no log of the main test component"]),
        ]
        for runs, want_rc, lines in cases:
            with self.subTest(runs=runs):
                shutil.rmtree(os.path.join(self.build, "fault_matrix"), ignore_errors=True)
                self.matrix(runs)
                p = self.fault_matrix("check")
                self.assertEqual(p.returncode, want_rc, p.stdout + p.stderr)
                for ln in lines:
                    self.assertIn(ln, p.stdout)

    def test_alike(self):
        # c fails as b does (SAME for b's row), not as a does
        a = ("fail", "Timeout waiting for x", "log of a")
        b = ("fail", "Bad answer", "good")
        runs = {"a": a, "b": b, "c": ("fail", "Bad answer", "good")}
        bc = "== server TC_x c b\nreason: one check: the answer check\n"
        cases = [
            (runs, "", 1, ["SAME server_fault_b TC_x with c", "1 met by another fault and not listed"]),
            (runs, "# c\n\n" + bc, 0, ["ALIKE server_fault_b TC_x with c: fail Bad answer (listed at ",
                                       "0 met by another fault and not listed alike, 1 listed alike"]),
            # a pair that is one no longer, or names what the family does not run
            (runs, bc + "== server TC_x a c\nreason: after the test case: x\n", 1,
             ["STALE server TC_x a c: no row of either fault meets the other's run", "1 listed alike no longer"]),
            (dict(runs, c=("pass", "", "")), bc, 1, ["STALE server TC_x b c: no row of"]),
            (runs, bc + "== server TC_x a d\nreason: one check: x\n", 1,
             ["STALE server TC_x a d: the family runs no d"]),
            (runs, bc + "== server TC_y a c\nreason: one check: x\n", 1,
             ["STALE server TC_y a c: the family runs no TC_y"]),
            (runs, bc + "== sever TC_x a c\nreason: one check: x\n", 1,
             ["STALE sever TC_x a c: no family sever (", "1 listed alike, 1 listed alike no longer"]),
            # undecided, not stale: a run or a log is missing
            ({"a": a, "b": b}, bc, 1, ["MISSING server c TC_x", "0 listed alike no longer"]),
            (dict(runs, c=("fail", "Bad answer", None)), bc, 1, ["NO-LOG", "0 listed alike no longer"]),
        ]
        for runs_, alike, want_rc, lines in cases:
            with self.subTest(runs=runs_, alike=alike):
                shutil.rmtree(os.path.join(self.build, "fault_matrix"), ignore_errors=True)
                self.matrix(runs_)
                p = self.fault_matrix("check", alike=alike)
                self.assertEqual(p.returncode, want_rc, p.stdout + p.stderr)
                for ln in lines:
                    self.assertIn(ln, p.stdout)

    def test_alike_file(self):
        self.matrix({})
        cases = [
            ("== server TC_x b c\n", "pair has no reason"),
            ("== server TC_x b c\n== server TC_x a c\nreason: one check: x\n", "pair has no reason"),
            ("== server TC_x b c\nreason: looks the same\n", "a reason starts with"),
            ("== server TC_x b b\nreason: one check: x\n", "expected '== FAMILY TEST-CASE FAULT FAULT'"),
            ("== server TC_x b\nreason: one check: x\n", "expected '== FAMILY TEST-CASE FAULT FAULT'"),
            ("reason: one check: x\n", "expected '== FAMILY"),
            ("== server TC_x b c\nreason: one check: x\nreason: one check: y\n", "one 'reason: ...'"),
            ("== server TC_x b c\nreason: one check: x\n== server TC_x c b\nreason: one check: x\n",
             "pair listed already at "),
        ]
        for text, why in cases + [(None, "alike.txt.missing: No such file or directory\n")]:
            with self.subTest(text=text):
                p = self.fault_matrix("check", alike=text)
                self.assertEqual(p.returncode, 1, p.stdout + p.stderr)
                self.assertIn(why, p.stderr)
                self.assertEqual(len(p.stderr.splitlines()), 1, p.stderr)

    def test_bad_names(self):
        # a family or fault that does not exist: nothing is run or checked,
        # and it is named without waiting for the build tree's lock
        held = tree_lock.take(tree_lock.lock_path(self.build), "make test", False)
        self.addCleanup(os.close, held)
        cases = [
            (["check", "--family", "no-such-family"], "no family no-such-family (families: server)"),
            (["run", "--family", "server", "--family", "no-such-family"], "no family no-such-family"),
            (["check", "--fault", "no-such-fault"], "no fault no-such-fault in the fixtures of server"),
            (["run", "--fault", "b", "--fault", "no-such-fault"], "no fault no-such-fault"),
        ]
        for args, why in cases:
            with self.subTest(args=args):
                t0 = time.monotonic()
                p = self.fault_matrix(*args)
                self.assertLess(time.monotonic() - t0, 5)
                self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
                self.assertIn(why, p.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.build, "fault_matrix")))


    def test_tree_not_built(self):
        # a tree that cannot tell the rows or faults yet: held by another
        # command, `run` waits for it and then judges under the lock (or
        # ends on Ctrl-C); free, one line at once
        empty = os.path.join(self.tmp.name, "empty")
        os.mkdir(empty)
        missing = os.path.join(self.tmp.name, "missing")
        fixture = os.path.join(self.tmp.name, "bin", "fake-server")
        cases = [
            (missing, ["--family", "server"], "does not exist"),
            (missing, ["--family", "no-such-family"], "does not exist"),
            (empty, ["--family", "server"], "has no fault rows"),
            (self.build, ["--family", "server"], "has no fixture %s (No such file or directory)" % fixture),
        ]
        os.rename(fixture, fixture + ".gone")
        for build, args, why in cases:
            line = "fault_matrix.py: build tree %s %s; make BUILD=%s build makes it\n" % (
                build, why, build)
            for how in ("free", "held", "Ctrl-C"):
                with self.subTest(build=build, args=args, how=how):
                    held = None if how == "free" else tree_lock.take(
                        tree_lock.lock_path(build), "make build", False)
                    p = self.fault_matrix("run", *args, build=build, popen=True)
                    busy = ""
                    try:
                        if held is not None:
                            busy = ("fault_matrix.py run: build tree %s is in use by make build "
                                    "(pid %d); waiting for it to end\n" % (build, os.getpid()))
                            time.sleep(1)
                            self.assertIsNone(p.poll(), "did not wait for the lock")
                            if how == "Ctrl-C":
                                p.send_signal(signal.SIGINT)
                            else:
                                os.close(held)
                                held = None
                        out, err = p.communicate(timeout=20)
                    finally:
                        if held is not None:
                            os.close(held)
                    if how == "Ctrl-C":
                        self.assertEqual((p.returncode, out, err), (130, "", busy))
                    else:
                        self.assertEqual((p.returncode, out, err), (1, "", busy + line))
                        check = self.fault_matrix("check", *args, build=build)
                        self.assertEqual((check.returncode, check.stdout, check.stderr), (1, "", line))
                    self.assertTrue(lock_free(build))

    def test_stopped_run(self):
        # the runs have the signal, none starts after it, the lock is free
        p = self.fault_matrix("run", "-j", "2", popen=True)
        end = time.monotonic() + 20
        while len(started(self.pids)) < 2 and time.monotonic() < end:
            time.sleep(0.05)
        time.sleep(0.2)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=30)
        self.assertEqual((p.returncode, out, err), (
            130, "3 runs\n", "fault_matrix.py: stopped by SIGINT after 0 of 3 runs\n"))
        self.assertEqual(len(started(self.pids)), 2)
        self.assertEqual([pid for pid in started(self.pids) if proctree._stat(pid)], [])
        self.assertTrue(lock_free(self.build))

    def test_closed_stdout(self):
        # as under `| head`: quiet, status 141
        self.matrix({})
        for what in ("check", "run"):
            with self.subTest(what=what):
                p = self.fault_matrix(what, popen=True)
                p.stdout.close()
                self.assertEqual((p.wait(timeout=30), p.stderr.read()), (141, ""))
                p.stderr.close()
        self.assertEqual(started(self.pids), [])


def started(pids):
    try:
        with open(pids) as f:
            return [int(x) for x in f.read().split()]
    except OSError:
        return []


def lock_free(build):
    fd = tree_lock.take(tree_lock.lock_path(build), "test", False)
    if fd is not None:
        os.close(fd)
    return fd is not None


if __name__ == "__main__":
    unittest.main()
