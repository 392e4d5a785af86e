"""Processes of a run and the signals that stop it.

STOP_SIGNALS are the ones that stop a run (an interrupt, a CI runner's or a
terminal's end); the run scripts pass them on to what they started and end
it. tree() names a process and its descendants by pid, parent and start
time, so that a pid taken over by a new process in between, or a process
that is no longer the descendant it was found as, is never signalled.
"""
import ctypes
import os
import signal
import time

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36


class Stopped(Exception):
    """Raised by StopSignals while it raises."""

    def __init__(self, sig):
        super().__init__(signal.Signals(sig).name)
        self.sig = sig


class StopSignals:
    """Handles the stop signals from now on: each one calls callback(sig);
    while `raising` is true, the first one then raises Stopped(sig).
    `seen` lists the signals received. The handler is a Python function,
    not SIG_IGN, so programs started later get the default disposition."""

    def __init__(self, callback=None, raising=False):
        self.callback = callback
        self.raising = raising
        self.seen = []
        for s in STOP_SIGNALS:
            signal.signal(s, self._handle)

    def _handle(self, sig, frame):
        self.seen.append(sig)
        if self.callback is not None:
            self.callback(sig)
        if self.raising:
            self.raising = False
            raise Stopped(sig)


def _stat(pid):
    """(ppid, start time) of pid, None once it has gone (or is a zombie)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            st = f.read()
    except OSError:
        return None
    fields = st[st.rindex(")") + 2:].split()
    if fields[0] in ("Z", "X"):
        return None
    return int(fields[1]), int(fields[19])


def _scan():
    """{pid: (ppid, start time)} of every live process this /proc shows."""
    procs = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            st = _stat(int(name))
            if st is not None:
                procs[int(name)] = st
    return procs


def children(procs=None):
    """{ppid: [pid, ...]} of procs (from _scan()), by default of every live
    process this /proc shows."""
    kids = {}
    for pid, (ppid, _) in (_scan() if procs is None else procs).items():
        kids.setdefault(ppid, []).append(pid)
    return kids


def tree(pid):
    """{pid: (ppid, start time)} of pid and all its live descendants, as
    one look at /proc found them."""
    procs = _scan()
    kids = children(procs)
    found = {}
    todo = [pid] if pid in procs else []
    while todo:
        p = todo.pop()
        if p not in found:
            found[p] = procs[p]
            todo += kids.get(p, [])
    return found


def _still(pid, found, procs):
    """Whether pid is still the descendant found as (ppid, start time):
    the same start time, and the same parent or, where that has ended since,
    one that orphans come to (this process, or a subreaper among procs)."""
    now = _stat(pid)
    return now is not None and now[1] == found[1] and (
        now[0] == found[0] or now[0] == os.getpid() or now[0] in procs)


def pass_on(sig):
    """Sends sig to every live descendant of this process (a StopSignals
    callback)."""
    signal_all(descendants(), sig)


def signal_all(procs, sig):
    """Sends sig to each process of procs (from tree()) that is still the
    descendant it was found as."""
    for pid, st in procs.items():
        if _still(pid, st, procs):
            try:
                os.kill(pid, sig)
            except OSError:
                pass


def alive(procs):
    return {p: st for p, st in procs.items() if _still(p, st, procs)}


def signal_on_parent_death(sig, parent=None):
    """The kernel sends sig to this process when its parent ends; False if
    the parent has ended already. Give the parent's pid where it is known
    from outside: read here, after start-up, a parent that died early is
    already init (or a subreaper)."""
    parent = os.getppid() if parent is None else parent
    if os.getppid() != parent:
        return False
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, sig, 0, 0, 0)
    return os.getppid() == parent


def adopt_orphans():
    """Orphans among this process's descendants become its children
    (instead of init's), so that tree(os.getpid()) still finds them; reap
    them with reap_orphans()."""
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def reap_orphans(keep):
    """Reaps ended children other than keep (whose status is its owner's)."""
    while True:
        try:
            si = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        except ChildProcessError:
            return
        if si is None or si.si_pid == keep:
            return
        os.waitpid(si.si_pid, 0)


def end_descendants(grace):
    """Waits up to grace seconds for every descendant to end (they have
    been signalled), then kills what is left and reaps them."""
    end = time.monotonic() + grace
    while descendants() and time.monotonic() < end:
        reap_orphans(0)
        time.sleep(0.1)
    kill_descendants()
    reap_orphans(0)


def kill_descendants():
    """Kills every descendant of this process."""
    signal_descendants(signal.SIGKILL)


def signal_descendants(sig):
    """Sends sig to every descendant of this process and returns them. They
    are stopped while they are gathered, so that none forks past the count,
    and continued after sig (a stopped process that forks has its fork
    restarted after the stop, so the gathering ends)."""
    procs = {}
    while True:
        new = {p: s for p, s in descendants().items() if procs.get(p) != s}
        if not new:
            break
        signal_all(new, signal.SIGSTOP)
        procs.update(new)
    signal_all(procs, sig)
    if sig != signal.SIGKILL:
        signal_all(procs, signal.SIGCONT)
    return procs


def descendants():
    """{pid: (ppid, start time)} of this process's live descendants."""
    procs = tree(os.getpid())
    del procs[os.getpid()]
    return procs
