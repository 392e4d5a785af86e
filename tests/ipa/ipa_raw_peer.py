#!/usr/bin/env python3
"""Raw IPA peer for the endpoint tests: sends bad inputs and fixed frame
sequences and checks, byte for byte, what the suite's endpoint sends back.

Usage: ipa_raw_peer.py [--timeout S] -- COMMAND...

Every scenario runs in a thread of its own while COMMAND (the Titan run of
IPA_RawPeer_Tests) runs; each test case there plays the suite's side of one
scenario. Scenarios where the suite is the client listen on 127.0.0.1:211xx;
where the suite listens (on 212xx), the peer connects as soon as it can.
Exit status: COMMAND's, or 1 when any scenario failed or did not finish.
"""
import argparse
import socket
import struct
import subprocess
import sys
import threading
import time

HOST = "127.0.0.1"

ID_ACK = bytes.fromhex("0001FE06")
PING = bytes.fromhex("0001FE00")
PONG = bytes.fromhex("0001FE01")
ID_GET_DEFAULT = bytes.fromhex("0005FE0401010108")
EMPTY_ID_RESP = bytes.fromhex("0001FE05")

# Identity the suite's client uses in the raw-peer tests, by tag.
CLIENT_IDENTITY = {
    0x00: b"s0", 0x01: b"raw-cli", 0x02: b"l1", 0x03: b"l2", 0x04: b"e4",
    0x05: b"v5", 0x06: b"i6", 0x07: b"m7", 0x08: b"8/8/8", 0x23: b"q35",
}


class Fail(Exception):
    pass


def frame(stream, body):
    return struct.pack(">HB", len(body), stream) + body


def ccm(body):
    return frame(0xFE, body)


def id_get(tags):
    return ccm(b"\x04" + b"".join(b"\x01" + bytes([t]) for t in tags))


def id_resp(elems):
    """elems: (tag, data) pairs."""
    return ccm(b"\x05" + b"".join(struct.pack(">HB", 1 + len(d), t) + d for t, d in elems))


def client_id_resp(tags):
    return id_resp([(t, CLIENT_IDENTITY[t] + b"\x00") for t in tags])


def pattern(n):
    return bytes(i % 251 for i in range(n))


class Conn:
    def __init__(self, sock, name):
        self.s = sock
        self.name = name
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def send(self, data, pieces=None, gap=0.02):
        if not pieces:
            self.s.sendall(data)
            return
        pos = 0
        for n in pieces:
            self.s.sendall(data[pos:pos + n])
            pos += n
            time.sleep(gap)
        if pos < len(data):
            self.s.sendall(data[pos:])

    def recv_exact(self, n, timeout=5.0):
        self.s.settimeout(timeout)
        buf = b""
        try:
            while len(buf) < n:
                chunk = self.s.recv(n - len(buf))
                if not chunk:
                    raise Fail("%s: connection closed after %r, wanted %d bytes"
                               % (self.name, buf.hex(), n))
                buf += chunk
        except socket.timeout:
            raise Fail("%s: timeout after %r, wanted %d bytes" % (self.name, buf.hex(), n))
        return buf

    def frame(self, timeout=5.0):
        hdr = self.recv_exact(3, timeout)
        n = struct.unpack(">H", hdr[:2])[0]
        return hdr + self.recv_exact(n, timeout)

    def expect(self, want, what, timeout=5.0):
        got = self.recv_exact(len(want), timeout)
        if got != want:
            raise Fail("%s: %s: got %s, want %s" % (self.name, what, got.hex(), want.hex()))

    def expect_silence(self, t, what):
        self.s.settimeout(t)
        try:
            data = self.s.recv(65536)
        except socket.timeout:
            return
        raise Fail("%s: %s: got %s" % (self.name, what, data.hex() if data else "a close"))

    def expect_close(self, what, timeout=5.0):
        self.s.settimeout(timeout)
        try:
            data = self.s.recv(65536)
        except socket.timeout:
            raise Fail("%s: %s: still open" % (self.name, what))
        if data:
            raise Fail("%s: %s: got %s" % (self.name, what, data.hex()))

    def close(self):
        self.s.close()


def tavko_frame(c, what):
    """Reads one card-protocol frame (EE 07, DER SEQUENCE) and returns its PDU."""
    f = c.frame()
    if f[2:4] != b"\xee\x07" or struct.unpack(">H", f[:2])[0] != len(f) - 3:
        raise Fail("%s: %s: not a card-protocol frame: %s" % (c.name, what, f[:16].hex()))
    pdu = f[4:]
    if not pdu or pdu[0] != 0x30:
        raise Fail("%s: %s: payload is no SEQUENCE: %s" % (c.name, what, pdu[:16].hex()))
    return pdu


# --- scenarios where the suite is the client -------------------------------

