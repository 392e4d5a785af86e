#!/usr/bin/env python3
"""Builds a scratch project with cmake/Titan.cmake and edits it the way users
do. After each edit one build must give what a clean build of the same
sources gives (the build tree holds the same files as a clean build in the
same path, and the generated files, objects, libraries and executables have
the same content), the next build must do nothing, and the build must have
compiled no more than the edit asks.

Usage: check_incremental.py --helper TITAN_CMAKE --workdir DIR
                            [--cmake CMAKE] [--ninja NINJA]

Modules: Lower holds a text, a type and a record, and its generated files go
through an AMEND script that adds a marker symbol to Lower.cc; Wide is split
in two and imports Lower; Upper imports Lower and Wide; Extra is imported by
Wide only after an edit; the hand-written library Ext has two sources. Edits
of the CMake lists un-split and re-split Wide, move Extra between libraries
and drop a source of Ext.
"""
import argparse
import hashlib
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
titan_module(NAME Extra SOURCE Extra.ttcn LIBS {extra_lib})
titan_extlib(NAME Ext SOURCES {ext})
{more}
titan_finalize()
"""
MORE = """titan_module(NAME Wide SOURCE Wide.ttcn {split} LIBS Wide Wide_p1)
titan_module(NAME Upper SOURCE Upper.ttcn LIBS Upper)"""
SHAPE = dict(extra_lib="Extra", ext="ext_a.cc ext_b.cc", split="SPLIT 2", more=True)
EXT = 'extern "C" int {name}() {{ return {value}; }}\n'

LOWER = """module Lower {{
type {numtype} Num;
type record Item {{ {fields} }}
function f_text() return charstring {{ return "{text}"; }}
}}
"""
FIELDS = "integer a, integer b"
# f_b's generated code names Item's accessor only: a field added before b
# changes Lower.hh and the compiled f_b, not Upper.cc; f_wb does the same
# for Wide's Pair.
UPPER = """module Upper {
import from Lower all;
import from Wide all;
function f_show(Num x) return charstring { return f_text() & log2str(x); }
function f_b(Item x) return integer { return x.b; }
function f_wb(Pair x) return integer { return x.b; }
}
"""
# Enough definitions for the compiler to cut the module in two.
WIDE = """module Wide {{
import from Lower all;
{imports}
type record Pair {{ {fields} }}
{defs}
function f_lb(Item x) return integer {{ return x.b; }}
{uses}
}}
"""
WIDE_DEFS = "\n".join(
    "type record W%d { integer x%d, charstring y%d optional }\n"
    "function f_w%d(W%d p) return integer { return p.x%d + %d; }" % ((i,) * 6 + (i,))
    for i in range(8))
EXTRA = """module Extra {{
const integer c_extra := {value}00;
}}
"""
EXTRA_IMPORT = "import from Extra all;"
EXTRA_USE = ("const integer c_wide := c_extra + 1;\n"
             "function f_extra() return integer { return c_wide; }")

# Adds a marker to Lower.cc; run again on its own output it changes nothing.
# While pending.ttcn exists, the first run that amends Lower also saves it
# over Lower.ttcn, as an editor saving the source during a build would.
AMEND = """import os, re, sys
names = sorted(p.rsplit("/", 1)[-1] for p in sys.argv[1:])
assert "Lower.cc" in names and "Lower.hh" in names, names
assert all(re.fullmatch(r"Lower(_part_\\d+)?\\.(cc|hh)", n) for n in names), names
for p in sys.argv[1:]:
    if p.endswith("Lower.cc"):
        text = open(p).read()
        mark = 'extern "C" const char lower_amended[] = "amended";\\n'
        if mark not in text:
            open(p, "w").write(text + mark)
src = os.path.dirname(os.path.abspath(__file__))
pending = os.path.join(src, "pending.ttcn")
if os.path.exists(pending):
    text = open(pending).read()
    os.remove(pending)
    open(os.path.join(src, "Lower.ttcn"), "w").write(text)
