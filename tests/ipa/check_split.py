#!/usr/bin/env python3
"""Checks where the compiler's code splitting put the classes and functions
of the split IPA and CTRL modules, and that their libraries name no other
library as needed.

Usage: check_split.py BUILD_DIR

Prints one line per generated file with the classes it defines.
"""
import os
import re
import subprocess
import sys

# module -> list of (generated file index, [C++ names that must be defined there])
EXPECT = {
    "IPA_Defs": [
        (0, ["IpaStreamId", "IpaCcmIdTag", "IpaExtStreamId", "IpaCcmMsgtype",
             "IpaCcmGetPart", "IpaCcmIdGet", "module_object"]),
        (1, ["IpaCcmRespPart", "IpaCcmIdResp", "IpaUnitId", "IpaCcmUnion"]),
        (2, ["PDU__IPA__CCM", "PDU__IPA", "enc__PDU__IPA", "dec__PDU__IPA",
             "ts__PDU__IPA", "enc__PDU__IPA__CCM", "dec__PDU__IPA__CCM",
             "enc__IpaUnitId", "dec__IpaUnitId", "f__ipa__id__resp__find__ie",
             "pre_init_module", "post_init_module"]),
    ],
    "IPA_Endpoint": [
        (0, ["ASP__IPA__EventType", "ASP__IPA__Event", "ASP__IPA__Unitdata", "IpaMode",
             "IpaInitBehavior", "IPA__SP__PT", "IPA__CTRL__PT", "IPA__TAVKO__PT",
             "module_object"]),
        (1, ["IPA__CCM__Parameters", "IPA__CFG__disconnect_call", "IPA__CFG__PT",
             "main__client", "main__server", "ScanEvents", "f__ccm__rx__server",
             "pre_init_module", "post_init_module"]),
    ],
    # the cut between the CTRL types falls by size; function bodies (the
    # text codec and the parameterised templates) and the initialisation
    # always go to the last file
    "Quelbo_CTRL_Types": [
        (0, ["CtrlCommand", "CtrlResponse", "CtrlTrap", "module_object"]),
        (1, ["CtrlError", "CtrlMessage", "enc__CtrlMessage", "dec__CtrlMessage",
             "ts__CtrlMsgSet", "ts__CtrlMsgTrap", "ts__CtrlMsgGetRepl", "ts__CtrlMsgSetRepl",
             "tr__CtrlMsgGet", "tr__CtrlMsgSet", "tr__CtrlMsgGetRepl", "tr__CtrlMsgSetRepl",
             "tr__CtrlMsgTrap", "tr__CtrlMsgError", "pre_init_module", "post_init_module"]),
    ],
}

LIBS = ["IPA_Defs", "IPA_Defs_p1", "IPA_Defs_p2", "IPA_Endpoint", "IPA_Endpoint_p1",
        "IPA_Codec", "IPA_Codec_Ctl", "IPA_Codec_CtlDef", "Quelbo_Types",
        "Quelbo_CTRL_Types", "Quelbo_CTRL_Types_p1", "Quelbo_CTRL_Functions",
        "Quelbo_CTRL_Adapter"]


def classes(text):
    """Classes of the module with members defined in this file."""
    names = set(re.findall(r"^[^\s#/][^\n(]*?\b(\w+?)(?:_template)?::~?\w+\(", text, re.M))
    return {n for n in names if n not in ("TTCN_Logger", "RAW_decode", "TEXT_decode")
            and "__" not in n.split("::")[-1][-2:]}


def defined(text):
    """Classes, free functions and objects defined in this file."""
    names = classes(text)
    names |= set(re.findall(r"^[A-Za-z_][\w:<>&*, ]*?\b(\w+)\([^;{]*\)\s*\n\{", text, re.M))
    names |= set(re.findall(r"^TTCN_Module (\w+)\(", text, re.M))
    return names


def main():
    build = sys.argv[1]
    bad = 0
    for mod, pieces in EXPECT.items():
        gendir = os.path.join(build, "gen", mod)
        files = [os.path.join(gendir, mod + ".cc")]
        i = 1
        while os.path.exists(os.path.join(gendir, "%s_part_%d.cc" % (mod, i))):
            files.append(os.path.join(gendir, "%s_part_%d.cc" % (mod, i)))
            i += 1
        texts = [open(f).read() for f in files]
        found = [defined(t) for t in texts]
        for idx, f in enumerate(files):
            types = sorted(n for n in classes(texts[idx]) if not n.endswith("_template")
                           and n[0].isupper() and not re.search(r"[a-z](_[a-z]+)+$", n))
            print("%s: %s" % (os.path.basename(f), " ".join(types)))
        for idx, names in pieces:
            # files past the last library all belong to the last one
            have = set()
            for j, s in enumerate(found):
                if j == idx or (idx == len(pieces) - 1 and j > idx):
                    have |= s
            for n in names:
                if n not in have:
                    print("FAIL %s: %s is not in piece %d" % (mod, n, idx))
                    bad += 1
    for lib in LIBS:
        path = os.path.join(build, "lib", "lib%s.so" % lib)
        if not os.path.exists(path):
            print("FAIL missing %s" % path)
            bad += 1
            continue
        out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True).stdout
        needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(lib[^\]]+)\]", out)
        ours = [n for n in needed if os.path.exists(os.path.join(build, "lib", n))]
        if ours:
            print("FAIL %s needs %s" % (lib, " ".join(ours)))
            bad += 1
    print("split check: %d problems" % bad)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
