#!/usr/bin/env python3
"""scripts/netns_run.py: a command gets a loopback, a PID namespace and a
/tmp of its own, the main controller's port is held outside for the run,
nested calls add only what is missing, Debian's sbin directories are on
PATH, root without CAP_SYS_ADMIN gets a user namespace, and a missing
capability is named in one line; every registered test goes through it.

Usage: test_netns_run.py --build DIR [unittest args]
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
WRAPPER = os.path.join(TOP, "scripts", "netns_run.py")
BUILD = None

# Prints the namespaces and the held port, then waits for its stdin to close.
PROBE = r"""
import os, sys
print(os.readlink("/proc/self/ns/net"), os.readlink("/proc/self/ns/mnt"),
      os.environ.get("ZAVIK_MCTR_PORT"), flush=True)
sys.stdin.read()
"""


def outside_env(**extra):
    """The environment of a caller in no namespace of ours, without what
    names a path under /tmp (a terminal multiplexer's socket, say): what
    the wrapper keeps of /tmp is then what the test gives it."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("ZAVIK_") and "/tmp" not in v}
    env.update(extra)
    return env


def checkout_entries():
    """Entries of /tmp holding this checkout, the build or the working
    directory: the wrapper keeps them in its private /tmp."""
    tmp = os.path.realpath("/tmp")
    paths = [os.path.realpath(p) for p in (TOP, BUILD, os.getcwd())]
    return {os.path.relpath(p, tmp).split(os.sep)[0] for p in paths if p.startswith(tmp + os.sep)}


def wrapped(args, env, **kw):
    return subprocess.run([sys.executable, WRAPPER] + args, env=env, text=True,
                          capture_output=True, timeout=30, **kw)


class Isolation(unittest.TestCase):
    def test_port_held_here_is_free_inside_and_loopback_is_up(self):
        held = socket.socket()
        held.bind(("127.0.0.1", 0))
        held.listen()
        port = held.getsockname()[1]
        code = ("import socket\n"
                "s = socket.socket(); s.bind(('127.0.0.1', %d)); s.listen()\n"
                "c = socket.create_connection(('127.0.0.1', %d), timeout=5)\n"
                "print('inside', flush=True)\n" % (port, port))
        r = wrapped(["--", sys.executable, "-c", code], outside_env())
        held.close()
        self.assertEqual((r.returncode, r.stdout.strip()), (0, "inside"), r.stderr)

    def test_mctr_port_is_held_outside_for_the_run_only(self):
        p = subprocess.Popen([sys.executable, WRAPPER, "--", sys.executable, "-c", PROBE],
                             env=outside_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)
        try:
            net, _, port = p.stdout.readline().split()
            self.assertNotEqual(net, os.readlink("/proc/self/ns/net"))
            s = socket.socket()
            with self.assertRaises(OSError):
                s.bind(("127.0.0.1", int(port)))
            s.close()
        finally:
            p.stdin.close()
            self.assertEqual(p.wait(timeout=30), 0)
        s = socket.socket()
        s.bind(("127.0.0.1", int(port)))
        s.close()

    def test_held_port_is_never_a_fixed_one(self):
        # the kernel may draw the card reader's port, which pcscd takes inside
        sys.path.insert(0, os.path.dirname(WRAPPER))
        import netns_run
        drawn = iter([35963, 35963, 41000])
        made = []

        class Sock:
            def __init__(self):
                self.port, self.closed = None, False
                made.append(self)

            def bind(self, addr):
                self.port = next(drawn)

            def getsockname(self):
                return ("127.0.0.1", self.port)

            def close(self):
                self.closed = True

        real = netns_run.socket.socket
        netns_run.socket.socket = Sock
        try:
            held = netns_run.hold_port()
        finally:
            netns_run.socket.socket = real
        self.assertEqual(held.getsockname()[1], 41000)
        self.assertEqual([m.closed for m in made], [True, True, False])
        self.assertIn(35963, netns_run.FIXED_PORTS)

    def test_exit_status_is_the_commands(self):
        for env in (outside_env(), dict(os.environ, ZAVIK_NETNS="1")):
            r = wrapped(["--", "sh", "-c", "exit 7"], env)
            self.assertEqual(r.returncode, 7)
        # a signal's end comes back as a shell gives it, and is named
        r = wrapped(["--", "sh", "-c", "kill -KILL $$"], outside_env())
        self.assertEqual(r.returncode, 128 + 9)
        self.assertIn("killed by SIGKILL", r.stderr)

    def test_own_pid_namespace_and_tmp(self):
        # the command is the wrapper's child, its /proc shows only its
        # namespace; /tmp and /dev/shm start empty and TMPDIR names /tmp
        code = ("import os\n"
                "print(os.getpid(), os.getppid(), os.environ['TMPDIR'])\n"
                "print(*sorted(os.listdir('/tmp')))\n"
                "print(*sorted(os.listdir('/dev/shm')))\n"
                "open('/tmp/zavik-netns-probe', 'w').close()\n")
        r = wrapped(["--", sys.executable, "-c", code], outside_env(TMPDIR="/nonexistent"))
        self.assertEqual(r.stdout.split("\n"),
                         ["2 1 /tmp", " ".join(sorted(checkout_entries())), "", ""], r.stderr)
        self.assertFalse(os.path.exists("/tmp/zavik-netns-probe"))

    def test_paths_under_tmp_that_the_command_names_stay(self):
        # a checkout or build under /tmp: the working directory, the
        # arguments and the environment stay reachable, nothing else of
        # /tmp is seen (the shell's previous directory neither)
        base = "/tmp/zavik-netns-%d" % os.getpid()
        other = base + "-other"
        work = os.path.join(base, "work")
        arg = base + "-arg"
        env_dir = base + "-env"
        for d in (work, other, arg, env_dir):
            os.makedirs(d)
        try:
            code = ("import os, sys\n"
                    "open('made', 'w').close()\n"
                    "open(os.path.join(sys.argv[1], 'made'), 'w').close()\n"
                    "print(*sorted(os.listdir('/tmp')))\n")
            r = wrapped(["--", sys.executable, "-c", code, arg],
                        outside_env(OLDPWD=other, NETNS_TEST_DIR=env_dir), cwd=work)
            self.assertEqual(r.stdout.split(), sorted(checkout_entries() | {
                os.path.basename(base), os.path.basename(arg), os.path.basename(env_dir)}),
                r.stderr)
            self.assertTrue(os.path.exists(os.path.join(work, "made")))
            self.assertTrue(os.path.exists(os.path.join(arg, "made")))
        finally:
            for d in (base, other, arg, env_dir):
                shutil.rmtree(d)

    def test_sbin_directories_are_on_path(self):
        r = wrapped(["--", "sh", "-c", 'echo "$PATH"'], outside_env(PATH="/usr/bin:/bin"))
        self.assertEqual(r.stdout.strip(), "/usr/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin")


class Capabilities(unittest.TestCase):
    """Root without CAP_SYS_ADMIN (as in a container) and a machine
    without user namespaces, each made in a user namespace of this test's
    own (user.max_user_namespaces is per user namespace)."""

    def setUp(self):
        if not shutil.which("setpriv"):
            self.skipTest("setpriv (util-linux) missing")

    def run_without_sys_admin(self, args, max_user_ns=None):
        limit = "echo %d > /proc/sys/user/max_user_namespaces && " % max_user_ns \
            if max_user_ns is not None else ""
        inner = ("setpriv --bounding-set -sys_admin --inh-caps -sys_admin -- "
                 + " ".join("'%s'" % a for a in [sys.executable, WRAPPER] + args))
        return subprocess.run(["unshare", "--map-root-user", "--", "sh", "-c", limit + inner],
                              env=outside_env(), text=True, capture_output=True, timeout=30)

    def test_root_without_sys_admin_is_mapped_to_root(self):
        r = self.run_without_sys_admin(["--check"])
        self.assertEqual((r.returncode, r.stderr), (0, ""))
        r = self.run_without_sys_admin(["--private-run", "--", "sh", "-c", "echo $$; touch /run/x"])
        self.assertEqual((r.returncode, r.stdout.strip()), (0, "2"), r.stderr)

    def test_without_user_namespaces_one_line_names_the_need(self):
        r = self.run_without_sys_admin(["--check"], max_user_ns=0)
        self.assertEqual(r.returncode, 1)
        lines = r.stderr.strip().splitlines()
        self.assertEqual(len(lines), 1, r.stderr)
        self.assertIn("root without CAP_SYS_ADMIN makes them in a user namespace", lines[0])
        self.assertIn("user.max_user_namespaces is 0", lines[0])


class Nesting(unittest.TestCase):
    def probe(self, args, env):
        r = wrapped(args + ["--", sys.executable, "-c", PROBE], env, input="")
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout.split()

    def test_inside_a_namespace_of_ours_nothing_new_is_made(self):
        if os.environ.get("ZAVIK_NETNS") != "1":
            self.skipTest("not run by the wrapper")
        net, mnt, port = self.probe([], dict(os.environ))
        self.assertEqual(net, os.readlink("/proc/self/ns/net"))
        self.assertEqual(mnt, os.readlink("/proc/self/ns/mnt"))
        self.assertEqual(port, os.environ["ZAVIK_MCTR_PORT"])

    def test_private_run(self):
        here_net = os.readlink("/proc/self/ns/net")
        here_mnt = os.readlink("/proc/self/ns/mnt")
        # from outside: both namespaces new; nested: only the mount namespace
        cases = [("outside", outside_env(), True),
                 ("nested", dict(os.environ, ZAVIK_NETNS="1", ZAVIK_MCTR_PORT="1"), False)]
        for name, env, new_net in cases:
            with self.subTest(name):
                net, mnt, _ = self.probe(["--private-run"], env)
                self.assertEqual(net != here_net, new_net)
                self.assertNotEqual(mnt, here_mnt)
        marker = "/run/zavik-netns-probe-%d" % os.getpid()
        r = wrapped(["--private-run", "--", "sh", "-c", "touch %s && test -e %s" % (marker, marker)],
                    outside_env())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(os.path.exists(marker))


class Registration(unittest.TestCase):
    def test_every_test_runs_under_the_wrapper(self):
        commands = {}
        todo = [BUILD]
        while todo:
            d = todo.pop()
            with open(os.path.join(d, "CTestTestfile.cmake")) as f:
                text = f.read()
            for name, args in re.findall(r'^add_test\((?:\[=\[)?(.+?)(?:\]=\])? (.*)\)$', text, re.M):
                commands[name] = args
            todo += [os.path.join(d, s) for s in re.findall(r'^subdirs\("([^"]+)"\)$', text, re.M)]
        self.assertTrue("ipa_endpoint" in commands, "no test found in " + BUILD)
        prefix = '"python3" "%s" "--" ' % WRAPPER
        self.assertEqual([n for n, c in commands.items() if not c.startswith(prefix)], [])


class MainController(unittest.TestCase):
    def test_ttcn_run_listens_on_the_held_port(self):
        exe = os.path.join(BUILD, "bin", "zavik_tests")
        workdir = os.path.join(BUILD, "testrun", "netns_mctr")
        cfg = os.path.join(TOP, "tests", "host", "Host_Functions_Tests.cfg")
        code = ("import os, subprocess, sys\n"
                "sys.exit(subprocess.call([sys.executable, %r, '--exe', %r, '--cfg', %r,"
                " '--workdir', %r, '--timeout', '60', 'Host_Functions_Tests.TC_inet4_round_trip']))\n"
                % (os.path.join(TOP, "scripts", "ttcn_run.py"), exe, cfg, workdir))
        p = subprocess.Popen([sys.executable, WRAPPER, "--", "sh", "-c",
                              'echo "$ZAVIK_MCTR_PORT" && exec "$@"', "sh", sys.executable, "-c", code],
                             env=outside_env(), stdout=subprocess.PIPE, text=True)
        out, _ = p.communicate(timeout=90)
        self.assertEqual(p.returncode, 0, out)
        port = out.split()[0]
        with open(os.path.join(workdir, "console.txt")) as f:
            console = f.read()
        self.assertRegex(console, r"Listening on TCP port %s\b" % port)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--build"]:
        BUILD = os.path.abspath(sys.argv[2])
        del sys.argv[1:3]
    unittest.main()
