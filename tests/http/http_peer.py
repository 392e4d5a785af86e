#!/usr/bin/env python3
"""Scripted HTTP server for the HTTP port tests.

Usage: http_peer.py --port P -- COMMAND...

Listens on 127.0.0.1:P (before COMMAND starts), runs COMMAND and exits
with its status. Each connection reads one request (head, then as many
body bytes as its Content-Length says) and answers by path; the connection
is closed after the answer unless the path says otherwise.

  /echo...          200, the request's exact bytes as body (Content-Length)
  /status/N         status N, reason "Reason N", body "status N" (none for
                    204 and 304; a HEAD gets the head only)
  /nolen            200 without Content-Length, body "no length here",
                    delimited by the close
  /chunked          200, chunked in pieces (with a chunk extension and a
                    trailer): body "hello chunked world"
  /continue         "100 Continue" and "102 Processing", then 200 "after 1xx"
  /slow             200 "slow body", written one byte at a time
  /big              200 with 200000 bytes 'a'..'z' repeated
  /binary           200, body octets 00..FF
  /lowctl           200, body octets 00..7F
  /early            head with Content-Length 100, 10 body bytes, then close
  /early_head       part of a status line, then close
  /drop             close without answering
  /silent           never answers (holds the connection until the client
                    closes it, at most 10 s)
  /garbage          a line that is not a status line
  /bad_chunk        chunked with an invalid chunk size
  /trailing         200 "answer", with octets after it in the same write;
                    then waits for the client to close (at most 5 s)
  /chatter          200 "answer", then an octet every millisecond until the
                    client closes (at most 10 s)
  /late             200 "late answer", 0.5 s after the request
  /late_drop        close without answering, 0.5 s after the request
  /reset413         reads the request head only, answers 413 "too large"
                    (Content-Length) and closes with the body unread, so the
                    client's further writes meet a reset
  /reset413_late    as /reset413, closing 0.2 s after the answer
  /reset            as /reset413, without the answer
  /keepalive        200 "req K" where K counts requests on this connection;
                    the connection stays open for further requests
  /open             200, body the decimal number of other connections open
  /sized/F/N        200, a body of N octets 'a'..'z' repeated, framed by F:
                    "length" (Content-Length), "chunked" (64 KiB chunks) or
                    "close"
  /flood/F          a body that never ends, until the client closes (at most
                    60 s): F "length" announces Content-Length 999999999999999,
                    "chunk" one chunk of size ffffffffffff, "chunks" endless
                    64 KiB chunks, "close" no length
"""
import argparse
import socket
import subprocess
import sys
import threading
import time

lock = threading.Lock()
open_conns = 0


def read_request(conn, buf):
    """Returns (request bytes, method, path, rest of buffer) or None."""
    while b"\r\n\r\n" not in buf:
        data = conn.recv(65536)
        if not data:
            return None
        buf += data
    end = buf.index(b"\r\n\r\n") + 4
    head = buf[:end]
    lines = head.split(b"\r\n")
    method, path = lines[0].split(b" ")[:2]
    if path.startswith(b"/reset"):
        return head, method.decode(), path.decode(), b""
    length = 0
    for ln in lines[1:]:
        name, _, value = ln.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(buf) < end + length:
        data = conn.recv(65536)
        if not data:
            return None
        buf += data
    req = buf[:end + length]
    return req, method.decode(), path.decode(), buf[end + length:]


def resp(status, body, reason=None, extra=b""):
    reason = reason or ("Reason %d" % status)
    head = "HTTP/1.1 %d %s\r\nContent-Length: %d\r\n" % (status, reason, len(body))
    return head.encode() + extra + b"\r\n" + body


BLOCK = 65536


