#!/usr/bin/env python3
"""Run a command that configures, builds, tests or runs in a build tree,
alone in that tree, and stop all it started when it ends or when the make
that started it dies.

Usage: tree_lock.py --build DIR --target NAME --parent PID [--wait yes|no]
                    -- CMD [ARG...]

The lock is DIR.lock beside the build tree (so that removing the tree
does not remove it; DIR is taken by its real path, so that a link to a
tree locks the tree), taken with flock for as long as CMD runs; CMD
inherits it, so it stays held while anything that has it runs, also when
this script is killed. When another command holds it, one line names that
command and its pid (and, when that command has ended but what it started
holds the lock still, says so); then this one waits for it (--wait yes)
or exits with status 75 (--wait no). The line is kept in DIR.lock.line.
A DIR that can have no lock file beside it ends this script with one line
naming the path and the cause.
Inside a command that holds the lock of DIR (ZAVIK_TREE_LOCK), CMD runs
at once.

PID is the make that starts this script: when it is gone already, this
script ends at once, without the lock. CMD stays in the process group of
the caller, so an interrupt from the terminal reaches it as before;
SIGTERM is passed on to it, as make passes it on; the file descriptors
that make passed (its jobserver) are passed on too. When make dies
(SIGKILL), and when CMD ends, every process this script started that
still runs, in whatever process group or session, gets SIGTERM as from an
interrupt, and whatever still runs GRACE seconds later is killed; only
then is the lock free again.

The scripts that edit or build the tree on their own (weaken.py,
fault_matrix.py run) take the same lock with hold().
"""
import argparse
import fcntl
import os
import signal
import subprocess
import sys
import time

import cli
import proctree

GRACE = 4.0
BUSY = 75  # EX_TEMPFAIL
POLL = 0.1  # how often a waiter tries the lock
ENV = "ZAVIK_TREE_LOCK"
PARENT_GONE = signal.SIGUSR1


def lock_path(build):
    return os.path.realpath(build).rstrip("/") + ".lock"


def holder_line(what, pid):
    """The line a holder leaves: what it is, its pid, and the host and
    start time that tell whether that pid is still the holder."""
    st = proctree._stat(pid)
    return "%s\t%d\t%s\t%d\n" % (what, pid, os.uname().nodename, st[1] if st else 0)


def holder(guard, path):
    """What the line file (guard) says of the command that holds the lock
    file path."""
    try:
        text = os.pread(guard, 512, 0).decode(errors="replace").strip()
    except OSError:
        text = ""
    fields = text.split("\t")
    if len(fields) < 2 or not fields[1].isdigit():
        return "another command"
    who = "%s (pid %s)" % tuple(fields[:2])
    if len(fields) == 4 and fields[2] == os.uname().nodename and fields[3].isdigit():
        st = proctree._stat(int(fields[1]))
        if st is None or st[1] != int(fields[3]):
            return ("what %s started, which has ended (fuser -v %s lists what holds it)"
                    % (who, path))
    return who


def open_lock(path, tree, what):
    """The lock file path of build tree `tree`, opened (made, and its
    directory, when missing); one line naming it and the cause when it
    cannot be."""
    try:
        if not os.path.lexists(os.path.dirname(path)):
            os.makedirs(os.path.dirname(path), exist_ok=True)
        return os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    except OSError as e:
        cause = e.strerror if e.filename in (None, path) else "%s: %s" % (e.filename, e.strerror)
        raise SystemExit("%s: cannot open the lock file %s of build tree %s: %s"
                         % (what, path, tree, cause))


def take(path, what, wait, pid=None, place=None):
    """The open lock file, locked for pid (default: this process); None
    when busy and not waiting. place names what the lock guards (default:
    the build tree beside the lock file).

    The holder's line is kept in a second file, path + ".line", and
    written and read only under the flock of that file; the lock is only
    ever taken under it, so the line is whole and the holder's whenever
    the lock is held. (A network file system's client writes a file's data
    back and reads it anew at that file's lock and unlock; and not a second
    kind of lock on the lock file: where flock is a whole-file byte-range
    lock, as on NFS and CIFS, the two would conflict.) A waiter therefore
    tries again every POLL seconds instead of blocking in flock."""
    pid = os.getpid() if pid is None else pid
    tree = path[:-len(".lock")]
    if not tree:
        raise SystemExit("%s: build tree / has no directory to hold its lock file" % what)
    place = place or "build tree " + tree
    fd = open_lock(path, tree, what)
    try:
        guard = open_lock(path + ".line", tree, what)
    except SystemExit:
        os.close(fd)
        raise
    told = False
    try:
        while True:
            try:
                fcntl.flock(guard, fcntl.LOCK_EX)
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except BlockingIOError:
                    busy = holder(guard, path)
                else:
                    os.ftruncate(guard, 0)
                    os.pwrite(guard, holder_line(what, pid).encode(), 0)
                    if os.fstat(fd).st_size:
                        os.ftruncate(fd, 0)  # the line of an older version
                    return fd
                finally:
                    fcntl.flock(guard, fcntl.LOCK_UN)
            except OSError as e:
                os.close(fd)
                raise SystemExit("%s: cannot lock %s: %s" % (what, path, e.strerror))
            if not told:
                cli.say("%s: %s is in use by %s; %s"
                        % (what, place, busy,
                           "waiting for it to end" if wait else "not waiting (LOCK_WAIT=no)"))
                told = True
            if not wait:
                os.close(fd)
                return None
            time.sleep(POLL)
    finally:
        os.close(guard)


