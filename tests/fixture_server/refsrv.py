"""Helpers for the tests of zavik-ref-server: the running server, a raw IPA
peer on a socket, a minimal BER builder/reader for the few TAVKO messages the
tests need (checked against the golden octets), and a REST client."""

import json
import os
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

SERVER = os.environ.get("ZAVIK_REF_SERVER", "zavik-ref-server")

ID_GET = bytes.fromhex("0005fe0401010108")
ID_ACK = bytes.fromhex("0001fe06")
PING = bytes.fromhex("0001fe00")
PONG = bytes.fromhex("0001fe01")

# Alternatives of the message choice, by context tag number.
KINDS = [
    "connectBankReq", "connectBankRes", "connectClientReq", "connectClientRes",
    "createMappingReq", "createMappingRes", "removeMappingReq", "removeMappingRes",
    "configClientIdReq", "configClientIdRes", "configClientBankReq", "configClientBankRes",
    "errorInd", "resetStateReq", "resetStateRes", "setAtrReq", "setAtrRes",
    "tpduModemToCard", "tpduCardToModem", "clientSlotStatusInd", "bankSlotStatusInd",
]
CLIENT, SERVER_T, POOLD = 0, 1, 2
OK, IDENTITY_IN_USE = 0, 6


# ---- BER ----

