#!/usr/bin/env python3
"""scripts/tree_lock.py: one command at a time in a build tree, a second
one named what holds it in one line and waits (or fails when told not to
wait), a nested call does not wait for its own holder, SIGTERM reaches
the command, and the death of the make that started it ends all it
started and frees the lock.

Usage: test_tree_lock.py --workdir DIR [unittest args]
"""
import fcntl
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LOCK = os.path.join(TOP, "scripts", "tree_lock.py")
WORKDIR = None

# stands in for make: starts the lock script, keeps its own pid in a file
PARENT = ("import os, subprocess, sys\n"
          "open(sys.argv[1], 'w').write(str(os.getpid()))\n"
          "sys.exit(subprocess.call(sys.argv[2:]))\n")


def locked(build, cmd, target="test", wait="yes"):
    return [sys.executable, LOCK, "--build", build, "--target", target, "--wait", wait,
            "--"] + cmd


def lock_is_free(build):
    fd = os.open(build + ".lock", os.O_RDWR)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def wait_for(path, within=20.0):
    deadline = time.monotonic() + within
    while not os.path.exists(path):
        if time.monotonic() > deadline:
            raise AssertionError("%s never appeared" % path)
        time.sleep(0.02)


def processes_with(token):
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if token in cmdline and int(pid) != os.getpid():
            found.append("%s: %s" % (pid, cmdline.strip()))
    return found


