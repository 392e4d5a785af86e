#!/usr/bin/env python3
"""scripts/tree_lock.py: one command at a time in a build tree, a second
one named what holds it in one line and waits (or fails when told not to
wait), a nested call does not wait for its own holder, SIGTERM reaches
the command, and nothing the command started outlives it, whether it ends
or the make that started it dies (at any moment), and the lock stays held
while the command runs on after the lock script was killed; a build tree
that can have no lock file beside it; the Makefile's use of it (make -jN,
a build tree in a directory yet to be made, a recipe shell that does not
replace itself, flock as NFS has it, LOCK_WAIT=no); a link to a build
tree locks the tree; the holder's line in the line file only; a terminal
that goes away while the command's leftovers are stopped.

Usage: test_tree_lock.py --workdir DIR --flock-as-on-nfs LIB [unittest args]
(LIB: a library to preload whose flock() is a whole-file lock of the open
file by byte range, as NFS and CIFS clients make it)
"""
import fcntl
import os
import pty
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LOCK = os.path.join(TOP, "scripts", "tree_lock.py")
WORKDIR = None
NFS_FLOCK = None
sys.path.insert(0, os.path.join(TOP, "scripts"))
import proctree  # noqa: E402

# stands in for make: starts the lock script with its own pid for MAKE,
# then writes that pid into a file
MAKE = "{make}"
PARENT = ("import os, subprocess, sys\n"
          "p = subprocess.Popen([a.replace(%r, str(os.getpid())) for a in sys.argv[2:]])\n"
          "open(sys.argv[1] + '.new', 'w').write(str(os.getpid()))\n"
          "os.replace(sys.argv[1] + '.new', sys.argv[1])\n"
          "sys.exit(p.wait())\n" % MAKE)


def locked(build, cmd, target="test", wait="yes", parent=None):
    parent = str(os.getpid()) if parent is None else parent
    return [sys.executable, LOCK, "--build", build, "--target", target, "--wait", wait,
            "--parent", parent, "--"] + cmd