def body_bytes(n):
    return (b"abcdefghijklmnopqrstuvwxyz" * (n // 26 + 1))[:n]


def send_sized(conn, framing, n):
    body = body_bytes(n)
    if framing == "length":
        conn.sendall(resp(200, body, "OK"))
    elif framing == "chunked":
        conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
        for i in range(0, n, BLOCK):
            piece = body[i:i + BLOCK]
            conn.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
        conn.sendall(b"0\r\n\r\n")
    else:
        conn.sendall(b"HTTP/1.1 200 OK\r\n\r\n" + body)


def send_flood(conn, framing):
    heads = {
        "length": b"HTTP/1.1 200 OK\r\nContent-Length: 999999999999999\r\n\r\n",
        "chunk": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffff\r\n",
        "chunks": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
        "close": b"HTTP/1.1 200 OK\r\n\r\n",
    }
    block = body_bytes(BLOCK)
    if framing == "chunks":
        block = b"%x\r\n" % BLOCK + block + b"\r\n"
    conn.sendall(heads[framing])
    end = time.monotonic() + 60
    while time.monotonic() < end:
        conn.sendall(block)


def serve(conn):
    global open_conns
    with lock:
        open_conns += 1
    try:
        buf = b""
        count = 0
        while True:
            r = read_request(conn, buf)
            if r is None:
                return
            req, method, path, buf = r
            count += 1
            if path.startswith("/echo"):
                conn.sendall(resp(200, req, "OK"))
            elif path.startswith("/status/"):
                st = int(path[len("/status/"):])
                body = b"" if st in (204, 304) else ("status %d" % st).encode()
                if method == "HEAD":
                    conn.sendall(resp(st, body)[:-len(body)] if body else resp(st, b""))
                else:
                    conn.sendall(resp(st, body))
            elif path == "/nolen":
                conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
                time.sleep(0.05)
                conn.sendall(b"no length here")
            elif path == "/chunked":
                for piece in (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                              b"6;ext=1\r\nhello \r\n", b"8\r\nchun", b"ked \r\n",
                              b"5\r\nworld\r\n0\r\nX-Trailer: t\r\n\r\n"):
                    conn.sendall(piece)
                    time.sleep(0.02)
            elif path == "/continue":
                conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
                time.sleep(0.02)
                conn.sendall(b"HTTP/1.1 102 Processing\r\n\r\n" + resp(200, b"after 1xx", "OK"))
            elif path == "/slow":
                for i in resp(200, b"slow body", "OK"):
                    conn.sendall(bytes([i]))
                    time.sleep(0.002)
            elif path == "/big":
                body = bytes(ord("a") + i % 26 for i in range(200000))
                conn.sendall(resp(200, body, "OK"))
            elif path == "/binary":
                conn.sendall(resp(200, bytes(range(256)), "OK"))
            elif path == "/lowctl":
                conn.sendall(resp(200, bytes(range(128)), "OK"))
            elif path == "/early":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789")
                time.sleep(0.05)
                return
            elif path == "/early_head":
                conn.sendall(b"HTTP/1.1 20")
                time.sleep(0.05)
                return
            elif path == "/drop":
                return
            elif path == "/silent":
                conn.settimeout(10)
                try:
                    conn.recv(1)
                except socket.timeout:
                    pass
                return
            elif path == "/garbage":
                conn.sendall(b"SPAM 200 OK\r\n\r\n")
                time.sleep(0.5)
                return
            elif path == "/bad_chunk":
                conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n")
                time.sleep(0.5)
                return
            elif path == "/trailing":
                conn.sendall(resp(200, b"answer", "OK") + b"HTTP/1.1 200 OK\r\n")
                conn.settimeout(5)
                try:
                    conn.recv(1)
                except socket.timeout:
                    pass
            elif path == "/chatter":
                conn.sendall(resp(200, b"answer", "OK"))
                end = time.monotonic() + 10
                while time.monotonic() < end:
                    conn.sendall(b"x")
                    time.sleep(0.001)
            elif path == "/late":
                time.sleep(0.5)
                conn.sendall(resp(200, b"late answer", "OK"))
            elif path == "/late_drop":
                time.sleep(0.5)
                return
            elif path == "/reset413":
                conn.sendall(resp(413, b"too large", "Payload Too Large"))
                return
            elif path == "/reset413_late":
                conn.sendall(resp(413, b"too large", "Payload Too Large"))
                time.sleep(0.2)
                return
            elif path == "/reset":
                return
            elif path == "/keepalive":
                conn.sendall(resp(200, ("req %d" % count).encode(), "OK"))
                continue
            elif path.startswith("/sized/"):
                _, _, framing, n = path.split("/")
                send_sized(conn, framing, int(n))
            elif path.startswith("/flood/"):
                send_flood(conn, path[len("/flood/"):])
            elif path == "/open":
                with lock:
                    n = open_conns - 1
                conn.sendall(resp(200, str(n).encode(), "OK"))
            else:
                conn.sendall(resp(404, b"no such path", "Not Found"))
            return
    except OSError:
        pass
    finally:
        with lock:
            open_conns -= 1
        conn.close()


def accept_loop(ls):
    while True:
        conn, _ = ls.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("command", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = a.command[1:] if a.command[:1] == ["--"] else a.command
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", a.port))
    ls.listen(64)
    threading.Thread(target=accept_loop, args=(ls,), daemon=True).start()
    if not cmd:
        threading.Event().wait()
    return subprocess.call(cmd)


if __name__ == "__main__":
    sys.exit(main())
