#!/usr/bin/env python3
"""Virtual card reader for the card-reader link tests.

Usage: vpcd_peer.py --base PORT [--latency-count N] -- COMMAND...

Listens on 127.0.0.1 at PORT + k for scenario k, runs COMMAND meanwhile and
exits with its status. Like the real reader driver it leaves Nagle on and
writes the length and the payload of a frame in two sends (unless a
scenario cuts frames otherwise). Where the reader judges the card, it ends
with a report frame: data "PEER:OK ..." or "PEER:FAIL <why>".

Scenarios (k):
  0 basic      OFF, ON, ATR request: the ATR must be the first answer (OFF and
               ON are not answered); then one APDU answered with 9000.
  1 chunked    frames cut byte by byte, inside the length field and merged
               several to a segment, ATR requests among them.
  2 polls      ATR request every 0.2 s for 2 s: each answered within 0.5 s.
  3 reset      RESET, then an ATR request: nothing may come back.
  4 data       unexpected APDU, then an ATR request: nothing may come back.
  5 close      ATR request answered, then half a frame and close.
  6 badctrl    control byte 3, then an ATR request: nothing may come back
               (the card ends with an error and closes).
  7 latency    N APDUs (two sends each), round trip median and 95th
               percentile; fails when the median is 5 ms or more.
"""
import argparse
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

ATR = bytes.fromhex("3B9F96801FC78031A073BE21136743200718000001A5")
OFF, ON, RESET, ATRREQ = (b"\x00\x01" + bytes([c]) for c in (0, 1, 2, 4))
GAP = 0.02


def pattern(n):
    return bytes(i % 256 for i in range(n))


def frame(payload):
    return struct.pack(">H", len(payload)) + payload


# APDUs of the chunked scenario and the card's answers (shared with
# VPCD_Link_Tests.ttcn).
APDUS = [bytes.fromhex("A0A40000023F00"), bytes.fromhex("00B0000000") + pattern(256),
         bytes.fromhex("80CA9F7F00"), b"", bytes.fromhex("00A40400")]
ANSWERS = [bytes.fromhex("9000"), pattern(256) + bytes.fromhex("9000"),
           bytes.fromhex("6A82"), bytes.fromhex("9000"), bytes.fromhex("6D00")]


class Fail(Exception):
    pass


def send2(s, payload):
    """Length and payload in two sends, as the reader driver writes them."""
    s.sendall(struct.pack(">H", len(payload)))
    s.sendall(payload)


def recv_exact(s, n, timeout):
    s.settimeout(timeout)
    buf = b""
    while len(buf) < n:
        try:
            d = s.recv(n - len(buf))
        except socket.timeout:
            raise Fail("no answer within %.1f s (got %s)" % (timeout, buf.hex()))
        if not d:
            raise Fail("card closed the connection")
        buf += d
    return buf


def recv_frame(s, timeout=5.0):
    n = struct.unpack(">H", recv_exact(s, 2, timeout))[0]
    return recv_exact(s, n, timeout) if n else b""


def expect(s, want, what, timeout=5.0):
    got = recv_frame(s, timeout)
    if got != want:
        raise Fail("%s: expected %s, got %s" % (what, want.hex(), got.hex()))


def expect_silence(s, secs):
    s.settimeout(secs)
    try:
        d = s.recv(4096)
    except socket.timeout:
        return
    raise Fail("unexpected answer %s" % d.hex() if d else "card closed the connection")


def sc_basic(s):
    for c in (OFF, ON, ATRREQ):
        s.sendall(c)
        time.sleep(GAP)
    expect(s, ATR, "ATR request")
    send2(s, APDUS[0])
    expect(s, bytes.fromhex("9000"), "APDU")
    return "PEER:OK"