def tlv(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + length + content


def int_content(v):
    n = 1
    while not -(1 << (8 * n - 1)) <= v < (1 << (8 * n - 1)):
        n += 1
    return v.to_bytes(n, "big", signed=True)


def identity(type_, name, software="zavik", sw_version="0.1", **optional):
    """Contents of a ComponentIdentity; optional keys hwManufacturer, hwModel,
    hwSerialNr, hwVersion, fwVersion."""
    c = tlv(0x0A, int_content(type_)) + tlv(0x16, name.encode()) + \
        tlv(0x80, software.encode()) + tlv(0x81, sw_version.encode())
    for i, key in enumerate(["hwManufacturer", "hwModel", "hwSerialNr", "hwVersion", "fwVersion"]):
        if key in optional:
            c += tlv(0x82 + i, optional[key].encode())
    return c


def slot(a, b):
    return tlv(0x80, int_content(a)) + tlv(0x81, int_content(b))


def pdu(kind, contents, version=2, tag=0):
    idx = KINDS.index(kind)
    return tlv(0x30, tlv(0x80, int_content(version)) + tlv(0x81, int_content(tag)) +
               tlv(0xA2, tlv(0xA0 | idx, contents)))


def connect_client_req(ident, client_slot=None, **kw):
    c = tlv(0xA0, ident)
    if client_slot is not None:
        c += tlv(0xA1, slot(*client_slot))
    return pdu("connectClientReq", c, **kw)


def connect_bank_req(ident, bank_id, slots, bound=("127.0.0.1", 9999), **kw):
    c = tlv(0xA0, ident) + tlv(0x81, int_content(bank_id)) + tlv(0x82, int_content(slots))
    if bound is not None:
        c += tlv(0xA3, tlv(0x80, socket.inet_aton(bound[0])) + tlv(0x80, int_content(bound[1])))
    return pdu("connectBankReq", c, **kw)


def result_pdu(kind, result=OK, **kw):
    return pdu(kind, tlv(0x0A, int_content(result)), **kw)


def parse_tlvs(b):
    """Definite-length TLVs into a list of (tag, value): bytes for a
    primitive, a list for a constructed one."""
    out, i = [], 0
    while i < len(b):
        tag = b[i]
        n = b[i + 1]
        i += 2
        if n & 0x80:
            k = n & 0x7F
            n = int.from_bytes(b[i:i + k], "big")
            i += k
        val = b[i:i + n]
        if len(val) != n:
            raise ValueError("truncated TLV")
        i += n
        out.append((tag, parse_tlvs(val) if tag & 0x20 else val))
    return out


def decode_pdu(b):
    """{'version', 'tag', 'kind', 'body'}: body is the list of the message's TLVs."""
    [(t, top)] = parse_tlvs(b)
    assert t == 0x30, hex(t)
    f = dict(top)
    [(mt, body)] = f[0xA2]
    return {"version": int.from_bytes(f[0x80], "big", signed=True),
            "tag": int.from_bytes(f[0x81], "big", signed=True),
            "kind": KINDS[mt & 0x1F], "body": body}


def ints(tlvs):
    return [int.from_bytes(v, "big", signed=True) for _, v in tlvs]


# ---- IPA peer ----

class Closed(Exception):
    pass


class Peer:
    def __init__(self, port, host="127.0.0.1"):
        self.sock = socket.create_connection((host, port), timeout=5)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.local_port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def send_pdu(self, der):
        self.send((len(der) + 1).to_bytes(2, "big") + b"\xee\x07" + der)

    def _fill(self, deadline):
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self.sock.settimeout(left)
            try:
                d = self.sock.recv(65536)
            except socket.timeout:
                return False
            except ConnectionResetError:
                raise Closed("reset")
            if not d:
                raise Closed("eof")
            self.buf += d
            return True

    def recv_raw_frame(self, timeout=2.0):
        """The next whole frame as sent (header included), None on time-out;
        Closed when the server closed first."""
        deadline = time.monotonic() + timeout
        while True:
            if len(self.buf) >= 3:
                n = int.from_bytes(self.buf[:2], "big")
                if len(self.buf) >= 3 + n:
                    f, self.buf = self.buf[:3 + n], self.buf[3 + n:]
                    return f
            if not self._fill(deadline):
                return None

    def recv_pdu(self, timeout=2.0):
        f = self.recv_raw_frame(timeout)
        if f is None:
            return None
        assert f[2:4] == b"\xee\x07", f.hex()
        return decode_pdu(f[4:])

    def expect_close(self, timeout=2.0):
        """True if the server closes within the time-out with nothing sent first."""
        deadline = time.monotonic() + timeout
        try:
            while self._fill(deadline):
                pass
        except Closed:
            return self.buf == b""
        return False

    def handshake(self, name="peer"):
        """The suite's side: unsolicited ID_ACK, then the answer to ID_GET."""
        assert self.recv_raw_frame() == ID_GET
        self.send(ID_ACK)
        self.send(id_resp([(1, name.encode() + b"\0"), (8, b"0/0/0\0")]))
        assert self.recv_raw_frame() == ID_ACK


def id_resp(elements):
    body = b"\x05" + b"".join(len(d + b"x").to_bytes(2, "big") + bytes([t]) + d for t, d in elements)
    return len(body).to_bytes(2, "big") + b"\xfe" + body


# ---- the server process and REST ----

class RefServer:
    def __init__(self, tavko_port, rest_port, faults=(), idle=10.0, extra=()):
        self.tavko_port, self.rest_port = tavko_port, rest_port
        args = [SERVER, "--port", str(tavko_port), "--rest-port", str(rest_port),
                "--idle-timeout", str(idle)] + [f"--fault={f}" for f in faults] + list(extra)
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(args, stderr=self.log, stdout=subprocess.DEVNULL)
        deadline = time.monotonic() + 5
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError("server exited: " + self.stderr())
            try:
                socket.create_connection(("127.0.0.1", rest_port), timeout=1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if not self.log.closed:
            self.log.seek(0)
            self.text = self.log.read().decode(errors="replace")
            self.log.close()
        return self.proc.returncode

    def stderr(self):
        if self.log.closed:
            return self.text
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def peer(self):
        return Peer(self.tavko_port)

    def rest(self, method, path, body=None):
        data = body.encode() if isinstance(body, str) else body
        req = urllib.request.Request(f"http://127.0.0.1:{self.rest_port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=5) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def get(self, resource):
        st, body = self.rest("GET", "/api/backend/v1/" + resource)
        assert st == 200, (st, body)
        return json.loads(body)

    def post_slotmap(self, bank, client):
        return self.rest("POST", "/api/backend/v1/slotmaps", json.dumps(
            {"bank": {"bankId": bank[0], "slotNr": bank[1]}, "client": {"clientId": client[0], "slotNr": client[1]}}))

    def reset(self):
        return self.rest("POST", "/api/backend/v1/global-reset", b"")

    def delete(self, bank):
        return self.rest("DELETE", f"/api/backend/v1/slotmaps/{bank[0] * 65536 + bank[1]}")