class TreeLock(unittest.TestCase):
    def setUp(self):
        self.dir = os.path.join(WORKDIR, self._testMethodName)
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.build = os.path.join(self.dir, "build")
        self.procs = []
        self.token = "ztl-%d" % os.getpid()

    def tearDown(self):
        # what a failed case left (it would hold the pipes open)
        for line in processes_with(self.token):
            try:
                os.kill(int(line.split(":")[0]), signal.SIGKILL)
            except OSError:
                pass
        for p in self.procs:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
            p.wait()
            for f in (p.stdin, p.stdout, p.stderr):
                if f:
                    f.close()

    def start(self, cmd, **kw):
        p = subprocess.Popen(cmd, start_new_session=True, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)
        self.procs.append(p)
        return p

    def hold(self):
        """A first command that holds the lock until the file go appears."""
        ready, go = os.path.join(self.dir, "ready"), os.path.join(self.dir, "go")
        pidfile = os.path.join(self.dir, "make.pid")
        first = self.start([sys.executable, "-c", PARENT, pidfile] + locked(self.build, [
            "sh", "-c", 'touch "$1"; while [ ! -e "$2" ]; do sleep 0.05; done', "sh", ready, go]))
        wait_for(ready)
        with open(pidfile) as f:
            return first, go, int(f.read())

    def test_second_command_waits_and_names_the_holder(self):
        first, go, make_pid = self.hold()
        second = self.start(locked(self.build, ["echo", "second ran"], target="run"))
        time.sleep(1)
        self.assertIsNone(second.poll(), "the second command did not wait")
        open(go, "w").close()
        self.assertEqual(first.wait(timeout=20), 0)
        out, err = second.communicate(timeout=20)
        self.assertEqual((second.returncode, out), (0, "second ran\n"))
        self.assertEqual(err.splitlines(), [
            "make run: build tree %s is in use by make test (pid %d); waiting for it to end"
            % (self.build, make_pid)])

    def test_waiter_ends_with_its_make(self):
        first, go, _ = self.hold()
        pidfile = os.path.join(self.dir, "second.pid")
        second = self.start([sys.executable, "-c", PARENT, pidfile] + locked(
            self.build, ["echo", "never %s" % self.token]))
        wait_for(pidfile)
        time.sleep(0.5)
        with open(pidfile) as f:
            os.kill(int(f.read()), signal.SIGKILL)
        deadline = time.monotonic() + 3
        while processes_with(self.token) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(processes_with(self.token), [], "a waiter outlived its make")
        open(go, "w").close()
        self.assertEqual(first.wait(timeout=20), 0)
        self.assertNotIn("never", second.communicate(timeout=20)[0])

    def test_no_wait_fails_at_once(self):
        first, go, make_pid = self.hold()
        r = subprocess.run(locked(self.build, ["echo", "ran"], target="build", wait="no"),
                           capture_output=True, text=True, timeout=20)
        self.assertEqual((r.returncode, r.stdout), (75, ""))
        self.assertIn("in use by make test (pid %d); not waiting" % make_pid, r.stderr)
        open(go, "w").close()
        first.wait(timeout=20)
        r = subprocess.run(locked(self.build, ["echo", "ran"], wait="no"),
                           capture_output=True, text=True, timeout=20)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "ran\n", ""))

    def test_scripts_take_the_same_lock(self):
        # weaken.py and fault_matrix.py run hold it in their own process
        script = ("import sys; sys.path.insert(0, %r); import tree_lock\n"
                  "tree_lock.hold(sys.argv[1], 'weaken.py'); print('script ran', flush=True)\n"
                  "sys.stdin.read()\n" % os.path.join(TOP, "scripts"))
        first, go, make_pid = self.hold()
        p = subprocess.Popen([sys.executable, "-c", script, self.build], start_new_session=True,
                             stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.procs.append(p)
        time.sleep(1)
        self.assertIsNone(p.poll())
        open(go, "w").close()
        self.assertEqual(p.stdout.readline(), "script ran\n")
        r = subprocess.run(locked(self.build, ["true"], wait="no"), capture_output=True,
                           text=True, timeout=20)
        self.assertEqual(r.returncode, 75)
        self.assertIn("in use by weaken.py (pid %d)" % p.pid, r.stderr)
        p.stdin.close()
        self.assertEqual(p.wait(timeout=20), 0)
        self.assertIn("in use by make test (pid %d); waiting" % make_pid, p.stderr.read())
        self.assertTrue(lock_is_free(self.build))

    def test_nested_call_runs_under_its_holder(self):
        inner = " ".join(locked(self.build, ["echo", "inner ran"], wait="no"))
        r = subprocess.run(locked(self.build, ["sh", "-c", inner]), capture_output=True,
                           text=True, timeout=20)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "inner ran\n", ""))

    def test_exit_status_and_sigterm_pass_through(self):
        r = subprocess.run(locked(self.build, ["sh", "-c", "exit 3"]), timeout=20)
        self.assertEqual(r.returncode, 3)
        ready = os.path.join(self.dir, "ready")
        p = self.start(locked(self.build, [
            "sh", "-c", 'trap "echo got TERM; exit 9" TERM; touch "$1"; while :; do sleep 0.05; done',
            "sh", ready]))
        wait_for(ready)
        p.send_signal(signal.SIGTERM)
        out, _ = p.communicate(timeout=20)
        self.assertEqual((p.returncode, out), (9, "got TERM\n"))
        self.assertTrue(lock_is_free(self.build))

    def test_killed_make_ends_what_it_started(self):
        # a tree as ctest makes one: children, a grandchild in the
        # background, one that ignores SIGTERM and one in a session of its own
        token = self.token
        ready = os.path.join(self.dir, "ready")
        pidfile = os.path.join(self.dir, "make.pid")
        tree = ('sleep 1000 %s-a & sh -c "trap : TERM; while :; do sleep 0.1; done; : %s-b" & '
                'setsid sleep 1000 %s-c & touch "$1"; wait' % (token, token, token))
        self.start([sys.executable, "-c", PARENT, pidfile] + locked(
            self.build, ["sh", "-c", tree, "sh", ready]))
        wait_for(ready)
        time.sleep(0.3)
        with open(pidfile) as f:
            os.kill(int(f.read()), signal.SIGKILL)
        deadline = time.monotonic() + 6.0
        while (processes_with(token) or not lock_is_free(self.build)) \
                and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(processes_with(token), [])
        self.assertTrue(lock_is_free(self.build))


if __name__ == "__main__":
    if sys.argv[1:2] == ["--workdir"]:
        WORKDIR = os.path.abspath(sys.argv[2])
        del sys.argv[1:3]
    unittest.main()
