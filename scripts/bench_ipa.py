#!/usr/bin/env python3
"""PDU round trips between a client and a server IPA endpoint over loopback.

Usage: bench_ipa.py [--build DIR] [--rounds N] [--window W] [--payload B] [--port P]

Runs IPA_Bench.TC_bench of zavik_tests (the test component sends TAVKO PDUs
through a client endpoint; a component behind the server endpoint echoes
them) and prints the round trips per second and the latency of one round
trip, one PDU at a time, and the round trips per second with W PDUs in
flight. Not a test: it judges nothing but the run itself.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

import cli

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def port(text):
    """argparse type: a TCP port number."""
    n = cli.positive(text)
    if n > 65535:
        raise argparse.ArgumentTypeError("not a port number: %r" % text)
    return n


def main():
    ap = cli.Parser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rounds", type=cli.positive, default=5000)
    ap.add_argument("--window", type=cli.positive, default=32)
    ap.add_argument("--payload", type=cli.positive, default=16, help="APDU bytes per PDU")
    ap.add_argument("--port", type=port, default=21300)
    a = ap.parse_args()

    build = os.path.abspath(a.build)
    cli.need_built(build, "bin/zavik_tests")
    exe = os.path.join(build, "bin", "zavik_tests")
    work = tempfile.mkdtemp(prefix="bench-ipa-")
    cfg = os.path.join(work, "bench.cfg")
    with open(cfg, "w") as f:
        f.write("""[MODULE_PARAMETERS]
IPA_Bench.mp_rounds := %d
IPA_Bench.mp_window := %d
IPA_Bench.mp_payload_len := %d
IPA_Bench.mp_port := %d
[LOGGING]
LogFile := "%%e.%%h-%%r.%%s"
FileMask := ERROR | WARNING | ACTION | TESTCASE | VERDICTOP
ConsoleMask := ERROR | WARNING | ACTION | TESTCASE | VERDICTOP
[EXECUTE]
IPA_Bench.TC_bench
""" % (a.rounds, a.window, a.payload, a.port))
    try:
        out = subprocess.run(["ttcn3_start", exe, cfg], cwd=work, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True,
                             errors="replace", timeout=600).stdout
    except subprocess.TimeoutExpired:
        sys.exit("bench_ipa.py: benchmark run not done after 600 s (logs in %s)" % work)
    lines = [l for l in out.splitlines() if "BENCH" in l]
    verdict = re.search(r"Test case TC_bench finished\. Verdict: (\w+)", out)
    if not lines or not verdict or verdict.group(1) != "pass":
        with open(os.path.join(work, "console.txt"), "w") as f:
            f.write(out)
        why = next((l.strip() for l in out.splitlines()
                    if re.search(r"\b(Error|error|Could not|Dynamic test case error)\b", l)),
                   "verdict %s" % (verdict.group(1) if verdict else "none"))
        sys.exit("bench_ipa.py: benchmark run failed: %s (console and logs in %s)" % (why[:300], work))
    shutil.rmtree(work, ignore_errors=True)
    vals = {}
    for l in lines:
        for k, v in re.findall(r"(\w+)=([0-9.e+-]+)", l):
            vals[k] = float(v)
    print("IPA endpoint round trips over loopback (%d PDUs of %d bytes, %d-byte APDU)"
          % (a.rounds, vals["pdu_bytes"], a.payload))
    print("  one at a time : %8.0f round trips/s, latency %.3f ms per round trip"
          % (vals["sequential_rt_per_s"], vals["latency_ms"]))
    print("  %3d in flight : %8.0f round trips/s" % (a.window, vals["windowed_rt_per_s"]))


if __name__ == "__main__":
    cli.run(main)
