#!/usr/bin/env python3
"""Checks that no library of the suite records another one as needed: they
are all loaded into one symbol scope by the executable.

Usage: check_needed.py LIBDIR
"""
import os
import subprocess
import sys


def main():
    libdir = sys.argv[1]
    ours = {n for n in os.listdir(libdir) if n.endswith(".so")}
    failed = 0
    for lib in sorted(ours):
        out = subprocess.run(["readelf", "-d", os.path.join(libdir, lib)],
                             capture_output=True, text=True, check=True).stdout
        needed = [l.split("[")[1].rstrip("]") for l in out.splitlines() if "(NEEDED)" in l]
        bad = [n for n in needed if n in ours or "ttcn3" in n]
        if bad:
            failed += 1
            print("%s records %s as needed" % (lib, ", ".join(bad)))
    print("%d passed, %d failed" % (len(ours) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
