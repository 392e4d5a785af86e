#!/usr/bin/env python3
"""Removes from a Ninja build tree what earlier builds made and the build as
configured now would not make, so that the tree holds the files of a clean
build.

Usage: prune_dead.py --build DIR --ninja NINJA [--stamp FILE]

A path is dead when Ninja's log records it as built, it lies inside the build
directory, and the manifest neither builds nor reads it: objects of sources
that a target no longer has, libraries and executables of targets that are
gone, generated files of generator runs that are gone. Each goes with the
compiler's dependency file beside it (<path>.d), which Ninja removes only
once it has read it. CMake's copies of custom commands' depfiles
(CMakeFiles/d/*.d) go when the manifest no longer names them. Directories
left empty go too, unless the manifest builds something inside them.

The build runs this once after every configure. Steps that build and read
only paths of the manifest may run beside it; a step that writes files the
manifest does not name (a generator that writes more than it keeps) starts
after it.
"""
import argparse
import os
import re
import subprocess
import sys

CMAKE_DEPFILE = re.compile(r"CMakeFiles/d/([0-9a-f]{64}\.d)\b")


def ninja_paths(a, *tool):
    """Paths that a read-only Ninja tool lists, made absolute."""
    out = subprocess.run([a.ninja, "-C", a.build, "-t"] + list(tool), check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    paths = set()
    for line in out.splitlines():
        if tool[0] == "targets":
            line = line.rsplit(": ", 1)[0]
        if line:
            paths.add(os.path.normpath(os.path.join(a.build, line)))
    return paths


def logged(build):
    """Every path that Ninja's log records as built (a last line that Ninja
    is still writing may be cut short: it is skipped)."""
    paths = set()
    try:
        with open(os.path.join(build, ".ninja_log"), errors="replace") as f:
            for line in f:
                fields = line.rstrip("\n").split("\t")
                if line.startswith("#") or len(fields) != 5 or not line.endswith("\n"):
                    continue
                paths.add(os.path.normpath(os.path.join(build, fields[3])))
    except FileNotFoundError:
        pass
    return paths


def inside(path, root):
    return path.startswith(root + os.sep)


def dead_files(a):
    built = ninja_paths(a, "targets", "all")
    read = ninja_paths(a, "targets", "rule")
    dead = set()
    for p in logged(a.build) - built - read:
        if inside(p, a.build):
            dead.update(q for q in (p, p + ".d") if os.path.isfile(q) or os.path.islink(q))
    named = set()
    with open(os.path.join(a.build, "build.ninja"), errors="replace") as f:
        named.update(CMAKE_DEPFILE.findall(f.read()))
    depdir = os.path.join(a.build, "CMakeFiles", "d")
    if os.path.isdir(depdir):
        dead.update(os.path.join(depdir, n) for n in os.listdir(depdir)
                    if n.endswith(".d") and n not in named)
    keep = set()
    for p in built:
        d = os.path.dirname(p)
        while inside(d, a.build) and d not in keep:
            keep.add(d)
            d = os.path.dirname(d)
    return sorted(dead), keep


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--ninja", required=True)
    ap.add_argument("--stamp")
    a = ap.parse_args()
    a.build = os.path.abspath(a.build)
    dead, keep = dead_files(a)
    dirs = set()
    for p in dead:
        try:
            os.remove(p)
        except FileNotFoundError:
            pass
        dirs.add(os.path.dirname(p))
    # Deepest first, so that a parent emptied by its child's removal goes too.
    for d in sorted(dirs, key=len, reverse=True):
        while inside(d, a.build) and d not in keep:
            try:
                os.rmdir(d)
            except OSError:
                break
            d = os.path.dirname(d)
    if a.stamp:
        with open(a.stamp, "a"):
            pass
        os.utime(a.stamp)
    return 0


if __name__ == "__main__":
    sys.exit(main())
