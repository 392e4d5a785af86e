#!/usr/bin/env python3
"""Builds a scratch project of two modules with cmake/Titan.cmake and edits
it the way users do, checking after each rebuild that the libraries show the
edit and that nothing else was rebuilt.

Usage: check_incremental.py --helper TITAN_CMAKE --workdir DIR
                            [--cmake CMAKE] [--ninja NINJA]

Lower holds a text and a type; Upper imports the type; Lower's generated
files go through an AMEND script that adds a marker symbol to Lower.cc.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

CMAKELISTS = """cmake_minimum_required(VERSION 3.20)
project(scratch CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include({helper})
titan_module(NAME Lower SOURCE Lower.ttcn LIBS Lower AMEND amend.py)
{upper}
titan_finalize()
"""
UPPER_LINE = "titan_module(NAME Upper SOURCE Upper.ttcn LIBS Upper)"

LOWER = """module Lower {{
type {numtype} Num;
type record Item {{ {fields} }}
function f_text() return charstring {{ return "{text}"; }}
}}
"""
# f_b's generated code names Item's accessor only: a field added before b
# changes Lower.hh and the compiled f_b, not Upper.cc.
UPPER = """module Upper {
import from Lower all;
function f_show(Num x) return charstring { return f_text() & log2str(x); }
function f_b(Item x) return integer { return x.b; }
}
"""
FIELDS = "integer a, integer b"
# Adds a marker to Lower.cc; run again on its own output it changes nothing.
AMEND = """import sys
names = sorted(p.rsplit("/", 1)[-1] for p in sys.argv[1:])
assert names == ["Lower.cc", "Lower.hh"], names
for p in sys.argv[1:]:
    if p.endswith(".cc"):
        text = open(p).read()
        mark = 'extern "C" const char lower_amended[] = "amended";\\n'
        if mark not in text:
            open(p, "w").write(text + mark)
"""

failures = []


def check(cond, what):
    print(("ok    " if cond else "FAIL  ") + what)
    if not cond:
        failures.append(what)


class Scratch:
    def __init__(self, a):
        self.a = a
        self.src = os.path.join(a.workdir, "src")
        self.build = os.path.join(a.workdir, "build")

    def write(self, name, text):
        with open(os.path.join(self.src, name), "w") as f:
            f.write(text)

    def lower(self, numtype, text, fields=FIELDS):
        self.write("Lower.ttcn", LOWER.format(numtype=numtype, text=text, fields=fields))

    def cmakelists(self, with_upper=True):
        self.write("CMakeLists.txt", CMAKELISTS.format(
            helper=self.a.helper, upper=UPPER_LINE if with_upper else ""))

    def ninja(self):
        """Builds; returns ninja's output lines."""
        r = subprocess.run([self.a.ninja, "-C", self.build, "-j", "4"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if r.returncode != 0:
            print(r.stdout)
            raise SystemExit("build failed")
        return r.stdout.splitlines()

    def compiled(self, lines):
        """Basenames of the generated files that a build compiled."""
        return sorted(m.group(1) for l in lines
                      for m in [re.search(r"Building CXX object .*/([A-Za-z_]+\.cc)\.o$", l)] if m)

    def lib(self, name):
        return os.path.join(self.build, "lib", "lib%s.so" % name)

    def symbols(self, name):
        return subprocess.run(["nm", "-DC", "--defined-only", self.lib(name)],
                              stdout=subprocess.PIPE, text=True, check=True).stdout

    def content(self, path):
        with open(path, "rb") as f:
            return f.read()

    def has_text(self, name, text):
        with open(self.lib(name), "rb") as f:
            return text.encode() in f.read()


def no_work(lines):
    return any("no work to do" in l for l in lines)


def bump(path):
    """Moves a file's time stamp forward without changing it (as an editor
    saving it unchanged does), past the file system's time resolution."""
    st = os.stat(path)
    os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 2_000_000_000))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--helper", required=True)
    ap.add_argument("--workdir", required=True)
    ap.add_argument("--cmake", default="cmake")
    ap.add_argument("--ninja", default="ninja")
    a = ap.parse_args()
    a.helper = os.path.abspath(a.helper)
    shutil.rmtree(a.workdir, ignore_errors=True)
    s = Scratch(a)
    os.makedirs(s.src)
    s.cmakelists()
    s.lower("integer", "scratch text one")
    s.write("Upper.ttcn", UPPER)
    s.write("amend.py", AMEND)
    subprocess.run([a.cmake, "-G", "Ninja", "-S", s.src, "-B", s.build],
                   stdout=subprocess.DEVNULL, check=True)

    lines = s.ninja()
    check(s.compiled(lines) == ["Lower.cc", "Upper.cc", "empty.cc", "empty.cc"],
          "first build compiles both modules and the executables")
    check(s.has_text("Lower", "scratch text one"), "libLower holds the text")
    check("lower_amended" in s.symbols("Lower"), "the amended Lower.cc is compiled")
    check("f__show(INTEGER const&)" in s.symbols("Upper"), "libUpper takes Lower's Num as INTEGER")
    check(no_work(s.ninja()), "a rebuild without changes does nothing")

    bump(os.path.join(s.src, "Lower.ttcn"))
    lines = s.ninja()
    check(s.compiled(lines) == [], "an unchanged module saved again compiles nothing: %s"
          % s.compiled(lines))
    check(no_work(s.ninja()), "and the build after it does nothing")

    s.lower("integer", "scratch text two")
    lines = s.ninja()
    check(s.compiled(lines) == ["Lower.cc"],
          "a changed text recompiles Lower.cc only: %s" % s.compiled(lines))
    check(s.has_text("Lower", "scratch text two") and not s.has_text("Lower", "scratch text one"),
          "libLower holds the new text")
    check("lower_amended" in s.symbols("Lower"), "the amendment survives the rebuild")
    check(no_work(s.ninja()), "a rebuild without changes does nothing")

    s.lower("float", "scratch text two")
    lines = s.ninja()
    check("Upper.cc" in s.compiled(lines), "a changed imported type recompiles the importer: %s"
          % s.compiled(lines))
    check("f__show(FLOAT const&)" in s.symbols("Upper"), "libUpper takes Lower's Num as FLOAT")
    check(no_work(s.ninja()), "a rebuild without changes does nothing")

    upper_cc = os.path.join(s.build, "gen", "U0", "Upper.cc")
    before = (s.content(upper_cc), os.stat(upper_cc).st_mtime_ns, s.content(s.lib("Upper")))
    s.lower("float", "scratch text two", "integer a, integer c, integer b")
    lines = s.ninja()
    after = (s.content(upper_cc), os.stat(upper_cc).st_mtime_ns, s.content(s.lib("Upper")))
    check(after[:2] == before[:2], "a field added to an imported record leaves Upper.cc alone")
    check("Upper.cc" in s.compiled(lines) and after[2] != before[2],
          "but recompiles it through Lower.hh, changing libUpper")
    check(no_work(s.ninja()), "a rebuild without changes does nothing")

    s.cmakelists(with_upper=False)
    s.ninja()
    gen = os.path.join(s.build, "gen", "U0")
    check(sorted(os.listdir(gen)) == ["Lower.cc", "Lower.hh"],
          "a removed module's generated files are gone: %s" % sorted(os.listdir(gen)))
    check(no_work(s.ninja()), "a rebuild without changes does nothing")

    print("%d failed" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
