"""Helpers for the tests of zavik-ref-client: the client process (with its
standard streams in shell mode), raw IPA peers playing the server and the
bank, and a minimal BER builder/reader for the TAVKO messages involved
(checked against the golden octets)."""

import os
import queue
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from zavik_wire import (ATR, CLIENT, ID_ACK, ID_GET, ILLEGAL_BANK_ID, ILLEGAL_CLIENT_ID,  # noqa: E402,F401
                        KINDS, OK, PING, PONG, POOLD, Closed, IpaConn, golden, decode_pdu, flags_content,
                        id_get, int_content, ipa_frame, parse_id_resp, parse_tlvs, pdu, result_pdu,
                        slot, tavko_frame, tlv)
from zavik_wire import SERVER as SERVER_T  # noqa: E402,F401
from zavik_wire import identity as _identity  # noqa: E402
from zavik_wire import int_of as ints  # noqa: E402

CLIENT_EXE = os.environ.get("ZAVIK_REF_CLIENT", "zavik-ref-client")

FLAGS = (True, True, False, False)


# ---- BER ----

def identity(type_, name, software="zavik", sw_version="0.1", manufacturer="Vektrom"):
    return _identity(type_, name, software, sw_version, hwManufacturer=manufacturer)


def connect_client_res(result=OK, **kw):
    return pdu("connectClientRes", tlv(0xA0, identity(SERVER_T, "suite-server")) +
               tlv(0x0A, int_content(result)), **kw)


def ip_port(ip, port):
    raw = socket.inet_pton(socket.AF_INET6 if ":" in ip else socket.AF_INET, ip)
    return tlv(0x80 if len(raw) == 4 else 0x81, raw) + tlv(0x80, int_content(port))


def config_client_bank_req(bank_slot, ip, port, **kw):
    return pdu("configClientBankReq", tlv(0xA0, slot(*bank_slot)) + tlv(0xA1, ip_port(ip, port)), **kw)


def set_atr_req(client_slot, atr, **kw):
    return pdu("setAtrReq", tlv(0xA0, slot(*client_slot)) + tlv(0x81, atr), **kw)


def tpdu_card_to_modem(from_bank, to_client, data, flags=FLAGS, **kw):
    return pdu("tpduCardToModem", tlv(0xA0, slot(*from_bank)) + tlv(0xA1, slot(*to_client)) +
               tlv(0xA2, flags_content(flags)) + tlv(0x04, data), **kw)


def tpdu_modem_to_card(from_client, to_bank, data, flags=FLAGS, **kw):
    return pdu("tpduModemToCard", tlv(0xA0, slot(*from_client)) + tlv(0xA1, slot(*to_bank)) +
               tlv(0xA2, flags_content(flags)) + tlv(0x04, data), **kw)


def to_indefinite(der):
    """The same TLVs with every constructed length indefinite."""
    def enc(items):
        out = b""
        for tag, val in items:
            if isinstance(val, list):
                out += bytes([tag, 0x80]) + enc(val) + b"\x00\x00"
            else:
                out += tlv(tag, val)
        return out
    return enc(parse_tlvs(der))


def to_long_form(der):
    """The same TLVs with every length in the 3-octet long form."""
    def enc(items):
        out = b""
        for tag, val in items:
            content = enc(val) if isinstance(val, list) else val
            out += bytes([tag, 0x82]) + len(content).to_bytes(2, "big") + content
        return out
    return enc(parse_tlvs(der))


def slot_of(items):
    d = dict(items)
    return (ints(d[0x80]), ints(d[0x81]))


def connect_client_req_fields(p):
    """(identity dict, client slot or None) of a decoded connectClientReq."""
    assert p["kind"] == "connectClientReq", p["kind"]
    d = dict(p["body"])
    ident = d[0xA0]
    idd = {"type": ints(ident[0][1]), "name": ident[1][1].decode(),
           "software": dict(ident[2:]).get(0x80, b"").decode(),
           "swVersion": dict(ident[2:]).get(0x81, b"").decode(), "tags": [t for t, _ in ident]}
    return idd, (slot_of(d[0xA1]) if 0xA1 in d else None)


def tpdu_fields(p):
    """(from slot, to slot, flags, data) of a decoded TPDU message."""
    items = p["body"]
    tags = [t for t, _ in items]
    assert tags == [0xA0, 0xA1, 0xA2, 0x04], tags
    flags = tuple(v != b"\x00" for _, v in items[2][1])
    return slot_of(items[0][1]), slot_of(items[1][1]), flags, items[3][1]


