"""Helpers for the tests of zavik-ref-client: the client process (with its
standard streams in shell mode), raw IPA peers playing the server and the
bank, and a minimal BER builder/reader for the TAVKO messages involved
(checked against the golden octets)."""

import os
import queue
import signal
import socket
import subprocess
import tempfile
import threading
import time

CLIENT_EXE = os.environ.get("ZAVIK_REF_CLIENT", "zavik-ref-client")

ID_GET = bytes.fromhex("0005fe0401010108")
ID_ACK = bytes.fromhex("0001fe06")
PING = bytes.fromhex("0001fe00")
PONG = bytes.fromhex("0001fe01")

KINDS = [
    "connectBankReq", "connectBankRes", "connectClientReq", "connectClientRes",
    "createMappingReq", "createMappingRes", "removeMappingReq", "removeMappingRes",
    "configClientIdReq", "configClientIdRes", "configClientBankReq", "configClientBankRes",
    "errorInd", "resetStateReq", "resetStateRes", "setAtrReq", "setAtrRes",
    "tpduModemToCard", "tpduCardToModem", "clientSlotStatusInd", "bankSlotStatusInd",
]
CLIENT, SERVER_T, POOLD = 0, 1, 2
OK, ILLEGAL_CLIENT_ID, ILLEGAL_BANK_ID = 0, 1, 2
ATR = bytes.fromhex("3B9F96801FC78031A073BE21136743200718000001A5")
FLAGS = (True, True, False, False)


class Closed(Exception):
    pass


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


def slot(a, b):
    return tlv(0x80, int_content(a)) + tlv(0x81, int_content(b))


def identity(type_, name, software="zavik", sw_version="0.1", manufacturer="Vektrom"):
    c = tlv(0x0A, int_content(type_)) + tlv(0x16, name.encode()) + \
        tlv(0x80, software.encode()) + tlv(0x81, sw_version.encode())
    if manufacturer is not None:
        c += tlv(0x82, manufacturer.encode())
    return c


def pdu(kind, contents, version=2, tag=0):
    idx = KINDS.index(kind)
    return tlv(0x30, tlv(0x80, int_content(version)) + tlv(0x81, int_content(tag)) +
               tlv(0xA2, tlv(0xA0 | idx, contents)))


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


def flags_content(flags):
    return b"".join(tlv(0x01, b"\xff" if f else b"\x00") for f in flags)


def tpdu_card_to_modem(from_bank, to_client, data, flags=FLAGS, **kw):
    return pdu("tpduCardToModem", tlv(0xA0, slot(*from_bank)) + tlv(0xA1, slot(*to_client)) +
               tlv(0xA2, flags_content(flags)) + tlv(0x04, data), **kw)


def tpdu_modem_to_card(from_client, to_bank, data, flags=FLAGS, **kw):
    return pdu("tpduModemToCard", tlv(0xA0, slot(*from_client)) + tlv(0xA1, slot(*to_bank)) +
               tlv(0xA2, flags_content(flags)) + tlv(0x04, data), **kw)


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
            if k == 0:
                raise ValueError("indefinite length")
            n = int.from_bytes(b[i:i + k], "big")
            i += k
        val = b[i:i + n]
        if len(val) != n:
            raise ValueError("truncated TLV")
        i += n
        out.append((tag, parse_tlvs(val) if tag & 0x20 else val))
    return out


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


def ints(v):
    return int.from_bytes(v, "big", signed=True)


def decode_pdu(b):
    """{'version', 'tag', 'kind', 'body'}: body maps the message's tags to values."""
    [(t, top)] = parse_tlvs(b)
    assert t == 0x30, hex(t)
    f = dict(top)
    [(mt, body)] = f[0xA2]
    return {"version": ints(f[0x80]), "tag": ints(f[0x81]), "kind": KINDS[mt & 0x1F],
            "body": body}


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
    out, i, b = [], 0, payload[1:]
    while i < len(b):
        n = int.from_bytes(b[i:i + 2], "big")
        out.append((b[i + 2], b[i + 3:i + 2 + n]))
        i += 2 + n
    assert i == len(b), "ID_RESP body does not split into elements"
    return out


def ipa_frame(stream, payload, ext=None):
    body = (bytes([ext]) if ext is not None else b"") + payload
    return len(body).to_bytes(2, "big") + bytes([stream]) + body


def tavko_frame(p):
    return ipa_frame(0xEE, p, ext=0x07)


def id_get(tags):
    return ipa_frame(0xFE, bytes([0x04]) + b"".join(bytes([1, t]) for t in tags))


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


class Conn:
    def __init__(self, sock):
        self.s = sock
        self.s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def send(self, b):
        self.s.sendall(b)

    def send_pdu(self, p):
        self.send(tavko_frame(p))

    def _fill(self, deadline):
        t = deadline - time.monotonic()
        if t <= 0:
            raise socket.timeout()
        self.s.settimeout(t)
        d = self.s.recv(65536)
        if not d:
            raise Closed()
        self.buf += d

    def frame(self, timeout=5.0):
        """(stream, ext or None, payload) of the next frame."""
        deadline = time.monotonic() + timeout
        while True:
            if len(self.buf) >= 3:
                n = int.from_bytes(self.buf[:2], "big")
                if len(self.buf) >= 3 + n:
                    stream = self.buf[2]
                    body = self.buf[3:3 + n]
                    self.buf = self.buf[3 + n:]
                    if stream == 0xEE and body:
                        return stream, body[0], body[1:]
                    return stream, None, body
            self._fill(deadline)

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

    def handshake(self, tags=(1, 8)):
        """Identity exchange as the suite's listening endpoint does it; returns
        the ID_RESP elements and the connect request that follows the ACK."""
        self.send(id_get(tags))
        stream, _, payload = self.frame()
        assert stream == 0xFE and payload[0] == 0x05, payload.hex()
        elements = id_resp_elements(payload)
        self.send(ID_ACK)
        return elements, self.pdu()

    def ping(self, timeout=3.0):
        self.send(PING)
        stream, _, payload = self.frame(timeout)
        assert (stream, payload) == (0xFE, b"\x01"), (hex(stream), payload.hex())

    def close(self):
        try:
            self.s.close()
        except OSError:
            pass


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
