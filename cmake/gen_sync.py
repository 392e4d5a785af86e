#!/usr/bin/env python3
"""Runs a code generator in a staging directory and brings its output into
the directory the build compiles, rewriting only the files whose content
changed.

Usage: gen_sync.py --stage DIR --out DIR --stamp FILE [--quiet]
                   [--amend MODULE=SCRIPT]... -- COMMAND ARG...

The staging directory is emptied, COMMAND runs in it (with --quiet its
output is shown only when it fails), then each AMEND script runs as
`python3 SCRIPT <files of MODULE>` (MODULE.cc, MODULE.hh, MODULE_part_<n>.cc
of the staging directory) and may change them in place.
Every staged file whose content differs from its copy in the output directory
is copied there; a file of the output directory that the run no longer writes
is removed, so that nothing compiles against a vanished module. Files left
alone keep their time stamps, which is what spares their compilation. The
stamp file is touched last.

The generator's own up-to-date test is not relied on: Titan's compiler, for
instance, ignores the leading comment block of an existing file when it
decides whether to rewrite it.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys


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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--stage", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--stamp", required=True)
    ap.add_argument("--amend", action="append", default=[])
    ap.add_argument("--quiet", action="store_true")
    ap.add_argument("command", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    cmd = a.command[1:] if a.command[:1] == ["--"] else a.command
    if not cmd:
        ap.error("no generator command")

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
    for pair in a.amend:
        module, script = pair.split("=", 1)
        files = module_files(a.stage, module)
        if not files:
            print("gen_sync: no files of module %s to amend" % module, file=sys.stderr)
            return 1
        if subprocess.call([sys.executable, script] + files, cwd=a.stage) != 0:
            print("gen_sync: %s failed on %s" % (script, module), file=sys.stderr)
            return 1

    staged = set()
    for name in sorted(os.listdir(a.stage)):
        src = os.path.join(a.stage, name)
        if not os.path.isfile(src):
            continue
        staged.add(name)
        dst = os.path.join(a.out, name)
        if not same(src, dst):
            tmp = dst + ".tmp"
            shutil.copyfile(src, tmp)
            os.replace(tmp, dst)
    for name in os.listdir(a.out):
        path = os.path.join(a.out, name)
        if name not in staged and os.path.isfile(path):
            os.remove(path)
    with open(a.stamp, "a"):
        pass
    os.utime(a.stamp)
    return 0


if __name__ == "__main__":
    sys.exit(main())
