#!/usr/bin/env python3
"""CTRL peer for the adapter tests: plays a program's CTRL port over IPA
(stream 238, extension 0, no CCM) and checks every frame and request text
the suite sends.

Usage: ctrl_peer.py [--timeout S] -- COMMAND...

While COMMAND (the Titan run of CTRL_Adapter_Tests) runs, the peer listens
on one port per behaviour and serves every connection it accepts; for the
suite's listening side it connects to the suite. Exit status: COMMAND's, or
1 when a request was malformed or a behaviour was never used.
"""
import argparse
import re
import socket
import struct
import subprocess
import sys
import threading
import time

HOST = "127.0.0.1"
STREAM_EXT = 0xEE
EXT_CTRL = 0x00

REQUEST_RE = re.compile(r"(GET) (\S+) (\S+)|(SET) (\S+) (\S+) (.+)", re.S)

lock = threading.Lock()
problems = []
used = {}


def problem(text):
    with lock:
        problems.append(text)


def note_use(name):
    with lock:
        used[name] = used.get(name, 0) + 1


class Closed(Exception):
    pass


class Conn:
    def __init__(self, sock, name):
        self.s = sock
        self.name = name
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.s.settimeout(None)

    def recv_exact(self, n):
        buf = b""
        while len(buf) < n:
            chunk = self.s.recv(n - len(buf))
            if not chunk:
                raise Closed()
            buf += chunk
        return buf

    def request(self):
        """Next request as (verb, id, variable, value or None); None for a
        malformed one (recorded as a problem)."""
        hdr = self.recv_exact(3)
        n, stream = struct.unpack(">HB", hdr)
        body = self.recv_exact(n)
        if stream != STREAM_EXT or not body or body[0] != EXT_CTRL:
            problem("%s: not a CTRL frame: %s" % (self.name, (hdr + body)[:32].hex()))
            return None
        try:
            text = body[1:].decode("ascii")
        except UnicodeDecodeError:
            problem("%s: not ASCII: %r" % (self.name, body[1:]))
            return None
        m = REQUEST_RE.fullmatch(text)
        if not m:
            problem("%s: malformed request %r" % (self.name, text))
            return None
        if m.group(1):
            return ("GET", m.group(2), m.group(3), None)
        return ("SET", m.group(5), m.group(6), m.group(7))

    def send_text(self, text):
        body = bytes([EXT_CTRL]) + text.encode("ascii")
        self.s.sendall(struct.pack(">HB", len(body), STREAM_EXT) + body)


def answer(c, req, store):
    verb, rid, var, val = req
    if verb == "GET":
        if var == "trap.first":
            c.send_text("TRAP 0 bts.0.oml-connection-state degraded")
        c.send_text("GET_REPLY %s %s %s" % (rid, var, store.get(var, "v:" + var)))
    else:
        store[var] = val
        c.send_text("SET_REPLY %s %s %s" % (rid, var, val))


def serve_requests(c, handle, limit=None):
    """Calls handle(request) for each well-formed request until the suite
    closes or limit requests were handled."""
    done = 0
    while limit is None or done < limit:
        req = c.request()
        if req is None:
            continue
        if handle(req) is False:
            return
        done += 1


def bh_answers(c):
    store = {}
    serve_requests(c, lambda r: answer(c, r, store))


def bh_errors(c):
    serve_requests(c, lambda r: c.send_text("ERROR %s Command not found" % r[1]))


def bh_silent(c):
    serve_requests(c, lambda r: None)


def bh_close_on_request(c):
    serve_requests(c, lambda r: False)


def bh_close_at_once(c):
    pass


def bh_wrong_id(c):
    serve_requests(c, lambda r: c.send_text("GET_REPLY %s9 %s v" % (r[1], r[2])))


LISTEN = {
    27000: ("answers", bh_answers),
    27001: ("errors", bh_errors),
    27002: ("silent", bh_silent),
    27003: ("close_on_request", bh_close_on_request),
    27004: ("close_at_once", bh_close_at_once),
    27006: ("wrong_id", bh_wrong_id),
}
# the suite listens: the peer connects, answers one request and closes, twice
CONNECT = {27100: ("server_twice", 2)}


def run_conn(sock, name, fn):
    c = Conn(sock, name)
    try:
        fn(c)
    except (Closed, OSError):
        pass
    finally:
        sock.close()


def listener(port, name, fn, deadline):
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((HOST, port))
    ls.listen(8)
    ls.settimeout(0.5)
    try:
        while time.time() < deadline:
            try:
                s, _ = ls.accept()
            except socket.timeout:
                continue
            note_use(name)
            threading.Thread(target=run_conn, args=(s, name, fn), daemon=True).start()
    finally:
        ls.close()


def connector(port, name, times, deadline):
    for _ in range(times):
        s = None
        while s is None and time.time() < deadline:
            try:
                s = socket.create_connection((HOST, port), timeout=2)
            except OSError:
                time.sleep(0.05)
        if s is None:
            return
        note_use(name)
        store = {}
        c = Conn(s, name)
        try:
            serve_requests(c, lambda r: answer(c, r, store), limit=1)
        except (Closed, OSError):
            problem("%s: closed before its request" % name)
        s.close()
        time.sleep(0.3)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("command", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = a.command[1:] if a.command[:1] == ["--"] else a.command
    deadline = time.time() + a.timeout
    threads = []
    for port, (name, fn) in LISTEN.items():
        threads.append(threading.Thread(target=listener, args=(port, name, fn, deadline),
                                        daemon=True))
    for port, (name, times) in CONNECT.items():
        threads.append(threading.Thread(target=connector, args=(port, name, times, deadline),
                                        daemon=True))
    for t in threads:
        t.start()
    rc = subprocess.call(cmd) if cmd else 0
    names = [n for n, _ in LISTEN.values()] + [n for n, _ in CONNECT.values()]
    for n in names:
        k = used.get(n, 0)
        print("%s peer %-18s %d connection(s)" % ("ok  " if k else "FAIL", n, k))
        if not k:
            problem("%s: never used" % n)
    if CONNECT and used.get("server_twice", 0) != 2:
        problem("server_twice: %d connections, expected 2" % used.get("server_twice", 0))
    for p in problems:
        print("FAIL peer " + p)
    print("peer: %d problems" % len(problems))
    return rc if rc else (1 if problems else 0)


if __name__ == "__main__":
    sys.exit(main())