def lock_is_free(build):
    fd = os.open(build + ".lock", os.O_RDWR | os.O_CREAT)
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

    def hold(self, env=None):
        """A first command that holds the lock until the file go appears."""
        ready, go = os.path.join(self.dir, "ready"), os.path.join(self.dir, "go")
        pidfile = os.path.join(self.dir, "make.pid")
        for f in (ready, go, pidfile):
            if os.path.exists(f):
                os.unlink(f)
        first = self.start([sys.executable, "-c", PARENT, pidfile] + locked(self.build, parent=MAKE,
            cmd=["sh", "-c", 'touch "$1"; while [ ! -e "$2" ]; do sleep 0.05; done', "sh", ready, go]),
            env=env)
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

    def test_holder_line_in_the_line_file(self):
        # the lock file holds no line: on a network file system only the
        # file locked around a write and a read has the data written
        first, go, make_pid = self.hold()
        with open(self.build + ".lock.line") as f:
            self.assertRegex(f.read(), r"\Amake test\t%d\t[^\t]+\t\d+\n\Z" % make_pid)
        self.assertEqual(os.path.getsize(self.build + ".lock"), 0)
        open(go, "w").close()
        self.assertEqual(first.wait(timeout=20), 0)

    def test_waiter_ends_with_its_make(self):
        first, go, _ = self.hold()
        pidfile = os.path.join(self.dir, "second.pid")
        second = self.start([sys.executable, "-c", PARENT, pidfile] + locked(
            self.build, ["echo", "never %s" % self.token], parent=MAKE))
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
        # a link to the tree is the tree
        link = os.path.join(self.dir, "link")
        os.symlink(self.build, link)
        for build in (self.build, link):
            r = subprocess.run(locked(build, ["echo", "ran"], target="build", wait="no"),
                               capture_output=True, text=True, timeout=20)
            self.assertEqual((r.returncode, r.stdout), (75, ""))
            self.assertEqual(r.stderr, "make build: build tree %s is in use by make test (pid %d); "
                             "not waiting (LOCK_WAIT=no)\n" % (os.path.realpath(self.build), make_pid))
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

    def sleeper(self):
        """A sleep whose command line names the token (GNU sleep takes no
        extra word): a link to it under the token's name."""
        path = os.path.join(self.dir, "sleep-" + self.token)
        if not os.path.lexists(path):
            os.symlink(shutil.which("sleep"), path)
        return path

    def tree(self, ignore_term):
        """A command tree as ctest makes one: a child, a grandchild in the
        background, a child in a process group and one in a session of its
        own; with ignore_term, a child that ignores SIGTERM too."""
        sl = self.sleeper()
        tree = ('%s 1000 & (%s 1000 & wait) & setsid %s 1000 & '
                'python3 -c "import os; os.setpgid(0, 0); os.execv(%r, [%r, %r])" & '
                % (sl, sl, sl, sl, sl, "1000"))
        if ignore_term:
            tree += 'sh -c "trap : TERM; while :; do %s 0.1; done" & ' % sl
        return tree + 'touch "$1"; wait'

    def kill_make(self, cmd, after=None, ready=None):
        """Starts cmd under a stand-in make and kills the make `after`
        seconds after it started the lock script (or once `ready` is
        there); the time from the kill until nothing of it is left and the
        lock is free."""
        pidfile = os.path.join(self.dir, "make.pid")
        for f in (pidfile, ready):
            if f and os.path.exists(f):
                os.unlink(f)
        self.start([sys.executable, "-c", PARENT, pidfile] + locked(self.build, cmd, parent=MAKE))
        wait_for(pidfile)
        if ready:
            wait_for(ready)
        time.sleep(after or 0)
        with open(pidfile) as f:
            os.kill(int(f.read()), signal.SIGKILL)
        killed = time.monotonic()
        while processes_with(self.token) or not lock_is_free(self.build):
            if time.monotonic() - killed > 6.0:
                self.fail("left 6 s after make was killed: %s%s" % (
                    [p[:100] for p in processes_with(self.token)],
                    "" if lock_is_free(self.build) else ", the lock held"))
            time.sleep(0.05)
        return time.monotonic() - killed

    def test_killed_make_ends_what_it_started(self):
        ready = os.path.join(self.dir, "ready")
        cases = [
            # SIGTERM ends them all, whatever their process group
            ("all end by SIGTERM", False, 2.0),
            # what ignores it is killed after the grace time
            ("one ignores SIGTERM", True, 6.0)]
        for name, ignore_term, within in cases:
            with self.subTest(name):
                took = self.kill_make(["sh", "-c", self.tree(ignore_term), "sh", ready], 0.3, ready)
                self.assertLess(took, within)

    def test_make_killed_while_the_script_starts(self):
        # a make that is not its parent (pid 1, or one that has ended): the
        # script ends with its line, not having started the command
        ran = os.path.join(self.dir, "ran")
        ended = subprocess.Popen(["true"])
        ended.wait()
        for parent in (1, ended.pid):
            with self.subTest(parent=parent):
                r = subprocess.run(locked(self.build, ["touch", ran], parent=str(parent)),
                                   capture_output=True, text=True, timeout=20)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (137, "", (
                    "tree_lock.py: make (pid %d) has ended; test not started\n" % parent)))
                self.assertFalse(os.path.exists(ran))
                self.assertFalse(os.path.exists(self.build + ".lock"))
        # the moments before and while it asks for the end of make to be
        # signalled, takes the lock and starts the command
        ready = os.path.join(self.dir, "ready")
        cmd = ["sh", "-c", self.tree(False), "sh", ready]
        for after in (0, 0.02, 0.05, 0.1, 0.2):
            with self.subTest(after=after):
                self.assertLess(self.kill_make(cmd, after), 5.0)

    def test_command_ends_leaving_a_background_process(self):
        sl = self.sleeper()
        cmd = "(%s 30) >/dev/null 2>&1 & setsid %s 30 >/dev/null 2>&1 & echo started" % (sl, sl)
        r = subprocess.run(locked(self.build, ["sh", "-c", cmd]), capture_output=True, text=True,
                           timeout=20)
        self.assertEqual((r.returncode, r.stdout), (0, "started\n"))
        self.assertEqual(processes_with(self.token), [])
        self.assertTrue(lock_is_free(self.build))

    def test_waiter_reads_a_whole_holder_line(self):
        # a command that has the lock but has not yet written its line
        # (it does so under the flock of the .line file it took the lock under)
        fd = os.open(self.build + ".lock", os.O_RDWR | os.O_CREAT)
        guard = os.open(self.build + ".lock.line", os.O_RDWR | os.O_CREAT)
        try:
            os.write(guard, b"make run\t1111\n")
            fcntl.flock(guard, fcntl.LOCK_EX)
            fcntl.flock(fd, fcntl.LOCK_EX)
            os.ftruncate(guard, 0)
            waiter = self.start(locked(self.build, ["true"], target="build", wait="no"))
            time.sleep(0.5)
            self.assertIsNone(waiter.poll(), "read the line while it was being written")
            os.pwrite(guard, b"make test\t2222\n", 0)
            fcntl.flock(guard, fcntl.LOCK_UN)
            _, err = waiter.communicate(timeout=20)
            self.assertEqual((waiter.returncode, err), (75, (
                "make build: build tree %s is in use by make test (pid 2222); "
                "not waiting (LOCK_WAIT=no)\n" % self.build)))
        finally:
            os.close(fd)
            os.close(guard)

    def test_killed_script_leaves_the_lock_to_its_command(self):
        # the command has the locked descriptor: the lock is held as long
        # as any of it runs, and the waiter is told that the make named
        # has ended and what it started holds the lock
        ready = os.path.join(self.dir, "ready")
        pidfile = os.path.join(self.dir, "make.pid")
        make = self.start([sys.executable, "-c", PARENT, pidfile] + locked(self.build, parent=MAKE,
            cmd=["sh", "-c", 'touch "$1"; %s 3; :' % self.sleeper(), "sh", ready]))
        wait_for(ready)
        wait_for(pidfile)
        with open(pidfile) as f:
            make_pid = int(f.read())
        (script,) = proctree.children()[make_pid]
        os.kill(script, signal.SIGKILL)
        make.wait(timeout=20)
        r = subprocess.run(locked(self.build, ["echo", "ran"], target="run", wait="no"),
                           capture_output=True, text=True, timeout=20)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (75, "", (
            "make run: build tree %s is in use by what make test (pid %d) started, which has "
            "ended (fuser -v %s.lock lists what holds it); not waiting (LOCK_WAIT=no)\n"
            % (self.build, make_pid, self.build))))
        looks = 0
        while processes_with(self.token):
            free = lock_is_free(self.build)
            if processes_with(self.token):
                self.assertFalse(free, "free while the command ran on")
                looks += 1
            time.sleep(0.05)
        gone = time.monotonic()
        self.assertGreater(looks, 3)
        r = subprocess.run(locked(self.build, ["echo", "ran"], wait="no"),
                           capture_output=True, text=True, timeout=20)
        self.assertLess(time.monotonic() - gone, 1.0)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, "ran\n", ""))

    def test_terminal_gone_in_the_grace(self):
        # the lines of the stop path meet a closed terminal (EIO): every
        # stop round still runs, and the lock is free after them
        master, slave = pty.openpty()
        cmd = ("setsid sh -c 'trap \"\" TERM; exec %s 30' & sleep 0.5; exit 0" % self.sleeper())
        p = subprocess.Popen(locked(self.build, ["sh", "-c", cmd]), start_new_session=True,
                             stdin=subprocess.DEVNULL, stdout=slave, stderr=slave)
        self.procs.append(p)
        os.close(slave)
        time.sleep(2)  # in the grace after SIGTERM
        self.assertTrue(processes_with(self.token))
        os.close(master)
        closed = time.monotonic()
        while processes_with(self.token) or not lock_is_free(self.build):
            if time.monotonic() - closed > 10:
                self.fail("left 10 s after the terminal closed: %s%s" % (
                    processes_with(self.token), "" if lock_is_free(self.build) else ", the lock held"))
            time.sleep(0.1)
        self.assertEqual(p.wait(timeout=10), 0)

    def test_no_lock_file_beside_the_tree(self):
        # one line naming the path and the cause; the command does not run
        ran = os.path.join(self.dir, "ran")
        afile = os.path.join(self.dir, "afile")
        open(afile, "w").close()
        cases = [
            ("/", "make test: build tree / has no directory to hold its lock file\n"),
            (os.path.join(afile, "build"), "make test: cannot open the lock file %s/build.lock of "
             "build tree %s/build: Not a directory\n" % (afile, afile)),
            (os.path.join(afile, "b", "build"), "make test: cannot open the lock file %s/b/build.lock "
             "of build tree %s/b/build: %s/b: Not a directory\n" % (afile, afile, afile)),
        ]
        for build, err in cases:
            with self.subTest(build=build):
                r = subprocess.run(locked(build, ["touch", ran]), capture_output=True, text=True,
                                   timeout=20)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", err))
                self.assertFalse(os.path.exists(ran))

    def test_signals_only_the_descendant_found(self):
        # a process whose parent has changed since it was found is not
        # signalled (its pid may be another process's by then)
        p = subprocess.Popen(["sh", "-c", '%s 30 & echo $!; read x' % self.sleeper()],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.procs.append(p)
        sleep_pid = int(p.stdout.readline())
        found = proctree.tree(p.pid)
        self.assertIn(sleep_pid, found)
        p.stdin.close()
        p.wait()
        proctree.signal_all(found, signal.SIGTERM)
        time.sleep(0.2)
        self.assertIsNotNone(proctree._stat(sleep_pid), "signalled after it was reparented")

    def test_makefile(self):
        # make -jN shares its jobserver with the inner make; the lock file's
        # directory is made when missing; the lock script is make's child
        # also under a shell that does not replace itself with its last
        # command (dash, a shell character in BUILD); the lock works where
        # flock is a whole-file byte-range lock; LOCK_WAIT=no ends in make's
        # error; a make that waits runs once the holder has ended
        base = {k: v for k, v in os.environ.items()
                if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "ZAVIK_TREE_LOCK", "BUILD", "JOBS",
                             "LOCK_WAIT")}
        cases = [
            ("plain", "build", [], {}),
            ("dash", "build", ["SHELL=/bin/dash"], {}),
            ("tilde", "out~1/b", [], {}),
            ("nfs", "build", [], {"LD_PRELOAD": NFS_FLOCK}),
        ]
        for name, tree, args, extra in cases:
            with self.subTest(name):
                env = dict(base, **extra)
                build = os.path.join(self.dir, name, "not", "yet", tree)
                make = ["make", "BUILD=" + build] + args
                r = subprocess.run(make + ["-j4", "clean"], cwd=TOP, env=env,
                                   capture_output=True, text=True, timeout=30)
                self.assertEqual((r.returncode, r.stderr), (0, ""))
                self.assertTrue(os.path.exists(build + ".lock"))
                self.build = build
                first, go, make_pid = self.hold(env)
                r = subprocess.run(make + ["LOCK_WAIT=no", "clean"], cwd=TOP, env=env,
                                   capture_output=True, text=True, timeout=30)
                busy = ("make clean: build tree %s is in use by make test (pid %d); "
                        % (build, make_pid))
                self.assertEqual(r.returncode, 2)
                self.assertRegex(r.stderr, r"\A%snot waiting \(LOCK_WAIT=no\)\n"
                                 r"make: \*\*\* \[Makefile:\d+: clean\] Error 75\n\Z"
                                 % re.escape(busy))
                waiter = self.start(make + ["clean"], cwd=TOP, env=env)
                time.sleep(1)
                self.assertIsNone(waiter.poll(), "did not wait for the holder")
                open(go, "w").close()
                self.assertEqual(first.wait(timeout=20), 0)
                _, err = waiter.communicate(timeout=30)
                self.assertEqual((waiter.returncode, err), (0, busy + "waiting for it to end\n"))


if __name__ == "__main__":
    if sys.argv[1:2] == ["--workdir"]:
        WORKDIR = os.path.abspath(sys.argv[2])
        del sys.argv[1:3]
    if sys.argv[1:2] == ["--flock-as-on-nfs"]:
        NFS_FLOCK = os.path.abspath(sys.argv[2])
        del sys.argv[1:3]
    unittest.main()