def untouched(build):
    """Whether neither the build tree nor its lock file is there: no command
    has made it or holds it, so there is nothing to wait for (and no lock
    file is left beside a mistyped path)."""
    return not os.path.lexists(build) and not os.path.lexists(lock_path(build))


# the locks this process holds with hold(): its children get them (pass_fds),
# so that they stay held while anything it started runs, also if it is killed
HELD = []


def hold(build, what):
    """For a script that works in a build tree: takes the tree's lock for
    the rest of this process's life (waiting as a make command does),
    unless it runs under a holder of that lock already."""
    path = lock_path(build)
    if os.environ.get(ENV) == path:
        return
    HELD.append(take(path, what, True))
    os.environ[ENV] = path


def ended(child, within, kill=False):
    """Whether child and every descendant have ended within `within`
    seconds; with kill, whatever is still there gets SIGKILL each round."""
    deadline = time.monotonic() + within
    while True:
        if kill:
            proctree.kill_descendants()
        proctree.reap_orphans(child.pid)
        if child.poll() is not None and not proctree.descendants():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.05)


def stop_all(child):
    """Ends every descendant: SIGTERM to each, as from an interrupt (also
    to those in other process groups and sessions, which an interrupt
    would not reach); after GRACE, SIGKILL to whatever still runs. Returns
    once none is left."""
    if ended(child, 0):
        return
    proctree.signal_descendants(signal.SIGTERM)
    if ended(child, GRACE):
        return
    cli.say("tree_lock.py: still running %.0f s after SIGTERM; killed" % GRACE)
    if not ended(child, GRACE, kill=True):
        cli.say("tree_lock.py: processes still there %.0f s after SIGKILL" % GRACE)


def main():
    ap = cli.Parser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", required=True)
    ap.add_argument("--target", required=True)
    ap.add_argument("--parent", type=int, required=True, help="pid of the make that runs it")
    ap.add_argument("--wait", choices=["yes", "no"], default="yes")
    ap.add_argument("cmd", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = a.cmd[1:] if a.cmd[:1] == ["--"] else a.cmd
    if not cmd:
        ap.error("no command")
    path = lock_path(a.build)
    if os.environ.get(ENV) == path:
        os.execvp(cmd[0], cmd)
    if os.path.exists(a.build) and not os.path.isdir(a.build):
        cli.say("make %s: build tree %s is not a directory" % (a.target, a.build))
        return 1

    # until the command starts, a stop or the end of make ends this script
    # at once, also while it waits for the lock
    def exit_now(sig, frame):
        os._exit(128 + (signal.SIGKILL if sig == PARENT_GONE else sig))
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, PARENT_GONE):
        signal.signal(sig, exit_now)
    if not proctree.signal_on_parent_death(PARENT_GONE, a.parent):
        cli.say("tree_lock.py: make (pid %d) has ended; %s not started" % (a.parent, a.target))
        return 128 + signal.SIGKILL
    fd = take(path, "make " + a.target, a.wait == "yes", a.parent)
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
    # the command holds the lock too: it stays held while anything that
    # has the descriptor runs, also when this script is killed
    os.set_inheritable(fd, True)
    child = subprocess.Popen(cmd, env=dict(os.environ, **{ENV: path}), close_fds=False)
    if pending:
        child.send_signal(signal.SIGTERM)
    while not gone:
        try:
            child.wait(timeout=0.1)
            break
        except subprocess.TimeoutExpired:
            proctree.reap_orphans(child.pid)
    # nothing it started outlives it, whether make died or it ended
    stop_all(child)
    code = child.wait()
    proctree.reap_orphans(child.pid)
    os.close(fd)
    return 128 - code if code < 0 else code


if __name__ == "__main__":
    sys.exit(main())
