#!/usr/bin/env python3
"""Run a command in a network namespace of its own, with loopback up.

Usage: netns_run.py [--private-run] [--] CMD [ARG...]

The command sees only its own loopback: fixed ports it listens on or
connects to meet nothing else of the machine, so runs in several checkouts
or beside any other service go in parallel. With --private-run it also gets
a /run of its own (pcscd's socket is there). Needs root or unprivileged user
namespaces.

Titan's main controller also makes the socket file /tmp/ttcn3-mctr-<port>,
one path for every namespace: a run in another namespace listening on the
same port would take it over. So a port is held in the calling namespace
for the whole run and named to the command in ZAVIK_MCTR_PORT
(scripts/ttcn_run.py listens there); no other run held the same way gets it.

Inside a namespace made here (ZAVIK_NETNS=1) a nested call adds only what is
missing (the private /run), and the held port stays the outer one.
"""
import os
import socket
import sys

INSIDE = "ZAVIK_NETNS"
PRIVATE_RUN = "ZAVIK_PRIVATE_RUN"
MCTR_PORT = "ZAVIK_MCTR_PORT"


def run(cmd, private_run=False):
    """Replaces this process with cmd (a list) in its namespaces."""
    env = dict(os.environ)
    ns = []
    setup = []
    if env.get(INSIDE) != "1":
        ns.append("--net")
        setup.append("ip link set lo up")
        # left open across exec: held while the command runs
        hold = socket.socket()
        hold.bind(("127.0.0.1", 0))
        os.set_inheritable(hold.fileno(), True)
        env[INSIDE] = "1"
        env[MCTR_PORT] = str(hold.getsockname()[1])
    if private_run and env.get(PRIVATE_RUN) != "1":
        ns += ["--mount", "--propagation", "private"]
        setup.append("mount -t tmpfs -o mode=755 tmpfs /run")
        env[PRIVATE_RUN] = "1"
    if ns:
        if os.geteuid() != 0:
            ns = ["--map-root-user"] + ns
        cmd = ["unshare"] + ns + ["--", "sh", "-c", " && ".join(setup) + ' && exec "$@"', "sh"] + cmd
    try:
        os.execvpe(cmd[0], cmd, env)
    except OSError as e:
        print("netns_run.py: %s: %s" % (cmd[0], e.strerror), file=sys.stderr)
        return 127


def main(argv):
    private_run = False
    while argv and argv[0].startswith("--"):
        opt = argv.pop(0)
        if opt == "--":
            break
        if opt != "--private-run":
            print("netns_run.py: unknown option " + opt, file=sys.stderr)
            return 2
        private_run = True
    if not argv:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    return run(argv, private_run)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