def result_of(p):
    [(t, v)] = [(t, v) for t, v in p["body"] if t == 0x0A]
    return ints(v)


def id_resp_elements(payload):
    """[(tag, data)] of an ID_RESP payload (type byte included)."""
    assert payload[0] == 0x05
    return parse_id_resp(payload[1:], strict=True)


# ---- raw IPA peers ----

class Listener:
    """Listening socket for the server or bank role."""

    def __init__(self, port, host="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, port))
        self.sock.listen(8)
        self.port = port

    def accept(self, timeout=5.0):
        self.sock.settimeout(timeout)
        try:
            s, _ = self.sock.accept()
        except socket.timeout:
            raise AssertionError("no connection on port %d within %.1f s" % (self.port, timeout))
        return Conn(s)

    def no_connect(self, t):
        """True if nobody connects within t seconds."""
        self.sock.settimeout(t)
        try:
            s, _ = self.sock.accept()
        except socket.timeout:
            return True
        s.close()
        return False

    def close(self):
        self.sock.close()


class Conn(IpaConn):
    reset_is_close = False

    def pdu(self, timeout=5.0):
        stream, ext, payload = self.frame(timeout)
        assert (stream, ext) == (0xEE, 0x07), (hex(stream), ext, payload.hex())
        return decode_pdu(payload)

    def expect_closed(self, timeout=5.0):
        """Waits for the peer's close; fails if anything comes first."""
        deadline = time.monotonic() + timeout
        try:
            while True:
                if self.buf:
                    raise AssertionError("data before close: " + self.buf.hex())
                self._fill(deadline)
        except Closed:
            return
        except ConnectionResetError:
            return
        except socket.timeout:
            raise AssertionError("connection not closed within %.1f s" % timeout)

    def silent(self, t):
        """True if nothing arrives (and the link stays open) for t seconds."""
        deadline = time.monotonic() + t
        try:
            while not self.buf:
                self._fill(deadline)
        except socket.timeout:
            return True
        except Closed:
            return False
        return False

    def identify(self, tags=(1, 8)):
        """Identity exchange as the suite's listening endpoint does it; returns
        the ID_RESP elements."""
        self.send(id_get(tags))
        stream, _, payload = self.frame()
        assert stream == 0xFE and payload[0] == 0x05, payload.hex()
        elements = id_resp_elements(payload)
        self.send(ID_ACK)
        return elements

    def handshake(self, tags=(1, 8)):
        """identify(), then the connect request that follows the ACK."""
        elements = self.identify(tags)
        return elements, self.pdu()

    def ping(self, timeout=3.0):
        self.send(PING)
        stream, _, payload = self.frame(timeout)
        assert (stream, payload) == (0xFE, b"\x01"), (hex(stream), payload.hex())

# ---- the client process ----

class RefClient:
    def __init__(self, args, exe=None, stdin=True):
        self.err = tempfile.TemporaryFile()
        self.p = subprocess.Popen([exe or CLIENT_EXE] + list(args),
                                  stdin=subprocess.PIPE if stdin else subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=self.err)
        self.lines = queue.Queue()
        self.t = threading.Thread(target=self._read, daemon=True)
        self.t.start()

    def _read(self):
        buf = b""
        while True:
            d = self.p.stdout.read1(65536)
            if not d:
                if buf:
                    self.lines.put(buf)
                self.lines.put(None)
                return
            buf += d
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                self.lines.put(line)

    def write(self, text):
        self.p.stdin.write(text.encode() if isinstance(text, str) else text)
        self.p.stdin.flush()

    def line(self, timeout=5.0):
        """Next stdout line (bytes, without the LF); AssertionError on timeout."""
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("no stdout line within %.1f s" % timeout)
        if line is None:
            raise AssertionError("stdout closed")
        return line

    def no_line(self, t):
        try:
            line = self.lines.get(timeout=t)
        except queue.Empty:
            return True
        self.lines.put(line)
        return False

    def close_stdin(self):
        self.p.stdin.close()

    def alive(self):
        return self.p.poll() is None

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
        try:
            return self.p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            return self.p.wait()

    def stderr(self):
        self.err.seek(0)
        return self.err.read().decode(errors="replace")


def dump(b, upper=False):
    return "".join(("%02X " if upper else "%02x ") % x for x in b)
