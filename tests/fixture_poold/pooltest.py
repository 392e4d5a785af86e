"""Helpers for the tests of zavik-ref-poold: the daemon as a process, raw IPA
peers playing the central server and a client, a VPCD card, and a minimal
BER builder/reader for the TAVKO messages the tests exchange (checked against
the golden octets)."""

import os
import queue
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from zavik_wire import (ATR, CARD_NOT_PRESENT, CLIENT, ID_ACK, ID_GET, IDENTITY_IN_USE,  # noqa: E402,F401
                        ILLEGAL_BANK_ID, ILLEGAL_CLIENT_ID, ILLEGAL_SLOT_ID, KINDS, OK, PING, PONG,
                        SERVER, UNKNOWN_SLOTMAP, Closed, IpaConn, golden, ccm, id_resp, int_content, pdu,
                        parse_id_resp, slot, tavko_frame, tlv)
from zavik_wire import POOLD as POOLD_T  # noqa: E402,F401
from zavik_wire import flags_content as _flags_content  # noqa: E402
from zavik_wire import identity as _identity  # noqa: E402

POOLD = os.environ.get("ZAVIK_REF_POOLD", "zavik-ref-poold")
PCSCD_SH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "pcscd.sh")

APDU = bytes.fromhex("A0A40000023F00")


# ---- BER ----

def identity(type_, name, software="zavik", sw_version="0.1", hw_manufacturer="Vektrom"):
    return _identity(type_, name, software, sw_version, hwManufacturer=hw_manufacturer)


def flags(*f):
    return _flags_content(f)


def connect_bank_res(result=OK, ident=None, **kw):
    ident = ident if ident is not None else identity(SERVER, "zavik-test-server")
    return pdu("connectBankRes", tlv(0xA0, ident) + tlv(0x0A, int_content(result)), **kw)


def connect_client_req(client_slot=(23, 0), ident=None, **kw):
    ident = ident if ident is not None else identity(CLIENT, "zavik-test-client")
    c = tlv(0xA0, ident)
    if client_slot is not None:
        c += tlv(0xA1, slot(*client_slot))
    return pdu("connectClientReq", c, **kw)


def mapping_req(kind, client, bank, **kw):
    return pdu(kind, tlv(0xA0, slot(*client)) + tlv(0xA1, slot(*bank)), **kw)


def create_mapping_req(client, bank, **kw):
    return mapping_req("createMappingReq", client, bank, **kw)


def remove_mapping_req(client, bank, **kw):
    return mapping_req("removeMappingReq", client, bank, **kw)


def reset_state_req(**kw):
    return pdu("resetStateReq", b"", **kw)


def set_atr_res(result=OK, **kw):
    return pdu("setAtrRes", tlv(0x0A, int_content(result)), **kw)


def tpdu_modem_to_card(client, bank, data, f=(True, True, False, False), **kw):
    return pdu("tpduModemToCard", tlv(0xA0, slot(*client)) + tlv(0xA1, slot(*bank)) +
               tlv(0xA2, flags(*f)) + tlv(0x04, data), **kw)


def parse_tlvs(b):
    """[(tag byte, contents)] of a run of DER TLVs (single-octet tags)."""
    out, i = [], 0
    while i < len(b):
        tag, n = b[i], b[i + 1]
        i += 2
        if n & 0x80:
            k = n & 0x7F
            n = int.from_bytes(b[i:i + k], "big")
            i += k
        out.append((tag, b[i:i + n]))
        i += n
    if i != len(b):
        raise ValueError("TLVs overrun their container")
    return out


def ints(b):
    return int.from_bytes(b, "big", signed=True)


def fields(contents):
    return dict(parse_tlvs(contents))


def slot_of(contents):
    f = fields(contents)
    return ints(f[0x80]), ints(f[0x81])


def identity_of(contents):
    f = fields(contents)
    return {"type": ints(f[0x0A]), "name": f[0x16].decode(), "software": f[0x80].decode(),
            "swVersion": f[0x81].decode()}


