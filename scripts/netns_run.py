#!/usr/bin/env python3
"""Run a command in namespaces of its own; nothing it starts outlives it.

Usage: netns_run.py [--private-run] [--] CMD [ARG...]
       netns_run.py --check

The command gets a network namespace with only its own loopback (up): fixed
ports it listens on or connects to meet nothing else of the machine, so
runs in several checkouts or beside any other service go in parallel.
It also gets a PID namespace, whose first process is this script, and a
mount namespace with an empty /tmp and /dev/shm of its own. When the
command ends, or when the wrapper itself is killed, the kernel ends every
process still in the namespace (daemons gone to the background among
them), and the private /tmp takes its socket files and temporary
directories with it. The wrapper also ends with the process that started
it. SIGINT, SIGTERM and SIGHUP are passed on to the command; whatever
still runs GRACE seconds later is killed. Paths under /tmp that the
command names (its working directory, arguments and environment, this
checkout) stay reachable in the private /tmp; the shell's OLDPWD is not
one of them. With --private-run the
command also gets a /run of its own (pcscd's socket is there). PATH gets
Debian's sbin directories, where daemons such as pcscd are installed.

Needs root with CAP_SYS_ADMIN or user namespaces: a user who is not root,
and root without that capability (in a container), is mapped to root in
a user namespace of its own. --check makes the namespaces once and names
what is missing in one line when that fails.

Titan's main controller also makes the socket file /tmp/ttcn3-mctr-<port>,
which the private /tmp keeps apart from other runs'. Where /tmp stays
shared (the command's working directory is /tmp itself), a run listening
on the same port would take it over; so a port is held in the calling
namespace for the whole run and named to the command in ZAVIK_MCTR_PORT
(scripts/ttcn_run.py listens there); no other run held the same way gets
it, and it is never a port that a program of the run listens on first
(FIXED_PORTS: the virtual card reader's).

Inside a namespace made here (ZAVIK_NETNS=1) a nested call adds only what is
missing (the private /run), and the held port stays the outer one.
"""
import ctypes
import fcntl
import os
import re
import signal
import socket
import struct
import subprocess
import sys

import cli
import proctree

INSIDE = "ZAVIK_NETNS"
PRIVATE_RUN = "ZAVIK_PRIVATE_RUN"
MCTR_PORT = "ZAVIK_MCTR_PORT"
# Debian installs daemons and system tools there, outside a user's PATH
SBIN = ("/usr/local/sbin", "/usr/sbin", "/sbin")
GRACE = 3.0
# ports that programs in the namespace listen on before the main controller
# does, within the kernel's ephemeral range: the virtual card reader's
FIXED_PORTS = (35963,)
SELF = os.path.abspath(__file__)
TOP = os.path.dirname(os.path.dirname(SELF))

CAP_SYS_ADMIN = 21
MS_NOSUID, MS_NODEV, MS_BIND, MS_REC = 0x2, 0x4, 0x1000, 0x4000
SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP = 0x8913, 0x8914, 0x1

_libc = ctypes.CDLL(None, use_errno=True)


class SetupError(Exception):
    pass


def with_sbin(path):
    parts = [p for p in path.split(os.pathsep) if p]
    return os.pathsep.join(parts + [d for d in SBIN if d not in parts])


def needs_user_ns():
    """True unless this process may make namespaces without a user
    namespace (root with CAP_SYS_ADMIN)."""
    if os.geteuid() != 0:
        return True
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("CapEff:"):
                return not int(line.split()[1], 16) >> CAP_SYS_ADMIN & 1
    return True


def run(cmd, private_run=False):
    """Replaces this process with cmd (a list) in its namespaces."""
    env = dict(os.environ)
    if env.get(INSIDE) != "1":
        # left open across exec: held while the namespace lives
        hold = hold_port()
        os.set_inheritable(hold.fileno(), True)
        env[INSIDE] = "1"
        env[MCTR_PORT] = str(hold.getsockname()[1])
        env["PATH"] = with_sbin(env.get("PATH", os.defpath))
        opts = ["--net", "--pid", "--fork", "--kill-child", "--mount-proc",
                "--propagation", "private"]
        if needs_user_ns():
            opts.insert(0, "--map-root-user")
        init = [sys.executable, SELF, "--init"] + (["--private-run"] if private_run else [])
        cmd = ["unshare"] + opts + ["--"] + init + ["--"] + cmd
        if private_run:
            env[PRIVATE_RUN] = "1"
        die_with_parent()
    elif private_run and env.get(PRIVATE_RUN) != "1":
        env[PRIVATE_RUN] = "1"
        cmd = ["unshare", "--mount", "--propagation", "private", "--",
               sys.executable, SELF, "--mount-run", "--"] + cmd
    try:
        os.execvpe(cmd[0], cmd, env)
    except OSError as e:
        hint = " (Debian package util-linux)" if cmd[0] == "unshare" else ""
        print("netns_run.py: %s: %s%s" % (cmd[0], e.strerror, hint), file=sys.stderr)
        return 127


