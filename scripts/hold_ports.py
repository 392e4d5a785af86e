#!/usr/bin/env python3
"""Hold TCP ports until killed: a listener on the wildcard address (IPv4 and,
where there is IPv6, IPv6 alone) for each port, so that no other socket of
this network namespace can bind it.

Usage: hold_ports.py [--ready FILE] [FIRST[-LAST]...]

Without ports, the ones the tests and the programs under test use: the
tests' loopback ports 20000-27999, the server's 9997 and 9998, the SIM-bank
daemon's 9999, the client's local ports 10000-10015 and the virtual
reader's 35963. Writes FILE (if given) once every port is held.
"""
import argparse
import resource
import signal
import socket
import sys

DEFAULT = ["9997-9999", "10000-10015", "20000-27999", "35963"]


def ports(ranges):
    for rng in ranges:
        first, _, last = rng.partition("-")
        yield from range(int(first), int(last or first) + 1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ready")
    ap.add_argument("ports", nargs="*")
    a = ap.parse_args()
    wanted = list(ports(a.ports or DEFAULT))
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    held = []
    failed = []
    for p in wanted:
        try:
            s = socket.socket(socket.AF_INET)
            s.bind(("0.0.0.0", p))
            s.listen()
            held.append(s)
        except OSError as e:
            failed.append("%d (%s)" % (p, e.strerror))
            continue
        if socket.has_ipv6:
            try:
                s6 = socket.socket(socket.AF_INET6)
                s6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                s6.bind(("::", p))
                s6.listen()
                held.append(s6)
            except OSError:
                pass
    if failed:
        print("hold_ports.py: not held: " + ", ".join(failed), file=sys.stderr)
        return 1
    print("hold_ports.py: holding %d ports (%d sockets)" % (len(wanted), len(held)), flush=True)
    if a.ready:
        open(a.ready, "w").close()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    signal.pause()
    return 0


if __name__ == "__main__":
    sys.exit(main())