def decode_pdu(b):
    """(version, tag, kind, fields) of the DER PDU b; fields by name for the
    messages the daemon sends."""
    (t, body), = parse_tlvs(b)
    assert t == 0x30, "not a SEQUENCE"
    top = fields(body)
    version, tag = ints(top[0x80]), ints(top[0x81])
    (ct, c), = parse_tlvs(top[0xA2])
    kind = KINDS[ct & 0x1F]
    f = fields(c)
    d = {}
    if kind == "connectBankReq":
        d["identity"] = identity_of(f[0xA0])
        d["bankId"], d["numberOfSlots"] = ints(f[0x81]), ints(f[0x82])
        if 0xA3 in f:
            # IpPort: the address choice ([0] IPv4, [1] IPv6), then [0] port.
            (_, ip), (_, port) = parse_tlvs(f[0xA3])
            d["bound"] = (ip, ints(port))
    elif kind in ("connectBankRes", "connectClientRes"):
        d["identity"] = identity_of(f[0xA0])
        d["result"] = ints(f[0x0A])
    elif kind in ("createMappingRes", "removeMappingRes", "resetStateRes", "setAtrRes"):
        d["result"] = ints(f[0x0A])
    elif kind == "setAtrReq":
        d["slot"], d["atr"] = slot_of(f[0xA0]), f[0x81]
    elif kind == "tpduCardToModem":
        d["fromBankSlot"], d["toClientSlot"] = slot_of(f[0xA0]), slot_of(f[0xA1])
        d["flags"] = tuple(v != b"\x00" for _, v in parse_tlvs(f[0xA2]))
        d["data"] = f[0x04]
    elif kind == "errorInd":
        d["errorString"] = f.get(0x82, b"").decode()
    return version, tag, kind, d


# ---- IPA peers ----

class Peer(IpaConn):
    """An IPA connection: frames in and out on a raw socket."""

    def pdu(self, timeout=5.0):
        """Next frame, which must be a card-protocol PDU: decode_pdu of it."""
        stream, ext, p = self.frame(timeout)
        if (stream, ext) != (0xEE, 0x07):
            raise AssertionError("expected a TAVKO frame, got stream %02x: %s" % (stream, p.hex()))
        return decode_pdu(p)

    def expect_close(self, timeout=5.0):
        """Waits for the peer's close; anything received before it fails."""
        try:
            f = self.frame(timeout)
        except Closed:
            return
        raise AssertionError("expected a close, got %r" % (f,))

    def expect_silence(self, timeout):
        """Nothing may arrive, nor a close, for `timeout` seconds."""
        try:
            f = self.frame(timeout)
        except TimeoutError:
            return
        raise AssertionError("expected silence, got %r" % (f,))


class ServerPort:
    """The central server's listening socket that the daemon connects to."""

    def __init__(self, port):
        self.ls = socket.socket()
        self.ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.ls.bind(("127.0.0.1", port))
        self.ls.listen(4)

    def close(self):
        self.ls.close()

    def accept(self, timeout=5.0):
        self.ls.settimeout(timeout)
        s, _ = self.ls.accept()
        return Peer(s)

    def bank_up(self, timeout=5.0, result=OK):
        """Accepts the daemon, does the identity handshake, takes its
        ConnectBankReq and answers it. Returns (peer, ConnectBankReq fields)."""
        p = self.accept(timeout)
        p.send(ID_GET)
        stream, _, m = p.frame()
        assert stream == 0xFE and m[0] == 0x05, "expected ID_RESP, got %r" % m
        els = parse_id_resp(m[1:])
        assert sorted(t for t, _ in els) == [0x01, 0x08], "ID_RESP elements %r" % els
        p.send(ID_ACK)
        v, tag, kind, d = p.pdu()
        assert (v, kind) == (2, "connectBankReq"), (v, kind)
        p.send_pdu(connect_bank_res(result, tag=tag))
        return p, d


def request(peer, req, expect_kind, timeout=5.0):
    """Sends a request on the server link and returns the response's result."""
    peer.send_pdu(req)
    v, _, kind, d = peer.pdu(timeout)
    assert v == 2 and kind == expect_kind, (v, kind, d)
    return d["result"]


