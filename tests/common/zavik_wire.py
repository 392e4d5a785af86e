"""Wire helpers shared by the tests of the reference fixtures: a minimal BER
builder/reader for the TAVKO messages, the golden octets, IPA/CCM frames,
and a raw IPA connection on a socket."""

import os
import socket
import time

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

# Component types and result codes.
CLIENT, SERVER, POOLD = 0, 1, 2
OK, ILLEGAL_CLIENT_ID, ILLEGAL_BANK_ID, ILLEGAL_SLOT_ID = 0, 1, 2, 3
UNKNOWN_SLOTMAP, IDENTITY_IN_USE, CARD_NOT_PRESENT = 5, 6, 100

ATR = bytes.fromhex("3B9F96801FC78031A073BE21136743200718000001A5")

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "golden", "tavko_golden.txt")

_HW_KEYS = ["hwManufacturer", "hwModel", "hwSerialNr", "hwVersion", "fwVersion"]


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
    hwSerialNr, hwVersion, fwVersion (None leaves one out)."""
    c = tlv(0x0A, int_content(type_)) + tlv(0x16, name.encode()) + \
        tlv(0x80, software.encode()) + tlv(0x81, sw_version.encode())
    for i, key in enumerate(_HW_KEYS):
        if optional.get(key) is not None:
            c += tlv(0x82 + i, optional[key].encode())
    return c


def slot(a, b):
    return tlv(0x80, int_content(a)) + tlv(0x81, int_content(b))


def flags_content(flags):
    return b"".join(tlv(0x01, b"\xff" if f else b"\x00") for f in flags)


def pdu(kind, contents, version=2, tag=0):
    idx = KINDS.index(kind)
    return tlv(0x30, tlv(0x80, int_content(version)) + tlv(0x81, int_content(tag)) +
               tlv(0xA2, tlv(0xA0 | idx, contents)))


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


def int_of(v):
    return int.from_bytes(v, "big", signed=True)


def decode_pdu(b):
    """{'version', 'tag', 'kind', 'body'}: body is the list of the message's TLVs."""
    [(t, top)] = parse_tlvs(b)
    assert t == 0x30, hex(t)
    f = dict(top)
    [(mt, body)] = f[0xA2]
    return {"version": int_of(f[0x80]), "tag": int_of(f[0x81]), "kind": KINDS[mt & 0x1F],
            "body": body}


def golden(name, form="der"):
    """Octets of a message in the golden file, in one of its encoding forms."""
    with open(GOLDEN) as f:
        for line in f:
            p = line.split()
            if len(p) == 3 and p[0] == name and p[1] == form:
                return bytes.fromhex(p[2])
    raise KeyError(name)


# ---- IPA frames ----

def ipa_frame(stream, payload, ext=None):
    body = (bytes([ext]) if ext is not None else b"") + payload
    return len(body).to_bytes(2, "big") + bytes([stream]) + body


def ccm(t, body=b""):
    return ipa_frame(0xFE, bytes([t]) + body)


def tavko_frame(p):
    return ipa_frame(0xEE, p, ext=0x07)


def id_get(tags):
    return ccm(0x04, b"".join(bytes([1, t]) for t in tags))


def id_resp(elements):
    """ID_RESP frame of [(tag, data)]."""
    return ccm(0x05, b"".join((len(d) + 1).to_bytes(2, "big") + bytes([t]) + d for t, d in elements))


def parse_id_resp(body, strict=False):
    """[(tag, data)] of an ID_RESP body (after the type byte); strict fails
    a body that does not split into whole elements."""
    out, i = [], 0
    while i < len(body):
        n = int.from_bytes(body[i:i + 2], "big")
        out.append((body[i + 2], body[i + 3:i + 2 + n]))
        i += 2 + n
    if strict:
        assert i == len(body), "ID_RESP body does not split into elements"
    return out


# ---- raw IPA connection ----

class Closed(Exception):
    pass


class IpaConn:
    """Frames in and out on a connected socket. Reads raise TimeoutError when
    the time is up and Closed when the peer closes (or resets, unless
    reset_is_close is False: then ConnectionResetError)."""

    reset_is_close = True

    def __init__(self, sock):
        self.sock = sock
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def send(self, data):
        self.sock.sendall(data)

    def send_pdu(self, der):
        self.send(tavko_frame(der))

    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError
        self.sock.settimeout(left)
        try:
            d = self.sock.recv(65536)
        except ConnectionResetError:
            if not self.reset_is_close:
                raise
            raise Closed("reset")
        if not d:
            raise Closed("eof")
        self.buf += d

    def raw_frame(self, timeout=5.0):
        """The next whole frame as sent, header included."""
        deadline = time.monotonic() + timeout
        while True:
            if len(self.buf) >= 3:
                n = int.from_bytes(self.buf[:2], "big")
                if len(self.buf) >= 3 + n:
                    f, self.buf = self.buf[:3 + n], self.buf[3 + n:]
                    return f
            self._fill(deadline)

    def frame(self, timeout=5.0):
        """(stream, ext or None, payload) of the next frame."""
        f = self.raw_frame(timeout)
        stream, body = f[2], f[3:]
        if stream == 0xEE and body:
            return stream, body[0], body[1:]
        return stream, None, body
