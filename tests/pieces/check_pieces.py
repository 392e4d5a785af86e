#!/usr/bin/env python3
"""Checks that the compiler's code splitting put each type of a split module
into the generated file that becomes the library it belongs to.

Usage: check_pieces.py GENDIR

GENDIR is the build's gen/ directory; each split module's files are in
GENDIR/<module>/. A type counts as defined in a file when the file holds the
definition of its value class's default constructor.
"""
import os
import re
import sys

# module -> list of (file suffix, library, types defined there)
PIECES = {
    "TAVKO": [
        ("", "TAVKO", ["ComponentType", "ComponentIdentity", "IpAddress"]),
        ("_part_1", "TAVKO_p1", ["IpPort", "ResultCode", "ErrorCode", "ErrorSeverity",
                                 "ClientSlot", "BankSlot", "TpduFlags"]),
        ("_part_2", "TAVKO_p2", ["SlotPhysStatus", "ConnectBankReq", "ConnectBankRes",
                                 "ConnectClientReq", "ConnectClientRes", "CreateMappingReq"]),
        ("_part_3", "TAVKO_p3", ["CreateMappingRes", "RemoveMappingReq", "RemoveMappingRes",
                                 "ConfigClientIdReq", "ConfigClientIdRes", "ConfigClientBankReq",
                                 "ConfigClientBankRes"]),
        ("_part_4", "TAVKO_p4", ["SetAtrReq", "SetAtrRes", "TpduModemToCard", "TpduCardToModem",
                                 "ClientSlotStatusInd", "BankSlotStatusInd"]),
        ("_part_5", "TAVKO_p5", ["ErrorInd", "ResetStateReq", "ResetStateRes", "TavkoPDUchoice"]),
        ("_part_6", "TAVKO_p6", ["TavkoPDU"]),
    ],
    "APIJS": [
        ("", "APIJS", ["ConnectionState", "JsBank", "JsBanks", "JsClient", "JsClients",
                       "SlotmapState"]),
        ("_part_1", "APIJS_p1", ["JsSlotmap", "JsSlotmaps", "JsRoot"]),
    ],
}


def main():
    gendir = sys.argv[1]
    failed = passed = 0
    for module, pieces in PIECES.items():
        texts = {}
        for name in sorted(os.listdir(os.path.join(gendir, module))):
            m = re.fullmatch(re.escape(module) + r"(_part_\d+)?\.cc", name)
            if m:
                with open(os.path.join(gendir, module, name), errors="replace") as f:
                    texts[m.group(1) or ""] = f.read()
        for suffix, lib, types in pieces:
            for t in types:
                where = [s for s, txt in texts.items()
                         if re.search(r"^%s::%s\(\)" % (t, t), txt, re.M)]
                if where == [suffix]:
                    passed += 1
                else:
                    failed += 1
                    print("%s.%s: expected in %s%s.cc (%s), found in %s" %
                          (module, t, module, suffix, lib,
                           ", ".join(module + w + ".cc" for w in where) or "none"))
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
