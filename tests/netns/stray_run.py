#!/usr/bin/env python3
"""A run that leaves things behind, as Titan's and pcscd do, for
test_lifetime.py.

Usage: stray_run.py run TOKEN DIR [ARG...]   (stands in for ttcn3_start)
       stray_run.py fixture TOKEN DIR        (a fixture listening on 9997)

`run` makes the files a Titan run makes in /tmp (the main controller's
socket /tmp/ttcn3-mctr-TOKEN, a directory /tmp/zavik-TOKEN), starts a
controller in a session of its own (as expect does) and a daemon that
forks twice and makes a session of its own (as pcscd in the background),
writes DIR/ready once the daemon has named its namespaces in DIR/daemon,
and waits. Every process of it has TOKEN on its command line.
"""
import os
import signal
import socket
import sys
import time

HERE = os.path.abspath(__file__)


def forever():
    while True:
        time.sleep(60)


def write(path, text):
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.rename(path + ".tmp", path)


def daemon(token, d):
    """Forks, makes a session, forks again and leaves the middle process."""
    pid = os.fork()
    if pid == 0:
        os.setsid()
        if os.fork():
            os._exit(0)
        signal.signal(signal.SIGHUP, signal.SIG_IGN)
        os.execv(sys.executable, [sys.executable, HERE, "daemon-body", token, d])
    os.waitpid(pid, 0)


def main(argv):
    mode, token, d = argv[:3]
    if mode == "run":
        mctr = socket.socket(socket.AF_UNIX)
        mctr.bind("/tmp/ttcn3-mctr-" + token)
        os.mkdir("/tmp/zavik-" + token)
        # stdout stays the run's output, as the executors' does
        ctl = os.fork()
        if ctl == 0:
            os.setsid()
            os.execv(sys.executable, [sys.executable, HERE, "controller", token, d])
        daemon(token, d)
        while not os.path.exists(os.path.join(d, "daemon")):
            time.sleep(0.02)
        write(os.path.join(d, "ready"), "%d\n" % os.getpid())
        forever()
    elif mode == "daemon-body":
        ns = [os.readlink("/proc/self/ns/" + n) for n in ("net", "pid", "mnt")]
        write(os.path.join(d, "daemon"), " ".join(ns) + "\n")
        forever()
    elif mode == "controller":
        forever()
    elif mode == "fixture":
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(("127.0.0.1", 9997))
        s.listen()
        while True:
            s.accept()[0].close()
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
