#!/usr/bin/env python3
"""The expectation matching of the suite rows (a test case's log, reason
prefixes, log patterns) and the edits of the weakening tool."""
import os
import re
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts"))
sys.path.insert(0, HERE)
import ttcn_run  # noqa: E402
import weaken  # noqa: E402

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
        self.assertEqual(ttcn_run.tc_log(self.dir.name, "TC_c"), "")
        self.assertEqual(ttcn_run.tc_log(self.dir.name, "TC_"), "")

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


if __name__ == "__main__":
    unittest.main()
