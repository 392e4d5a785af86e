#!/usr/bin/env python3
"""Runs a code generator in a staging directory and brings its output into
the directory the build compiles, rewriting only the files whose content
changed.

Usage: gen_sync.py --stage DIR --out DIR --stamp FILE [--quiet]
                   [--source MODULE=FILE]... [--closure MODULE]
                   [--depfile FILE] [--publish NAME]...
                   [--amend MODULE=SCRIPT]... -- COMMAND ARG...

The staging directory is emptied and COMMAND runs in it (with --quiet its
output is shown only when it fails). Each --source module is given to
COMMAND as `-A FILE` (ASN.1) or `-T FILE`, in the order given; with
--closure only the named module and the modules it imports, directly or
not, as the sources read now say (`import from X`), in breadth-first order.
--depfile writes the sources and AMEND scripts the run read, as a make rule
for the stamp, so the build knows the inputs of a closure found here.

Then each AMEND script of a module of the run runs as
`python3 SCRIPT <files of MODULE>` (MODULE.cc, MODULE.hh, MODULE_part_<n>.cc
of the staging directory) and may change them in place.
The files named by --publish (all staged files without it) are brought into
the output directory: each must have been written, and is copied only where
its content differs; any other file of the output directory is removed, so
that nothing compiles against a vanished module. Files left alone keep their
time stamps, which is what spares their compilation. The stamp file is
touched last.

A source saved while the run goes on is built by the next build: the
sources are read before COMMAND starts and again once the file system's
clock has passed every file the run wrote; if one changed, the stamp is
removed. A later save is newer than anything the run wrote.

The generator's own up-to-date test is not relied on: Titan's compiler, for
instance, ignores the leading comment block of an existing file when it
decides whether to rewrite it.
"""
import argparse
import collections
import hashlib
import os
import re
import shutil
import subprocess
import sys
import time

IMPORT = re.compile(r"import[ \t]+from[ \t]+([A-Za-z0-9_]+)")


def module_files(stage, module):
    pat = re.compile(re.escape(module) + r"(_part_\d+)?\.(cc|hh)")
    return sorted(os.path.join(stage, n) for n in os.listdir(stage) if pat.fullmatch(n))


def same(a, b):
    try:
        if os.path.getsize(a) != os.path.getsize(b):
            return False
    except OSError:
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def digest(path):
    data = read(path)
    return None if data is None else hashlib.sha256(data).digest()


def closure(root, sources):
    """Modules that root imports, directly or not, itself first; modules
    without a registered source are left out."""
    done = []
    todo = collections.deque([root])
    while todo:
        m = todo.popleft()
        if m in done or m not in sources:
            continue
        done.append(m)
        text = (read(sources[m]) or b"").decode(errors="replace")
        for line in text.splitlines():
            found = IMPORT.search(line)
            if found:
                todo.append(found.group(1))
    return done


def escape(path):
    return path.replace("\\", "\\\\").replace(" ", "\\ ").replace("#", "\\#").replace("$", "$$")


def settle(stamp):
    """Waits until a file written now is newer than the stamp (the file
    system's clock may be coarser than the run)."""
    ref = os.stat(stamp).st_mtime_ns
    probe = stamp + ".probe"
    try:
        while True:
            with open(probe, "w"):
                pass
            if os.stat(probe).st_mtime_ns > ref:
                return
            time.sleep(0.001)
    finally:
        os.remove(probe)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--stage", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--stamp", required=True)
    ap.add_argument("--source", action="append", default=[])
    ap.add_argument("--closure")
    ap.add_argument("--depfile")
    ap.add_argument("--publish", action="append")
    ap.add_argument("--amend", action="append", default=[])
    ap.add_argument("--quiet", action="store_true")
    ap.add_argument("command", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = a.command[1:] if a.command[:1] == ["--"] else a.command
    if not cmd:
        ap.error("no generator command")

    sources = dict(s.split("=", 1) for s in a.source)
    mods = list(sources)
    if a.closure:
        mods = closure(a.closure, sources)
    amends = [p.split("=", 1) for p in a.amend]
    if sources:
        amends = [(m, s) for m, s in amends if m in mods]
    inputs = [sources[m] for m in mods] + [s for _, s in amends]
    seen = {p: digest(p) for p in inputs}
    for m in mods:
        cmd += ["-A" if sources[m].endswith(".asn") else "-T", sources[m]]

    shutil.rmtree(a.stage, ignore_errors=True)
    os.makedirs(a.stage)
    os.makedirs(a.out, exist_ok=True)
    if a.quiet:
        r = subprocess.run(cmd, cwd=a.stage, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if r.returncode != 0:
            sys.stdout.write(r.stdout.decode(errors="replace"))
            return 1
    elif subprocess.call(cmd, cwd=a.stage) != 0:
        return 1
    for module, script in amends:
        files = module_files(a.stage, module)
        if not files:
            print("gen_sync: no files of module %s to amend" % module, file=sys.stderr)
            return 1
        if subprocess.call([sys.executable, script] + files, cwd=a.stage) != 0:
            print("gen_sync: %s failed on %s" % (script, module), file=sys.stderr)
            return 1

    staged = sorted(n for n in os.listdir(a.stage) if os.path.isfile(os.path.join(a.stage, n)))
    publish = staged if a.publish is None else sorted(set(a.publish))
    missing = sorted(set(publish) - set(staged))
    if missing:
        print("gen_sync: the run did not write %s" % " ".join(missing), file=sys.stderr)
        return 1
    for name in publish:
        src = os.path.join(a.stage, name)
        dst = os.path.join(a.out, name)
        if not same(src, dst):
            tmp = dst + ".tmp"
            shutil.copyfile(src, tmp)
            os.replace(tmp, dst)
    for name in os.listdir(a.out):
        path = os.path.join(a.out, name)
        if name not in publish and os.path.isfile(path):
            os.remove(path)
    if a.depfile:
        with open(a.depfile + ".tmp", "w") as f:
            f.write("%s: %s\n" % (escape(a.stamp), " \\\n ".join(escape(p) for p in inputs)))
        os.replace(a.depfile + ".tmp", a.depfile)
    with open(a.stamp, "a"):
        pass
    os.utime(a.stamp)

    settle(a.stamp)
    changed = [p for p in inputs if digest(p) != seen[p]]
    if changed:
        os.remove(a.stamp)
        print("gen_sync: %s changed during the run; the next build runs it again"
              % " ".join(changed), file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
