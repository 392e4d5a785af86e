#!/usr/bin/env python3
"""Checks cmake/prune_dead.py on a small hand-written Ninja build: after the
manifest changes it removes what the old one built and the new one neither
builds nor reads, with the dependency files beside it and the directories it
empties, and leaves everything else alone.

Usage: check_prune.py --script PRUNE_DEAD_PY --workdir DIR [--ninja NINJA]
"""
import argparse
import os
import shutil
import subprocess
import sys

NAMED = "a" * 64 + ".d"
UNNAMED = "b" * 64 + ".d"
# Built by the old manifest; {outside} is a file outside the build directory.
OLD = """rule touch
  command = touch $out
build sub/old.o: touch
build keep/live.o: touch
build shared/dead.o: touch
build read.txt: touch
build {outside}: touch
build gen.stamp: touch
  depfile = CMakeFiles/d/{named}
build gen2.stamp: touch
  depfile = CMakeFiles/d/{unnamed}
"""
# The new manifest still builds keep/live.o, now reads read.txt, builds a new
# file beside shared/dead.o and keeps one of the two depfiles.
NEW = """rule touch
  command = touch $out
build keep/live.o: touch
build use.stamp: touch read.txt
build shared/new.o: touch
build gen.stamp: touch
  depfile = CMakeFiles/d/{named}
"""

# (path, kept, why)
CASES = [
    ("sub/old.o", False, "an object the new manifest does not build"),
    ("sub/old.o.d", False, "the compiler's dependency file of that object"),
    ("sub", False, "the directory that removal empties"),
    ("shared/dead.o", False, "an object beside one the new manifest builds"),
    ("shared", True, "a directory the new manifest builds into"),
    ("keep/live.o", True, "an object the new manifest builds"),
    ("keep/live.o.d", True, "the dependency file of a built object"),
    ("read.txt", True, "an old output the new manifest reads"),
    ("mine.txt", True, "a file no build made"),
    ("CMakeFiles/d/" + NAMED, True, "a depfile the new manifest names"),
    ("CMakeFiles/d/" + UNNAMED, False, "a depfile the new manifest does not name"),
]

failures = []


def check(cond, what):
    print(("ok    " if cond else "FAIL  ") + what)
    if not cond:
        failures.append(what)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--script", required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--ninja", default="ninja")
    a = ap.parse_args()
    shutil.rmtree(a.workdir, ignore_errors=True)
    build = os.path.join(os.path.abspath(a.workdir), "build")
    outside = os.path.join(os.path.abspath(a.workdir), "outside.txt")
    os.makedirs(os.path.join(build, "CMakeFiles", "d"))

    def manifest(text):
        with open(os.path.join(build, "build.ninja"), "w") as f:
            f.write(text.format(outside=outside, named=NAMED, unnamed=UNNAMED))

    def touch(rel):
        with open(os.path.join(build, rel), "w"):
            pass

    manifest(OLD)
    for n in (NAMED, UNNAMED):
        touch(os.path.join("CMakeFiles", "d", n))
    subprocess.run([a.ninja, "-C", build], check=True, stdout=subprocess.DEVNULL)
    for rel in ("sub/old.o.d", "keep/live.o.d", "mine.txt"):
        touch(rel)
    manifest(NEW)
    stamp = os.path.join(build, "pruned")
    subprocess.run([sys.executable, a.script, "--build", build, "--ninja", a.ninja,
                    "--stamp", stamp], check=True)
    for rel, kept, why in CASES:
        there = os.path.lexists(os.path.join(build, rel))
        check(there == kept, "%s: %s" % ("kept" if kept else "removed", why))
    check(os.path.exists(outside), "kept: an old output outside the build directory")
    check(os.path.exists(stamp), "the stamp is written")
    shutil.rmtree(a.workdir, ignore_errors=True)
    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