def hold_port():
    """A socket bound to a free port of the loopback, none of FIXED_PORTS
    (the kernel hands out ports of its ephemeral range, which holds them)."""
    passed = []
    try:
        while True:
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            if s.getsockname()[1] not in FIXED_PORTS:
                return s
            passed.append(s)  # kept bound until a port is found, so not drawn again
    finally:
        for s in passed:
            s.close()


def signal_namespace(pid, sig):
    """Sends sig to the first process of the namespace that the wrapper
    `pid` (run(), after its exec) made, which passes it on to the
    command; to pid itself if it has none (yet)."""
    for p in proctree.children().get(pid, []) or [pid]:
        try:
            os.kill(p, sig)
        except OSError:
            pass


def die_with_parent():
    """The kernel kills this process when the one that started it ends;
    unshare's --kill-child then takes the namespace with it."""
    if not proctree.signal_on_parent_death(signal.SIGKILL):
        os._exit(128 + signal.SIGKILL)


# --- inside the new namespaces ----------------------------------------------

def mount(source, target, fstype, flags, data=None):
    enc = lambda s: None if s is None else s.encode()
    if _libc.mount(enc(source), enc(target), enc(fstype), flags, enc(data)) != 0:
        e = ctypes.get_errno()
        raise SetupError("mount %s on %s: %s" % (fstype or source, target, os.strerror(e)))


def loopback_up():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        ifr = fcntl.ioctl(s, SIOCGIFFLAGS, struct.pack("16sH22x", b"lo", 0))
        flags = struct.unpack("16sH22x", ifr)[1]
        fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH22x", b"lo", flags | IFF_UP))


def kept_under_tmp(cmd):
    """Names of the entries of /tmp that hold a path the command needs:
    its working directory, this checkout, absolute paths in its arguments
    and environment. None if the working directory is /tmp itself."""
    tmp = os.path.realpath("/tmp")
    if os.path.realpath(os.getcwd()) == tmp:
        return None
    # TMPDIR is made /tmp inside; OLDPWD is only the caller's shell's history
    words = cmd + [v for k, v in os.environ.items() if k not in ("TMPDIR", "OLDPWD")]
    paths = [os.getcwd(), TOP] + [p for w in words for p in re.split(r"[=:\s]", w)
                                  if p.startswith("/")]
    keep = set()
    for p in paths:
        rp = os.path.realpath(p)
        if rp.startswith(tmp + "/"):
            keep.add(rp[len(tmp) + 1:].split("/")[0])
    return keep


def private_tmp(keep):
    """An empty tmpfs on /tmp; the entries named in keep are bound back
    from the /tmp it covers."""
    old = os.open("/tmp", os.O_PATH | os.O_DIRECTORY)
    try:
        mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777")
        for name in sorted(keep):
            src = "/proc/self/fd/%d/%s" % (old, name)
            dst = os.path.join("/tmp", name)
            if not os.path.lexists(src):
                continue
            if os.path.isdir(src):
                os.mkdir(dst)
            else:
                open(dst, "w").close()
            mount(src, dst, None, MS_BIND | MS_REC)
    finally:
        os.close(old)


def set_up(cmd, private_run):
    """Loopback, the private /tmp, /dev/shm and (private_run) /run."""
    try:
        loopback_up()
    except OSError as e:
        raise SetupError("loopback up: " + e.strerror)
    keep = kept_under_tmp(cmd)
    if keep is not None:
        private_tmp(keep)
        os.environ["TMPDIR"] = "/tmp"
    if os.path.isdir("/dev/shm") and not os.path.islink("/dev/shm"):
        mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777")
    if private_run:
        mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755")