"""

failures = []


def check(cond, what):
    print(("ok    " if cond else "FAIL  ") + what)
    if not cond:
        failures.append(what)


def tree(root):
    """Every file and directory of the build tree, with the digest of those a
    build writes for the project (generated files, objects, libraries,
    executables); CMake's and Ninja's own files count by name only. CMake
    keeps its empty try-compile directory after a first configure only: it
    does not count."""
    out = {}
    for d, dirs, names in os.walk(root):
        rel = os.path.relpath(d, root)
        for n in dirs:
            out[os.path.normpath(os.path.join(rel, n)) + "/"] = None
        out.pop(os.path.join("CMakeFiles", "CMakeScratch") + "/", None)
        for n in names:
            path = os.path.join(d, n)
            key = os.path.normpath(os.path.join(rel, n))
            top = key.split(os.sep, 1)[0]
            if top in ("gen", "lib", "bin") or (top == "CMakeFiles" and n.endswith(".o")):
                with open(path, "rb") as f:
                    out[key] = hashlib.sha256(f.read()).hexdigest()
            else:
                out[key] = None
    return out


class Scratch:
    def __init__(self, a):
        self.a = a
        self.src = os.path.join(a.workdir, "src")
        self.build = os.path.join(a.workdir, "build")
        self.env = dict(os.environ, SOURCE_DATE_EPOCH="1700000000")
        self.shape = dict(SHAPE)

    def write(self, name, text):
        with open(os.path.join(self.src, name), "w") as f:
            f.write(text)

    def lower(self, numtype="integer", text="scratch text one", fields=FIELDS, name="Lower.ttcn"):
        self.write(name, LOWER.format(numtype=numtype, text=text, fields=fields))

    def wide(self, fields=FIELDS, extra=False):
        self.write("Wide.ttcn", WIDE.format(
            imports=EXTRA_IMPORT if extra else "", fields=fields, defs=WIDE_DEFS,
            uses=EXTRA_USE if extra else ""))

    def cmakelists(self, **change):
        """Writes the CMake lists; change names what differs from the last
        ones (keys of SHAPE)."""
        self.shape.update(change)
        shape = dict(self.shape)
        shape["more"] = MORE.format(split=shape["split"]) if shape["more"] else ""
        self.write("CMakeLists.txt", CMAKELISTS.format(helper=self.a.helper, **shape))

    def configure(self):
        subprocess.run([self.a.cmake, "-G", "Ninja", "-S", self.src, "-B", self.build],
                       stdout=subprocess.DEVNULL, check=True, env=self.env)

    def ninja(self, may_fail=False, explain=False):
        """Builds; returns ninja's output lines."""
        r = subprocess.run([self.a.ninja, "-C", self.build, "-j", "4"]
                           + (["-d", "explain"] if explain else []), env=self.env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if r.returncode != 0 and not may_fail:
            print(r.stdout)
            failures.append("build failed")
            report()
        return r.stdout.splitlines()

    def compiled(self, lines):
        """Basenames of the generated files that a build compiled."""
        return sorted(m.group(1) for l in lines
                      for m in [re.search(r"Building CXX object .*/([A-Za-z_0-9]+\.cc)\.o$", l)]
                      if m)

    def idle(self):
        """Builds; true when the build had nothing to do (else shows why it
        did something)."""
        lines = self.ninja(explain=True)
        if no_work(lines):
            return True
        print("\n".join(l for l in lines if "explain" in l or l.startswith("[")))
        return False

    def lib(self, name):
        return os.path.join(self.build, "lib", "lib%s.so" % name)

    def symbols(self, name):
        return subprocess.run(["nm", "-DC", "--defined-only", self.lib(name)],
                              stdout=subprocess.PIPE, text=True, check=True).stdout

    def has_text(self, name, text):
        with open(self.lib(name), "rb") as f:
            return text.encode() in f.read()

    def gen(self, *parts):
        return os.path.join(self.build, "gen", *parts)

    def settled(self, what):
        """The build after an edit's build does nothing, and the tree is the
        one a clean build of the same sources gives."""
        check(self.idle(), "%s: a rebuild without changes does nothing" % what)
        inc = tree(self.build)
        kept = self.build + ".inc"
        shutil.rmtree(kept, ignore_errors=True)
        os.rename(self.build, kept)
        try:
            self.configure()
            self.ninja()
            clean = tree(self.build)
        finally:
            shutil.rmtree(self.build, ignore_errors=True)
            os.rename(kept, self.build)
        extra = sorted(set(inc) - set(clean))
        missing = sorted(set(clean) - set(inc))
        check(not extra and not missing,
              "%s: the build tree holds the files of a clean build%s%s" % (
                  what, "; not in the clean build: %s" % extra[:8] if extra else "",
                  "; only in the clean build: %s" % missing[:8] if missing else ""))
        differ = sorted(k for k in set(inc) & set(clean) if inc[k] != clean[k])
        check(not differ, "%s: the built files match a clean build%s" % (
            what, "" if not differ else "; differ: %s" % differ[:8]))


def no_work(lines):
    return any("no work to do" in l for l in lines)


def bump(path):
    """Gives a file the current time without changing it, as an editor saving
    it unchanged does. (Not a time ahead of the clock: for a run that left its
    outputs alone Ninja logs the newest input's time, and an edit saved before
    that time would look built.)"""
    os.utime(path)


def report():
    print("%d failed" % len(failures))
    sys.exit(1 if failures else 0)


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
    s.lower()
    s.wide()
    s.write("Upper.ttcn", UPPER)
    s.write("Extra.ttcn", EXTRA.format(value=1234))
    s.write("amend.py", AMEND)
    s.write("ext_a.cc", EXT.format(name="ext_a", value=1))
    s.write("ext_b.cc", EXT.format(name="ext_b", value=2))
    s.configure()

    lines = s.ninja()
    check(s.compiled(lines) == ["Extra.cc", "Lower.cc", "Upper.cc", "Wide.cc", "Wide_part_1.cc",
                                "empty.cc", "empty.cc", "ext_a.cc", "ext_b.cc"],
          "first build compiles every module, both pieces of Wide and the executables: %s"
          % s.compiled(lines))
    check(s.has_text("Lower", "scratch text one"), "libLower holds the text")
    check("lower_amended" in s.symbols("Lower"), "the amended Lower.cc is compiled")
    check("f__show(INTEGER const&)" in s.symbols("Upper"), "libUpper takes Lower's Num as INTEGER")
    check(s.idle(), "a rebuild without changes does nothing")

    bump(os.path.join(s.src, "Lower.ttcn"))
    lines = s.ninja()
    check(s.compiled(lines) == [], "an unchanged module saved again compiles nothing: %s"
          % s.compiled(lines))
    check(s.idle(), "and the build after it does nothing")

    s.lower(text="scratch text two")
    lines = s.ninja()
    check(s.compiled(lines) == ["Lower.cc"],
          "a changed text recompiles Lower.cc only: %s" % s.compiled(lines))
    check(s.has_text("Lower", "scratch text two") and not s.has_text("Lower", "scratch text one"),
          "libLower holds the new text")
    check("lower_amended" in s.symbols("Lower"), "the amendment survives the rebuild")
    s.settled("changed text")

    s.lower("float", "scratch text two")
    lines = s.ninja()
    check("Upper.cc" in s.compiled(lines), "a changed imported type recompiles the importer: %s"
          % s.compiled(lines))
    check("f__show(FLOAT const&)" in s.symbols("Upper"), "libUpper takes Lower's Num as FLOAT")
    s.settled("changed imported type")

    # Header-only changes: the importer's generated .cc stays as it is, its
    # object must follow the header.
    for what, edit, importers in (
            ("field added to an unsplit module's record",
             lambda: s.lower("float", "scratch text two", "integer a, integer c, integer b"),
             ["Upper.cc", "Wide.cc", "Wide_part_1.cc"]),
            ("field added to a split module's record",
             lambda: s.wide("integer a, integer c, integer b"), ["Upper.cc"])):
        upper_cc = s.gen("U0", "Upper.cc")
        before = (os.stat(upper_cc).st_mtime_ns, tree(s.build))
        edit()
        lines = s.ninja()
        after = (os.stat(upper_cc).st_mtime_ns, tree(s.build))
        check(after[0] == before[0], "%s: Upper.cc is left alone" % what)
        check(set(importers) <= set(s.compiled(lines)),
              "%s: recompiles %s: %s" % (what, importers, s.compiled(lines)))
        check(before[1]["lib/libUpper.so"] != after[1]["lib/libUpper.so"],
              "%s: libUpper changes" % what)
        s.settled(what)

    os.remove(s.gen("U0", "Wide.hh"))
    s.ninja()
    check(os.path.exists(s.gen("U0", "Wide.hh")), "a deleted generated header is made again")
    s.settled("deleted generated header")

    s.wide("integer a, integer c, integer b", extra=True)
    lines = s.ninja(may_fail=True)
    check(not any("FAILED" in l for l in lines),
          "a new import in a split module builds without reconfiguring")
    check("Wide::f__extra()" in s.symbols("Wide") + s.symbols("Wide_p1"),
          "the split module uses what it imports now")
    s.settled("new import")
    s.write("Extra.ttcn", EXTRA.format(value=5678))
    s.ninja()
    staged = "".join(open(s.gen("Wide", n)).read() for n in os.listdir(s.gen("Wide")))
    check("567801" in staged, "an edit of the newly imported module reaches the split module")
    s.settled("edit of a newly imported module")

    s.lower("float", "scratch text three", "integer a, integer c, integer b", name="pending.ttcn")
    s.lower("float", "scratch text four", "integer a, integer c, integer b")
    s.ninja()
    check(not os.path.exists(os.path.join(s.src, "pending.ttcn")), "the source was saved during the run")
    lines = s.ninja()
    check("Lower.cc" in s.compiled(lines) and s.has_text("Lower", "scratch text three"),
          "a source saved during a run is built by the next build: %s" % s.compiled(lines))
    s.settled("source saved during a run")

    # Changes of the build's shape that configure sees: each leaves objects
    # (and dependency files) of sources that are gone.
    for what, change, lib, symbol in (
            ("module un-split", dict(split=""), "Wide", "Wide::f__w7"),
            ("module split in three", dict(split="SPLIT 3"), "Wide_p1", "Wide::f__w7"),
            ("module split in two again", dict(split="SPLIT 2"), "Wide_p1", "Wide::f__w7"),
            ("module moved into another module's library", dict(extra_lib="Lower"),
             "Lower", "Extra::c__extra"),
            ("module moved out of a library that stays", dict(extra_lib="Extra"),
             "Extra", "Extra::c__extra"),
            ("source dropped from a library that stays", dict(ext="ext_a.cc"), "Ext", "ext_a")):
        s.cmakelists(**change)
        s.ninja()
        check(symbol in s.symbols(lib), "%s: lib%s holds %s" % (what, lib, symbol))
        s.settled(what)
    check("ext_b" not in s.symbols("Ext"), "a dropped source leaves its library")

    s.cmakelists(more=False)
    s.ninja()
    left = sorted(p for p in (s.gen("Wide"), s.gen("Wide.stamp"), s.gen("Wide.staged"),
                              s.gen("Wide.d"), s.gen("stage", "Wide"),
                              s.lib("Wide"), s.lib("Wide_p1"), s.lib("Upper"))
                  if os.path.exists(p))
    check(not left, "removed modules leave nothing behind: %s" % left)
    check(sorted(os.listdir(s.gen("U0"))) == ["Extra.cc", "Extra.hh", "Lower.cc", "Lower.hh"],
          "a removed module's generated files are gone: %s" % sorted(os.listdir(s.gen("U0"))))
    s.settled("removed modules")
    report()


if __name__ == "__main__":
    main()
