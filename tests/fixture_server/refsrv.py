"""Helpers for the tests of zavik-ref-server: the running server, a raw IPA
peer on a socket, a minimal BER builder/reader for the few TAVKO messages the
tests need (checked against the golden octets), and a REST client."""

import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from zavik_wire import (ID_ACK, ID_GET, IDENTITY_IN_USE, ILLEGAL_BANK_ID, ILLEGAL_CLIENT_ID,  # noqa: E402,F401
                        KINDS, OK, PING, PONG, POOLD, CLIENT, Closed, IpaConn, golden, decode_pdu, id_resp,
                        identity, int_content, parse_tlvs, pdu, result_pdu, slot, tlv)
from zavik_wire import SERVER as SERVER_T  # noqa: E402,F401

SERVER = os.environ.get("ZAVIK_REF_SERVER", "zavik-ref-server")


# ---- BER: the messages only these tests send ----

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


def ints(tlvs):
    return [int.from_bytes(v, "big", signed=True) for _, v in tlvs]


# ---- IPA peer ----

class Peer(IpaConn):
    def __init__(self, port, host="127.0.0.1"):
        super().__init__(socket.create_connection((host, port), timeout=5))
        self.local_port = self.sock.getsockname()[1]

    def recv_raw_frame(self, timeout=2.0):
        """The next whole frame as sent (header included), None on time-out;
        Closed when the server closed first."""
        try:
            return self.raw_frame(timeout)
        except TimeoutError:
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
            while True:
                self._fill(deadline)
        except Closed:
            return self.buf == b""
        except TimeoutError:
            return False

    def handshake(self, name="peer"):
        """The suite's side: unsolicited ID_ACK, then the answer to ID_GET."""
        assert self.recv_raw_frame() == ID_GET
        self.send(ID_ACK)
        self.send(id_resp([(1, name.encode() + b"\0"), (8, b"0/0/0\0")]))
        assert self.recv_raw_frame() == ID_ACK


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
