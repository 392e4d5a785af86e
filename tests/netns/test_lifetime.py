#!/usr/bin/env python3
"""Nothing a test or a run starts outlives it, however it is stopped.

A stand-in for ttcn3_start (stray_run.py) leaves what a Titan run and
pcscd leave: a controller in a session of its own, a daemon that forked
twice into a session of its own, a socket file /tmp/ttcn3-mctr-* and a
directory /tmp/zavik-*. It runs under ttcn_run.py as a CTest test of a
scratch project (through cmake/Netns.cmake, as every test does), under the
namespace wrapper alone, and under run_suites.py (`make run`), also behind
the build tree's lock script (scripts/tree_lock.py) with its make killed;
each is stopped the ways CI runners and people stop it. Within 5 s no process of
it, none of its namespaces and none of its files in /tmp may be left.

Usage: test_lifetime.py --build DIR [unittest args]
"""
import glob
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
SCRIPTS = os.path.join(TOP, "scripts")
STRAY = os.path.join(HERE, "stray_run.py")
BUILD = None
LEFT_WITHIN = 5.0
READY_WITHIN = 30.0
TIME_LIMIT = 6

# (case, what runs the stray run, how it is stopped)
CASES = [
    ("CTest's time limit", "ctest", "time limit"),
    ("Ctrl-C of make test", "ctest", "interrupt"),
    ("ctest killed", "ctest", "kill"),
    ("CTest's child killed", "wrapper", "kill"),
    ("Ctrl-C of make run", "make run", "interrupt"),
    ("make run killed", "make run", "kill"),
    ("make run terminated", "make run", "terminate"),
    # make itself killed: the build tree's lock script it started ends the rest
    ("make test killed", "locked ctest", "kill"),
    ("make run killed hard", "locked make run", "kill"),
]

# stands in for make in front of the lock script, with its own pid for {make}
MAKE = ("import os, subprocess, sys\n"
        "sys.exit(subprocess.call([a.replace('{make}', str(os.getpid())) for a in sys.argv[1:]]))\n")


