#!/usr/bin/env python3
"""Keep the golden TAVKO octets in one place.

tavko_golden.txt holds, per message, three lines "name form hex": the DER
encoding ("der") and two re-encodings of the same TLV tree that BER allows
and DER does not: every length in a long form ("long") and every constructed
length indefinite ("indef").

  golden_check.py DATA TTCN   check that the long/indef lines are derived
                              from the der line and that the TTCN-3 module
                              holds the same octets for every name and form
  golden_check.py --derive HEX
                              print the long and indef forms of a DER PDU
"""
import re
import sys

FORMS = ("der", "long", "indef")


def parse_tlv(b, i, end):
    """Return (tag octets, constructed, content start, content end, next)."""
    t0 = i
    first = b[i]
    i += 1
    if first & 0x1F == 0x1F:
        while b[i] & 0x80:
            i += 1
        i += 1
    tag = b[t0:i]
    ln = b[i]
    i += 1
    if ln & 0x80:
        n = ln & 0x7F
        if n == 0:
            raise ValueError("indefinite length in DER input")
        ln = int.from_bytes(b[i:i + n], "big")
        i += n
    if i + ln > end:
        raise ValueError("length past the end")
    return tag, bool(first & 0x20), i, i + ln, i + ln


def rewrite(b, form, depth=0, start=0, end=None):
    """Re-encode the TLVs of b[start:end] with other length forms."""
    end = len(b) if end is None else end
    out = bytearray()
    i = start
    while i < end:
        tag, cons, cs, ce, i = parse_tlv(b, i, end)
        content = rewrite(b, form, depth + 1, cs, ce) if cons else bytes(b[cs:ce])
        out += tag
        if form == "indef" and cons:
            out += b"\x80" + content + b"\x00\x00"
            continue
        if form == "long":
            # Cycle through one, two and four length octets (more where the
            # length needs them).
            n = max((1, 2, 4)[depth % 3], (len(content).bit_length() + 7) // 8)
            out += bytes([0x80 | n]) + len(content).to_bytes(n, "big")
        else:
            out += short_len(len(content))
        out += content
    return bytes(out)


def short_len(n):
    if n < 0x80:
        return bytes([n])
    o = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(o)]) + o


def read_data(path):
    cases = {}
    order = []
    with open(path) as f:
        for ln, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            name, form, hx = line.split()
            if form not in FORMS:
                raise SystemExit(f"{path}:{ln}: unknown form {form}")
            if name not in cases:
                cases[name] = {}
                order.append(name)
            if form in cases[name]:
                raise SystemExit(f"{path}:{ln}: duplicate {name} {form}")
            cases[name][form] = hx.upper()
    return order, cases


CASE_RE = re.compile(
    r'name\s*:=\s*"(\w+)".*?'
    r"der\s*:=\s*'([0-9A-Fa-f]*)'O\s*,\s*"
    r"longform\s*:=\s*'([0-9A-Fa-f]*)'O\s*,\s*"
    r"indef\s*:=\s*'([0-9A-Fa-f]*)'O", re.S)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--derive":
        der = bytes.fromhex(sys.argv[2])
        print("long ", rewrite(der, "long").hex().upper())
        print("indef", rewrite(der, "indef").hex().upper())
        return 0
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    order, cases = read_data(sys.argv[1])
    bad = set()
    for name in order:
        c = cases[name]
        missing = [f for f in FORMS if f not in c]
        if missing:
            print(f"FAIL {name}: missing {missing}")
            bad.add(name)
            continue
        der = bytes.fromhex(c["der"])
        if rewrite(der, "der").hex().upper() != c["der"]:
            print(f"FAIL {name}: der line is not in DER length form")
            bad.add(name)
        for form in ("long", "indef"):
            if rewrite(der, form).hex().upper() != c[form]:
                print(f"FAIL {name}: {form} line is not derived from der")
                bad.add(name)
    with open(sys.argv[2]) as f:
        ttcn = f.read()
    seen = {}
    for m in CASE_RE.finditer(ttcn):
        name = m.group(1)
        if name in seen:
            print(f"FAIL {name}: twice in the TTCN-3 module")
            bad.add(name)
        seen[name] = dict(zip(FORMS, (g.upper() for g in m.groups()[1:])))
    for name in order:
        if name not in seen:
            print(f"FAIL {name}: not in the TTCN-3 module")
            bad.add(name)
            continue
        for form in FORMS:
            if seen[name][form] != cases[name][form]:
                print(f"FAIL {name}: {form} octets differ from the data file")
                bad.add(name)
    for name in seen:
        if name not in cases:
            print(f"FAIL {name}: in the TTCN-3 module, not in the data file")
            bad.add(name)
    failed = len(bad)
    print(f"{len(set(order) | set(seen)) - failed} passed, {failed} failed")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