def exec_command(cmd):
    # as subprocess does: the signals Python changed are default again
    for s in (signal.SIGPIPE, signal.SIGXFSZ):
        signal.signal(s, signal.SIG_DFL)
    try:
        os.execvp(cmd[0], cmd)
    except OSError as e:
        print("netns_run.py: %s: %s" % (cmd[0], e.strerror), file=sys.stderr)
        os._exit(127)


def init(cmd, private_run):
    """First process of the PID namespace: starts the command, passes the
    stop signals on, reaps orphans; its end ends the namespace."""
    try:
        set_up(cmd, private_run)
    except SetupError as e:
        print("netns_run.py: %s" % e, file=sys.stderr)
        return 126
    child = None
    stopped = []

    def on_stop(sig):
        if child:
            try:
                os.kill(child, sig)
            except OSError:
                pass
        if not stopped:
            stopped.append(sig)
            signal.setitimer(signal.ITIMER_REAL, GRACE)

    def on_grace_over(sig, frame):
        cli.say("netns_run.py: %s still running %.0f s after %s; killed"
                % (cmd[0], GRACE, signal.Signals(stopped[0]).name))
        os._exit(128 + stopped[0])

    signal.signal(signal.SIGALRM, on_grace_over)
    proctree.StopSignals(on_stop)
    child = os.fork()
    if child == 0:
        for s in proctree.STOP_SIGNALS + (signal.SIGALRM,):
            signal.signal(s, signal.SIG_DFL)
        exec_command(cmd)
    while True:
        pid, status = os.wait()
        if pid == child:
            break
    signal.setitimer(signal.ITIMER_REAL, 0)
    code = os.waitstatus_to_exitcode(status)
    if code < 0:
        cli.say("netns_run.py: %s killed by %s" % (cmd[0], signal.Signals(-code).name))
        code = 128 - code
    return code


def mount_run(cmd):
    try:
        mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755")
    except SetupError as e:
        print("netns_run.py: %s" % e, file=sys.stderr)
        return 126
    exec_command(cmd)


# --- the check ---------------------------------------------------------------

def _read(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return None


def what_is_needed():
    """Who makes the namespaces how, and what is missing for it."""
    if not needs_user_ns():
        return ("root makes them", "the kernel must provide them and allow mounting /proc"
                " and tmpfs in them")
    who = "a user who is not root" if os.geteuid() != 0 else "root without CAP_SYS_ADMIN"
    how = who + " makes them in a user namespace"
    if _read("/proc/sys/user/max_user_namespaces") == "0":
        return how, "user.max_user_namespaces is 0 (sysctl -w user.max_user_namespaces=10000)"
    if os.geteuid() != 0 and _read("/proc/sys/kernel/unprivileged_userns_clone") == "0":
        return how, "kernel.unprivileged_userns_clone is 0 (sysctl -w kernel.unprivileged_userns_clone=1)"
    if os.geteuid() != 0 and _read("/proc/sys/kernel/apparmor_restrict_unprivileged_userns") == "1":
        return how, ("AppArmor restricts user namespaces"
                     " (sysctl -w kernel.apparmor_restrict_unprivileged_userns=0)")
    return how, "user namespaces must be allowed, or run as root with CAP_SYS_ADMIN"


def check():
    """Makes the namespaces a test with --private-run gets; on failure
    prints one line naming what is needed."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZAVIK_")}
    r = subprocess.run([sys.executable, SELF, "--private-run", "--", "true"], env=env,
                       stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if r.returncode == 0:
        return 0
    lines = r.stderr.strip().splitlines() or ["exit status %d" % r.returncode]
    why = lines[-1]
    for prefix in ("unshare: ", "netns_run.py: "):
        why = why[len(prefix):] if why.startswith(prefix) else why
    how, need = what_is_needed()
    print("netns_run.py: every test and run needs network, PID and mount namespaces of its own;"
          " %s, which failed here (%s): %s" % (how, why, need), file=sys.stderr)
    return 1


def main(argv):
    private_run = False
    mode = None
    while argv and argv[0].startswith("--"):
        opt = argv.pop(0)
        if opt == "--":
            break
        if opt == "--private-run":
            private_run = True
        elif opt in ("--check", "--init", "--mount-run"):
            mode = opt
        else:
            print("netns_run.py: unknown option " + opt, file=sys.stderr)
            return 2
    if mode == "--check":
        return check()
    if not argv:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    if mode == "--init":
        return init(argv, private_run)
    if mode == "--mount-run":
        return mount_run(argv)
    return run(argv, private_run)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