def sc_client_sequences(c):
    # the suite's first frame is its unsolicited identity acknowledge
    c.expect(ID_ACK, "first frame")
    # all ten tags and a repeated one: answered in request order
    tags = [0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x23, 0x01]
    c.send(id_get(tags))
    c.expect(client_id_resp(tags), "identity response, ten tags")
    c.send(id_get([0x08, 0x01]))
    c.expect(client_id_resp([0x08, 0x01]), "identity response, unit id then name")
    # an unknown tag cuts the request; an unknown first tag leaves it empty
    c.send(id_get([0x01, 0x09, 0x08]))
    c.expect(client_id_resp([0x01]), "request cut at unknown tag")
    c.send(id_get([0x0A, 0x01]))
    c.expect(EMPTY_ID_RESP, "request with unknown first tag")
    c.send(ccm(b"\x04"))
    c.expect(EMPTY_ID_RESP, "request without body")
    c.send(PING)
    c.expect(PONG, "pong")
    # pongs and identity responses to a client are only logged
    c.send(PONG + id_resp([(0x01, b"x")]))
    c.expect_silence(0.3, "after pong / identity response")
    # frames split anywhere and merged
    c.send(PING + id_get([0x01]), pieces=[1, 1, 1, 1, 2, 2])
    c.expect(PONG + client_id_resp([0x01]), "split frames")
    c.send(PING + PING + id_get([0x08]) + PING)
    c.expect(PONG + PONG + client_id_resp([0x08]) + PONG, "merged frames")
    # frames the endpoint cannot hold are dropped, the link stays
    c.send(frame(0x00, b"\xaa\xbb") + frame(0xEE, b"\x05\xaa") + frame(0xEE, b"") + PING)
    c.expect(PONG, "after unknown stream / extension / empty card frame")
    c.send(ID_ACK)
    # card protocol: what the suite sends comes back, with trailing junk
    pdu = tavko_frame(c, "first PDU")
    c.send(frame(0xEE, b"\x07" + pdu + b"\x00\x00\x00"))
    # a big PDU, echoed in a frame of the largest length, split in pieces
    pdu = tavko_frame(c, "big PDU")
    body = b"\x07" + pdu
    if len(body) > 65535:
        raise Fail("%s: big PDU of %d bytes" % (c.name, len(pdu)))
    body += b"\x00" * (65535 - len(body))
    c.send(frame(0xEE, body), pieces=[2, 1, 1000, 30000])
    # the end: the suite reports DOWN
    c.expect_silence(0.3, "before close")
    c.close()


def sc_client_truncated(c):
    c.expect(ID_ACK, "first frame")
    c.send(bytes.fromhex("0010FE0401"))
    time.sleep(0.1)
    c.close()


def sc_client_close_in_handshake(c):
    c.expect(ID_ACK, "first frame")
    c.close()


def sc_client_unknown_ccm_type(c):
    # message types that are no item are logged (the decoder only warns
    # about the value); the link goes on
    c.expect(ID_ACK, "first frame")
    c.send(ccm(b"\x07") + ccm(b"\x02") + ccm(b"\x03\xaa"))
    c.expect_silence(0.3, "after unknown CCM message types")
    c.send(PING)
    c.expect(PONG, "pong after unknown CCM message types")
    c.close()


def sc_client_ccm_off(c):
    c.expect_silence(0.5, "CCM off: nothing before the first user unit")
    c.send(PING)
    c.expect(frame(0xEE, b"\x07\xde\xad"), "raw unit from the user")
    c.send(frame(0xFE, pattern(65535)), pieces=[3, 40000])
    c.expect(frame(0xFE, b"\x01"), "raw answer")
    c.close()


# --- scenarios where the suite listens ---------------------------------------

def sc_server_sequences(c):
    c.expect(ID_GET_DEFAULT, "identity request on accept")
    c.send(ID_ACK)
    # the server never answers an identity request
    c.send(id_get([0x01]))
    c.expect_silence(0.3, "identity request to the server")
    c.send(PING)
    c.expect(PONG, "pong")
    # wrong identity responses are only logged: a body-less one, one with
    # only the name, one with an extra element, one with two names
    for bad in (EMPTY_ID_RESP, ccm(b"\x05\x00"),
                id_resp([(0x01, b"n")]),
                id_resp([(0x01, b"n"), (0x08, b"u"), (0x00, b"s")]),
                id_resp([(0x01, b"n"), (0x01, b"m")])):
        c.send(bad)
        c.expect_silence(0.2, "after a wrong identity response %s" % bad.hex())
    c.send(PING)
    c.expect(PONG, "pong after wrong identity responses")
    # unit id and name, in this order: reported and acknowledged
    c.send(id_resp([(0x08, b"1/2/3\x00"), (0x01, b"raw-peer\x00")]), pieces=[1, 4])
    c.expect(ID_ACK, "acknowledge")
    pdu = tavko_frame(c, "PDU from the server")
    c.send(frame(0xEE, b"\x07" + pdu))
    c.expect_silence(0.3, "before close")
    c.close()


