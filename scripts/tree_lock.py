#!/usr/bin/env python3
"""Run a command that configures, builds, tests or runs in a build tree,
alone in that tree, and stop it when the make that started it dies.

Usage: tree_lock.py --build DIR --target NAME [--wait yes|no] -- CMD [ARG...]

The lock is DIR.lock beside the build tree (so that removing the tree
does not remove it), taken with flock for as long as CMD runs. When
another command holds it, one line names that command and its pid; then
this one waits for it (--wait yes) or exits with status 75 (--wait no).
Inside a command that holds the lock of DIR (ZAVIK_TREE_LOCK), CMD runs
at once.

CMD stays in the process group of the caller, so an interrupt from the
terminal reaches it as before; SIGTERM is passed on to it, as make passes
it on. When the process that started this script ends (make killed with
SIGKILL), every process this script started gets SIGTERM as from an
interrupt, and whatever still runs GRACE seconds later is killed; then
the lock is free again.

The scripts that edit or build the tree on their own (weaken.py,
fault_matrix.py run) take the same lock with hold().
"""
import argparse
import errno
import fcntl
import os
import signal
import subprocess
import sys
import time

import proctree

GRACE = 4.0
BUSY = 75  # EX_TEMPFAIL
ENV = "ZAVIK_TREE_LOCK"
PARENT_GONE = signal.SIGUSR1


def lock_path(build):
    return os.path.abspath(build).rstrip("/") + ".lock"


def holder(fd):
    """What the lock file says of the command that holds it."""
    try:
        text = os.pread(fd, 512, 0).decode(errors="replace").strip()
    except OSError:
        text = ""
    what, _, pid = text.partition("\t")
    return "%s (pid %s)" % (what, pid) if pid else "another command"


def take(path, what, wait, pid=None):
    """The open lock file, locked for pid (default: this process); None
    when busy and not waiting."""
    pid = os.getpid() if pid is None else pid
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as e:
        if e.errno not in (errno.EWOULDBLOCK, errno.EAGAIN):
            raise
        build = path[:-len(".lock")]
        if not wait:
            print("%s: build tree %s is in use by %s; not waiting (LOCK_WAIT=no)"
                  % (what, build, holder(fd)), file=sys.stderr, flush=True)
            os.close(fd)
            return None
        print("%s: build tree %s is in use by %s; waiting for it to end"
              % (what, build, holder(fd)), file=sys.stderr, flush=True)
        fcntl.flock(fd, fcntl.LOCK_EX)
    os.ftruncate(fd, 0)
    os.pwrite(fd, ("%s\t%d\n" % (what, pid)).encode(), 0)
    return fd


def hold(build, what):
    """For a script that works in a build tree: takes the tree's lock for
    the rest of this process's life (waiting as a make command does),
    unless it runs under a holder of that lock already."""
    path = lock_path(build)
    if os.environ.get(ENV) == path:
        return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    take(path, what, True)
    os.environ[ENV] = path


def stop_all(child):
    """SIGTERM to every descendant that an interrupt from the terminal
    would reach (those in this process group); after GRACE, SIGKILL to
    whatever of them still runs."""
    group = os.getpgrp()
    procs = {}
    for pid, start in proctree.descendants().items():
        try:
            if os.getpgid(pid) == group:
                procs[pid] = start
        except OSError:
            pass
    proctree.signal_all(procs, signal.SIGTERM)
    deadline = time.monotonic() + GRACE
    while time.monotonic() < deadline:
        proctree.reap_orphans(child.pid)
        if child.poll() is not None and not proctree.alive(procs):
            return
        time.sleep(0.1)
    print("tree_lock.py: still running %.0f s after the end of make; killed" % GRACE,
          file=sys.stderr, flush=True)
    proctree.kill_descendants()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", required=True)
    ap.add_argument("--target", required=True)
    ap.add_argument("--wait", choices=["yes", "no"], default="yes")
    ap.add_argument("cmd", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = a.cmd[1:] if a.cmd[:1] == ["--"] else a.cmd
    if not cmd:
        ap.error("no command")
    path = lock_path(a.build)
    if os.environ.get(ENV) == path:
        os.execvp(cmd[0], cmd)

    # until the command starts, a stop or the end of make ends this script
    # at once, also while it waits for the lock
    def exit_now(sig, frame):
        os._exit(128 + (signal.SIGKILL if sig == PARENT_GONE else sig))
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, PARENT_GONE):
        signal.signal(sig, exit_now)
    if not proctree.signal_on_parent_death(PARENT_GONE):
        return 128 + signal.SIGKILL
    fd = take(path, "make " + a.target, a.wait == "yes", os.getppid())
    if fd is None:
        return BUSY
    proctree.adopt_orphans()
    gone, child, pending = [], None, []

    def on_term(sig, frame):
        if child is None:
            pending.append(sig)  # passed on once it has started
        else:
            child.send_signal(signal.SIGTERM)
    # an interrupt from the terminal reaches the command itself (a handler,
    # not SIG_IGN, which the command would inherit); SIGTERM is passed on,
    # as make does
    signal.signal(PARENT_GONE, lambda *_: gone.append(1))
    signal.signal(signal.SIGINT, lambda *_: None)
    signal.signal(signal.SIGHUP, lambda *_: None)
    signal.signal(signal.SIGTERM, on_term)
    child = subprocess.Popen(cmd, env=dict(os.environ, **{ENV: path}))
    if pending:
        child.send_signal(signal.SIGTERM)
    while not gone:
        try:
            child.wait(timeout=0.5)
            break
        except subprocess.TimeoutExpired:
            proctree.reap_orphans(child.pid)
    if gone:
        stop_all(child)
    code = child.wait()
    proctree.reap_orphans(child.pid)
    os.close(fd)
    return 128 - code if code < 0 else code


if __name__ == "__main__":
    sys.exit(main())