def outside_env(**extra):
    """The environment of a caller in no namespace of ours."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZAVIK_")}
    env.update(extra)
    return env


def script(path, text):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + text + "\n")
    os.chmod(path, 0o755)


def default_sigint():
    # as a terminal's foreground job has it, also when this test was
    # started from a shell's background
    signal.signal(signal.SIGINT, signal.SIG_DFL)


class StrayRun:
    """Files of one run under BUILD/testrun/netns_lifetime/<token>/: the
    stand-ins for ttcn3_start, the executable and the server fixture in
    bin/ (a build tree for run_suites.py), a configuration."""

    def __init__(self, n):
        self.token = "zlt%d-%d" % (os.getpid(), n)
        self.dir = os.path.join(BUILD, "testrun", "netns_lifetime", self.token)
        shutil.rmtree(self.dir, ignore_errors=True)
        self.bin = os.path.join(self.dir, "bin")
        os.makedirs(self.bin)
        stray = "exec %s %s %%s %s %s" % (sys.executable, STRAY, self.token, self.dir)
        script(os.path.join(self.bin, "ttcn3_start"), stray % "run" + ' "$@"')
        script(os.path.join(self.bin, "zavik-ref-server"), stray % "fixture")
        script(os.path.join(self.bin, "zavik"), "exit 0")
        self.cfg = os.path.join(self.dir, "run.cfg")
        with open(self.cfg, "w") as f:
            f.write("[EXECUTE]\n")
        self.env = outside_env(PATH=self.bin + os.pathsep + os.environ["PATH"])
        self.log = open(os.path.join(self.dir, "output.log"), "w+")

    def ttcn_run(self):
        return [sys.executable, os.path.join(SCRIPTS, "ttcn_run.py"), "--exe",
                os.path.join(self.bin, "zavik"), "--cfg", self.cfg,
                "--workdir", os.path.join(self.dir, "work"), "--timeout", "60"]

    def ctest_project(self, limit):
        src = os.path.join(self.dir, "project")
        os.makedirs(src)
        with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
            f.write("cmake_minimum_required(VERSION 3.20)\nproject(lifetime NONE)\n"
                    "include(%s/cmake/Netns.cmake)\nenable_testing()\n"
                    "add_test(NAME run COMMAND %s)\n"
                    "set_tests_properties(run PROPERTIES TIMEOUT %d)\n"
                    % (TOP, " ".join('"%s"' % a for a in self.ttcn_run()), limit))
        b = os.path.join(src, "build")
        subprocess.run(["cmake", "-G", "Ninja", "-S", src, "-B", b], env=self.env, check=True,
                       stdout=subprocess.DEVNULL)
        return ["ctest", "--test-dir", b, "--output-on-failure"]

    def start(self, runner, stop):
        if runner.endswith("ctest"):
            cmd = self.ctest_project(TIME_LIMIT if stop == "time limit" else 120)
        elif runner == "wrapper":
            cmd = [sys.executable, os.path.join(SCRIPTS, "netns_run.py"), "--"] + self.ttcn_run()
        else:
            cmd = [sys.executable, os.path.join(SCRIPTS, "run_suites.py"), "--build", self.dir,
                   "--only", "server"]
        if runner.startswith("locked"):
            cmd = [sys.executable, "-c", MAKE, sys.executable, os.path.join(SCRIPTS, "tree_lock.py"),
                   "--build", self.dir, "--target", "x", "--parent", "{make}", "--"] + cmd
        self.proc = subprocess.Popen(cmd, env=self.env, stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, start_new_session=True,
                                     preexec_fn=default_sigint)

    def output(self):
        self.log.seek(0)
        text = self.log.read()
        for f in glob.glob(os.path.join(self.dir, "**", "*.txt"), recursive=True) + \
                glob.glob(os.path.join(self.dir, "run", "*", "console.log")):
            with open(f, errors="replace") as fh:
                text += "\n--- %s\n%s" % (f, fh.read()[-2000:])
        return text

    def wait_ready(self):
        """The daemon's namespaces once the run is ready."""
        deadline = time.monotonic() + READY_WITHIN
        ready = os.path.join(self.dir, "ready")
        while not os.path.exists(ready):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("the stray run never got ready:\n" + self.output())
            time.sleep(0.05)
        with open(os.path.join(self.dir, "daemon")) as f:
            return f.read().split()

    def left(self, namespaces):
        """What of the run is still there."""
        found = []
        mine = {os.readlink("/proc/self/ns/" + n) for n in ("net", "pid", "mnt")}
        made = set(namespaces) - mine
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
                ns = {os.readlink("/proc/%s/ns/%s" % (pid, n)) for n in ("net", "pid", "mnt")}
            except OSError:
                continue
            if self.token in cmdline:
                found.append("process %s: %s" % (pid, cmdline.strip()))
            elif ns & made:
                found.append("process %s in namespace %s: %s"
                             % (pid, " ".join(sorted(ns & made)), cmdline.strip()))
        found += ["file " + p for p in glob.glob("/tmp/*%s*" % self.token)]
        return found

    def clean_up(self):
        """Removes what a failed case left, so that nothing outlives this test."""
        for line in self.left([]):
            if line.startswith("process "):
                try:
                    os.kill(int(line.split()[1].rstrip(":")), signal.SIGKILL)
                except OSError:
                    pass
            elif line.startswith("file "):
                p = line[5:]
                shutil.rmtree(p, ignore_errors=True) if os.path.isdir(p) else os.unlink(p)
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        self.log.close()


class Lifetime(unittest.TestCase):
    def test_nothing_outlives_a_stopped_run(self):
        for n, (case, runner, stop) in enumerate(CASES):
            with self.subTest(case):
                run = StrayRun(n)
                try:
                    run.start(runner, stop)
                    namespaces = run.wait_ready()
                    if stop == "time limit":
                        run.proc.wait(timeout=TIME_LIMIT + 30)
                        self.assertIn("Timeout", run.output())
                    elif stop == "interrupt":
                        os.killpg(run.proc.pid, signal.SIGINT)
                    elif stop == "kill":
                        os.kill(run.proc.pid, signal.SIGKILL)
                    else:
                        os.kill(run.proc.pid, signal.SIGTERM)
                    deadline = time.monotonic() + LEFT_WITHIN
                    while run.left(namespaces) and time.monotonic() < deadline:
                        time.sleep(0.1)
                    left = run.left(namespaces)
                    self.assertEqual(left, [], "left %.0f s after the stop:\n%s\n%s"
                                     % (LEFT_WITHIN, "\n".join(left), run.output()))
                    if stop != "kill":
                        self.assertNotEqual(run.proc.wait(timeout=LEFT_WITHIN), 0)
                finally:
                    run.clean_up()


if __name__ == "__main__":
    if sys.argv[1:2] == ["--build"]:
        BUILD = os.path.abspath(sys.argv[2])
        del sys.argv[1:3]
    unittest.main()