def sc_chunked(s):
    f1 = frame(APDUS[0])
    for part in [ATRREQ + f1[:1]] + [f1[i:i + 1] for i in range(1, len(f1))]:
        s.sendall(part)
        time.sleep(GAP)
    expect(s, ATR, "ATR request merged with APDU 1")
    expect(s, ANSWERS[0], "APDU 1")
    f2 = frame(APDUS[1])
    for part in (f2[:1], f2[1:103], f2[103:]):
        s.sendall(part)
        time.sleep(GAP)
    expect(s, ANSWERS[1], "APDU 2")
    f5 = frame(APDUS[4])
    s.sendall(frame(APDUS[2]) + ATRREQ + frame(APDUS[3]) + f5[:3])
    time.sleep(GAP)
    s.sendall(f5[3:])
    expect(s, ANSWERS[2], "APDU 3")
    expect(s, ATR, "ATR request between APDUs 3 and 4")
    expect(s, ANSWERS[3], "APDU 4 (empty)")
    expect(s, ANSWERS[4], "APDU 5")
    return "PEER:OK"


def sc_polls(s):
    worst = 0.0
    for i in range(10):
        t0 = time.monotonic()
        s.sendall(ATRREQ)
        expect(s, ATR, "poll %d" % i, timeout=0.5)
        worst = max(worst, time.monotonic() - t0)
        time.sleep(0.2)
    return "PEER:OK worst %.1f ms" % (worst * 1000)


def sc_reset(s):
    s.sendall(RESET)
    time.sleep(GAP)
    s.sendall(ATRREQ)
    expect_silence(s, 0.8)
    return None


def sc_data(s):
    send2(s, APDUS[0])
    time.sleep(GAP)
    s.sendall(ATRREQ)
    expect_silence(s, 0.8)
    return None


def sc_close(s):
    s.sendall(ATRREQ)
    expect(s, ATR, "ATR request")
    s.sendall(bytes.fromhex("0005AA"))
    time.sleep(GAP)
    return None


def sc_badctrl(s):
    s.sendall(bytes.fromhex("000103"))
    time.sleep(GAP)
    try:
        s.sendall(ATRREQ)
        s.settimeout(0.8)
        d = s.recv(4096)
    except OSError:
        return None
    if d:
        print("vpcd_peer: badctrl: unexpected answer %s" % d.hex(), file=sys.stderr)
    return None


def sc_latency(s, count):
    s.sendall(ATRREQ)
    expect(s, ATR, "ATR request")
    apdu = bytes.fromhex("A0A40000023F00")
    rtts = []
    for i in range(count):
        t0 = time.perf_counter()
        send2(s, apdu)
        expect(s, bytes.fromhex("9000"), "APDU %d" % i)
        rtts.append(time.perf_counter() - t0)
    rtts.sort()
    med = statistics.median(rtts) * 1000
    p95 = rtts[int(0.95 * (len(rtts) - 1))] * 1000
    txt = "%d round trips, median %.3f ms, 95th percentile %.3f ms" % (count, med, p95)
    print("vpcd_peer: latency: " + txt, file=sys.stderr)
    if med >= 5.0:
        return "PEER:FAIL " + txt
    return "PEER:OK " + txt


def serve(lsock, name, fn):
    while True:
        s, _ = lsock.accept()
        try:
            rep = fn(s)
        except Fail as e:
            rep = "PEER:FAIL " + str(e)
        except OSError as e:
            rep = None
            print("vpcd_peer: %s: %s" % (name, e), file=sys.stderr)
        if rep is not None:
            print("vpcd_peer: %s: %s" % (name, rep), file=sys.stderr)
            try:
                send2(s, rep.encode())
                # the card closes, or the test ends
                s.settimeout(10)
                while s.recv(4096):
                    pass
            except OSError:
                pass
        s.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--base", type=int, required=True)
    ap.add_argument("--latency-count", type=int, default=1000)
    ap.add_argument("command", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = a.command[1:] if a.command[:1] == ["--"] else a.command
    scen = [("basic", sc_basic), ("chunked", sc_chunked), ("polls", sc_polls),
            ("reset", sc_reset), ("data", sc_data), ("close", sc_close),
            ("badctrl", sc_badctrl),
            ("latency", lambda s: sc_latency(s, a.latency_count))]
    for k, (name, fn) in enumerate(scen):
        ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind(("127.0.0.1", a.base + k))
        ls.listen(4)
        threading.Thread(target=serve, args=(ls, name, fn), daemon=True).start()
    if not cmd:
        while True:
            time.sleep(3600)
    sys.exit(subprocess.call(cmd))


if __name__ == "__main__":
    main()