def sc_server_ack_on_accept(c):
    c.expect(ID_ACK, "identity acknowledge on accept")
    c.expect_silence(0.3, "after the acknowledge")
    c.close()


def sc_server_close_in_handshake(c):
    c.expect(ID_GET_DEFAULT, "identity request on accept")
    c.close()


def sc_server_two_conns(a, port):
    a.expect(ID_GET_DEFAULT, "identity request, first connection")
    a.send(id_resp([(0x01, b"A"), (0x08, b"1")]))
    a.expect(ID_ACK, "acknowledge, first connection")
    b = Conn(socket.create_connection((HOST, port), timeout=5), a.name + "/b")
    b.expect(ID_GET_DEFAULT, "identity request, second connection")
    # pings are answered where they came from
    a.send(PING)
    a.expect(PONG, "pong on the first connection")
    b.send(PING)
    b.expect(PONG, "pong on the second connection")
    b.send(id_resp([(0x08, b"2"), (0x01, b"B")]))
    b.expect(ID_ACK, "acknowledge, second connection")
    # user traffic goes to the connection opened last
    pdu = tavko_frame(b, "PDU on the second connection")
    a.expect_silence(0.2, "first connection while the PDU goes to the second")
    b.send(frame(0xEE, b"\x07" + pdu))
    time.sleep(0.2)
    b.close()
    time.sleep(0.3)
    a.send(PING)
    a.expect(PONG, "pong after the second connection closed")
    a.close()


CLIENT_SCENARIOS = {
    21100: ("client_sequences", sc_client_sequences),
    21101: ("client_truncated", sc_client_truncated),
    21102: ("client_close_in_handshake", sc_client_close_in_handshake),
    21103: ("client_ccm_off", sc_client_ccm_off),
    21104: ("client_unknown_ccm_type", sc_client_unknown_ccm_type),
}
SERVER_SCENARIOS = {
    21200: ("server_sequences", sc_server_sequences),
    21201: ("server_ack_on_accept", sc_server_ack_on_accept),
    21202: ("server_close_in_handshake", sc_server_close_in_handshake),
    21203: ("server_two_conns", sc_server_two_conns),
}

results = {}
lock = threading.Lock()


def record(name, ok, text=""):
    with lock:
        results[name] = (ok, text)


def run_client_scenario(port, name, fn, deadline):
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((HOST, port))
    ls.listen(4)
    ls.settimeout(max(1.0, deadline - time.time()))
    try:
        s, _ = ls.accept()
    except socket.timeout:
        record(name, False, "the suite never connected")
        return
    finally:
        ls.close()
    try:
        fn(Conn(s, name))
        record(name, True)
    except (Fail, OSError) as e:
        record(name, False, str(e))
    finally:
        s.close()


def run_server_scenario(port, name, fn, deadline):
    s = None
    while time.time() < deadline:
        try:
            s = socket.create_connection((HOST, port), timeout=2)
            break
        except OSError:
            time.sleep(0.05)
    if s is None:
        record(name, False, "the suite never listened")
        return
    try:
        c = Conn(s, name)
        if fn is sc_server_two_conns:
            fn(c, port)
        else:
            fn(c)
        record(name, True)
    except (Fail, OSError) as e:
        record(name, False, str(e))
    finally:
        s.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("command", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = a.command[1:] if a.command[:1] == ["--"] else a.command
    deadline = time.time() + a.timeout
    threads = []
    for port, (name, fn) in CLIENT_SCENARIOS.items():
        threads.append(threading.Thread(target=run_client_scenario,
                                        args=(port, name, fn, deadline), daemon=True))
    for port, (name, fn) in SERVER_SCENARIOS.items():
        threads.append(threading.Thread(target=run_server_scenario,
                                        args=(port, name, fn, deadline), daemon=True))
    for t in threads:
        t.start()
    rc = subprocess.call(cmd) if cmd else 0
    for t in threads:
        t.join(max(0.0, deadline - time.time()))
    failed = 0
    names = [n for n, _ in CLIENT_SCENARIOS.values()] + [n for n, _ in SERVER_SCENARIOS.values()]
    for n in names:
        ok, text = results.get(n, (False, "did not finish"))
        print("%s peer %-28s %s" % ("ok  " if ok else "FAIL", n, text))
        failed += 0 if ok else 1
    print("peer: %d scenarios, %d failed" % (len(names), failed))
    return rc if rc else (1 if failed else 0)


if __name__ == "__main__":
    sys.exit(main())