class ClientLink(Peer):
    """A client connected to the daemon's client port, handshake done."""

    def __init__(self, port, name="zavik-test-client", timeout=5.0):
        super().__init__(socket.create_connection(("127.0.0.1", port), timeout=timeout))
        try:
            self.send(ID_ACK)  # unsolicited, as the suite's endpoint does
            stream, _, m = self.frame(timeout)
            assert (stream, m) == (0xFE, bytes.fromhex("0401010108")), (stream, m)
            self.send(id_resp([(0x01, name.encode() + b"\0"), (0x08, b"0/0/0\0")]))
            stream, _, m = self.frame(timeout)
            assert (stream, m) == (0xFE, b"\x06"), "expected ID_ACK, got %r" % ((stream, m),)
        except BaseException:
            self.close()
            raise

    def connect(self, client_slot=(23, 0), timeout=5.0):
        """ConnectClientReq; returns the ConnectClientRes's result."""
        self.send_pdu(connect_client_req(client_slot))
        v, _, kind, d = self.pdu(timeout)
        assert (v, kind) == (2, "connectClientRes"), (v, kind)
        return d["result"]


# ---- the daemon ----

class Daemon:
    def __init__(self, server_port, client_port, faults=(), extra=(), pcsc=False):
        """pcsc False points the daemon's PC/SC library at a socket where no
        pcscd runs, so that no card is seen whatever runs on the host."""
        self.client_port = client_port
        self.err = tempfile.TemporaryFile()
        env = dict(os.environ)
        if not pcsc:
            env["PCSCLITE_CSOCK_NAME"] = "/nonexistent/zavik-no-pcscd.comm"
        args = [POOLD, "--server-port", str(server_port), "--port", str(client_port),
                "--verbose", "--retry", "0.2"] + ["--fault=" + f for f in faults] + list(extra)
        self.proc = subprocess.Popen(args, stderr=self.err, env=env)
        deadline = time.monotonic() + 5
        while True:
            try:
                socket.create_connection(("127.0.0.1", client_port), timeout=1).close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("daemon did not start:\n" + self.stderr())
                time.sleep(0.02)

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None

    def close(self):
        self.stop()
        self.err.close()

    def stderr(self):
        self.err.seek(0)
        return self.err.read().decode(errors="replace")


# ---- the card behind the virtual reader ----

class Card(threading.Thread):
    """A VPCD card: answers ATR requests with `atr`, takes power on/off
    silently and answers each APDU with `answer(apdu)`. Every payload
    received is recorded in `frames`; a reset is recorded and not answered."""

    def __init__(self, port, atr=ATR, answer=lambda apdu: b"\x90\x00", quickack=True):
        super().__init__(daemon=True)
        self.port, self.atr, self.answer, self.quickack = port, atr, answer, quickack
        self.frames = []
        self.apdus = queue.Queue()
        self.lock = threading.Lock()
        self.s = None
        deadline = time.monotonic() + 5
        while self.s is None:
            try:
                self.s = socket.create_connection(("127.0.0.1", port), timeout=1)
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.s.settimeout(None)
        self.start()

    def close(self):
        try:
            self.s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.s.close()

    def seen(self, payload):
        with self.lock:
            return payload in self.frames

    def run(self):
        buf = b""
        while True:
            try:
                d = self.s.recv(65536)
            except OSError:
                return
            if not d:
                return
            if self.quickack:
                self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
            buf += d
            while len(buf) >= 2:
                n = struct.unpack(">H", buf[:2])[0]
                if len(buf) < 2 + n:
                    break
                p, buf = buf[2:2 + n], buf[2 + n:]
                with self.lock:
                    self.frames.append(p)
                try:
                    if p == b"\x04":
                        self.s.sendall(struct.pack(">H", len(self.atr)) + self.atr)
                    elif len(p) > 1:
                        self.apdus.put(p)
                        r = self.answer(p)
                        self.s.sendall(struct.pack(">H", len(r)) + r)
                except OSError:
                    return


class Pcscd:
    """pcscd with the virtual reader on `port`, through scripts/pcscd.sh."""

    def __init__(self, port):
        self.dir = tempfile.mkdtemp(prefix="zavik-pcscd-")
        self.pidfile = os.path.join(self.dir, "pcscd.pid")
        try:
            subprocess.run(["sh", PCSCD_SH, "start", "--pidfile", self.pidfile, "--port", str(port)],
                           check=True, stdout=subprocess.DEVNULL)
        except BaseException:
            shutil.rmtree(self.dir, ignore_errors=True)
            raise

    def stop(self):
        try:
            subprocess.run(["sh", PCSCD_SH, "stop", "--pidfile", self.pidfile], check=True,
                           stdout=subprocess.DEVNULL)
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)

    def log(self):
        try:
            with open(os.path.join(self.dir, "pcscd.log")) as f:
                return f.read()
        except OSError:
            return ""
