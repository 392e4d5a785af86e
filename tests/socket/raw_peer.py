#!/usr/bin/env python3
"""Raw TCP peer for the socket-port tests, writing frames in odd chunkings.

Usage: raw_peer.py --port P --greet-port G -- COMMAND...

Runs COMMAND while serving, and exits with its status.

On port P each connection first sends one command line:
  split | merged | big | truncated | truncated_hdr | rst | echo | echo2 | slow_echo
      the peer plays that scenario on this connection;
  connect PORT SCENARIO
      the peer connects to 127.0.0.1:PORT and plays SCENARIO there, then
      answers "ok\\n" on the command connection.
On port G every accepted connection gets F1 F2 F3 in one write at once.

Frames: 2-byte big-endian length of the bytes after a 3-byte header, a
stream byte, then the body:
  F1 = 0001FE06, F2 = 0065EE07 + pattern(100), F3 = 0001FE00,
  B  = FFFFEE + pattern(65535);  pattern(n) = bytes(i % 256 for i < n).
"""
import argparse
import socket
import struct
import subprocess
import sys
import threading
import time

GAP = 0.03


def pattern(n):
    return bytes(i % 256 for i in range(n))


def frame(stream, body):
    return struct.pack(">HB", len(body), stream) + body


F1 = bytes.fromhex("0001FE06")
F2 = frame(0xEE, b"\x07" + pattern(100))
F3 = bytes.fromhex("0001FE00")
B = frame(0xEE, pattern(65535))


def chunks(s, pieces):
    for p in pieces:
        s.sendall(p)
        time.sleep(GAP)


def sc_split(s):
    # F1 byte by byte, F2 cut inside the length field and inside the body,
    # F3 cut after its header.
    chunks(s, [F1[i:i + 1] for i in range(len(F1))])
    chunks(s, [F2[:1], F2[1:3], F2[3:-10], F2[-10:]])
    chunks(s, [F3[:3], F3[3:]])


def sc_merged(s):
    chunks(s, [F1 + F2 + F3, F3 + F1[:2], F1[2:] + F2])


def sc_big(s):
    data = B + F1
    chunks(s, [data[i:i + 7000] for i in range(0, len(data), 7000)])
    chunks(s, [B])


def sc_truncated(s):
    chunks(s, [F1 + F2[:10]])


def sc_truncated_hdr(s):
    chunks(s, [F1 + F2[:1]])


def sc_rst(s):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def sc_echo(s):
    while True:
        d = s.recv(65536)
        if not d:
            return
        s.sendall(d)


def sc_slow_echo(s):
    # Reads nothing for a while, so that a large send fills the buffers.
    time.sleep(0.5)
    sc_echo(s)


def sc_echo2(s):
    # Echoes each IPA frame in two writes (header, then body) with Nagle on,
    # like a peer that writes its length field first: without a prompt
    # acknowledgement each second write waits for the delayed ACK.
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 0)
    buf = b""
    while True:
        d = s.recv(65536)
        if not d:
            return
        buf += d
        while len(buf) >= 3 and len(buf) >= 3 + struct.unpack(">H", buf[:2])[0]:
            n = 3 + struct.unpack(">H", buf[:2])[0]
            f, buf = buf[:n], buf[n:]
            s.sendall(f[:2])
            s.sendall(f[2:])


SCENARIOS = {
    "split": sc_split, "merged": sc_merged, "big": sc_big,
    "truncated": sc_truncated, "truncated_hdr": sc_truncated_hdr,
    "rst": sc_rst, "echo": sc_echo, "echo2": sc_echo2,
    "slow_echo": sc_slow_echo,
}


def read_line(s):
    line = b""
    while not line.endswith(b"\n"):
        d = s.recv(1)
        if not d:
            break
        line += d
    return line.decode(errors="replace").split()


def play(s, name):
    if name != "echo2":
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        SCENARIOS[name](s)
    finally:
        s.close()


def serve_cmd(s):
    try:
        words = read_line(s)
        if not words:
            s.close()
            return
        if words[0] == "connect" and len(words) == 3:
            c = socket.create_connection(("127.0.0.1", int(words[1])))
            s.sendall(b"ok\n")
            s.close()
            play(c, words[2])
        elif words[0] in SCENARIOS:
            play(s, words[0])
        else:
            s.close()
    except OSError as e:
        print("raw_peer:", e, file=sys.stderr)


def serve_greet(s):
    try:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(F1 + F2 + F3)
        while s.recv(4096):
            pass
    except OSError:
        pass
    finally:
        s.close()


def listener(port, handler):
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("127.0.0.1", port))
    ls.listen(16)

    def loop():
        while True:
            c, _ = ls.accept()
            threading.Thread(target=handler, args=(c,), daemon=True).start()
    threading.Thread(target=loop, daemon=True).start()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--greet-port", type=int, required=True)
    ap.add_argument("command", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = a.command[1:] if a.command[:1] == ["--"] else a.command
    listener(a.port, serve_cmd)
    listener(a.greet_port, serve_greet)
    if not cmd:
        while True:
            time.sleep(3600)
    sys.exit(subprocess.call(cmd))


if __name__ == "__main__":
    main()
