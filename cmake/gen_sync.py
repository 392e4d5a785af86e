#!/usr/bin/env python3
"""Runs a code generator in a staging directory and brings its output into
the directory the build compiles, rewriting only the files whose content
changed.

Usage: gen_sync.py --stage DIR [--out DIR] --stamp FILE [--quiet]
                   [--source MODULE=FILE]... [--closure MODULE]
                   [--depfile FILE] [--publish NAME]...
                   [--amend MODULE=SCRIPT]... [-- COMMAND ARG...]

With COMMAND, the staging directory is emptied and COMMAND runs in it (with
--quiet its output is shown only when it fails). Each --source module is
given to COMMAND as `-A FILE` (ASN.1) or `-T FILE`, in the order given; with
--closure only the named module and the modules it imports, directly or
not, as the sources read now say (`import from X`), in breadth-first order.
--depfile writes the sources and AMEND scripts the run read, as a make rule
for the stamp, so the build knows the inputs of a closure found here.
Then each AMEND script of a module of the run runs as
`python3 SCRIPT <files of MODULE>` (MODULE.cc, MODULE.hh, MODULE_part_<n>.cc
of the staging directory) and may change them in place. Each file named by
--publish must have been written; the others are removed from the staging
directory.

With --out, the files named by --publish (all staged files without it) are
brought into the output directory, each copied only where its content
differs; any other file of the output directory is removed, so that nothing
compiles against a vanished module. Files left alone keep their time stamps,
which is what spares their compilation.

The stamp file is touched last. The build runs the generator and the copy as
two steps. A generator step without --out dates the stamp and the staged
files back to just before it started (or to its newest input, if that is
later): Ninja logs the outputs' time, so a source saved while the generator
runs is newer than the outputs and is built by the next build. The copy's
step leaves unchanged files alone.

The generator's own up-to-date test is not relied on: Titan's compiler, for
instance, ignores the leading comment block of an existing file when it
decides whether to rewrite it.
"""
import argparse
import collections
import os
import re
import shutil
import subprocess
import sys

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


def remove(path):
    """Removes a file; one already gone is fine (the build's pruning step,
    cmake/prune_dead.py, may have removed it)."""
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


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


def run(a, cmd):
    """Runs the generator and its amendments in the staging directory;
    returns the newest time stamp of its inputs as they were read, or None
    when it fails."""
    sources = dict(s.split("=", 1) for s in a.source)
    mods = closure(a.closure, sources) if a.closure else list(sources)
    amends = [p.split("=", 1) for p in a.amend]
    if sources:
        amends = [(m, s) for m, s in amends if m in mods]
    inputs = [sources[m] for m in mods] + [s for _, s in amends]
    newest = max(os.stat(p).st_mtime_ns for p in inputs + [os.path.abspath(__file__)])
    for m in mods:
        cmd += ["-A" if sources[m].endswith(".asn") else "-T", sources[m]]

    shutil.rmtree(a.stage, ignore_errors=True)
    os.makedirs(a.stage)
    if a.quiet:
        r = subprocess.run(cmd, cwd=a.stage, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if r.returncode != 0:
            sys.stdout.write(r.stdout.decode(errors="replace"))
            return None
    elif subprocess.call(cmd, cwd=a.stage) != 0:
        return None
    for module, script in amends:
        files = module_files(a.stage, module)
        if not files:
            print("gen_sync: no files of module %s to amend" % module, file=sys.stderr)
            return None
        if subprocess.call([sys.executable, script] + files, cwd=a.stage) != 0:
            print("gen_sync: %s failed on %s" % (script, module), file=sys.stderr)
            return None
    if a.publish is not None:
        staged = set(staged_files(a.stage))
        missing = sorted(set(a.publish) - staged)
        if missing:
            print("gen_sync: the run did not write %s" % " ".join(missing), file=sys.stderr)
            return None
        for name in staged - set(a.publish):
            remove(os.path.join(a.stage, name))
    if a.depfile:
        with open(a.depfile + ".tmp", "w") as f:
            f.write("%s: %s\n" % (escape(a.stamp), " \\\n ".join(escape(p) for p in inputs)))
        os.replace(a.depfile + ".tmp", a.depfile)
    return newest


def publish(a):
    """Copies the staged files that changed into the output directory."""
    staged = staged_files(a.stage)
    names = staged if a.publish is None else sorted(set(a.publish))
    missing = sorted(set(names) - set(staged))
    if missing:
        print("gen_sync: %s lacks %s" % (a.stage, " ".join(missing)), file=sys.stderr)
        return False
    os.makedirs(a.out, exist_ok=True)
    for name in names:
        src = os.path.join(a.stage, name)
        dst = os.path.join(a.out, name)
        if not same(src, dst):
            tmp = dst + ".tmp"
            shutil.copyfile(src, tmp)
            os.replace(tmp, dst)
    for name in os.listdir(a.out):
        path = os.path.join(a.out, name)
        if name not in names and os.path.isfile(path):
            remove(path)
    return True


def fs_now(near):
    """The file system's time now, as it stamps a file written beside near."""
    probe = near + ".now"
    os.makedirs(os.path.dirname(os.path.abspath(probe)), exist_ok=True)
    with open(probe, "w"):
        pass
    try:
        return os.stat(probe).st_mtime_ns
    finally:
        os.remove(probe)


def staged_files(stage):
    return sorted(n for n in os.listdir(stage) if os.path.isfile(os.path.join(stage, n)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--stage", required=True)
    ap.add_argument("--out")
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
    if not cmd and not a.out:
        ap.error("nothing to do: no generator command and no --out")
    start = None if a.out else fs_now(a.stamp)
    if cmd:
        newest = run(a, cmd)
        if newest is None:
            return 1
    if a.out and not publish(a):
        return 1
    with open(a.stamp, "a"):
        pass
    os.utime(a.stamp)
    if start is not None:
        # Not older than an input as read (the clock that stamps a new file
        # may lag the one that stamped an edit), not newer than a save that
        # comes after the run started.
        when = max(start - 1, newest)
        for path in [a.stamp] + [os.path.join(a.stage, n) for n in staged_files(a.stage)]:
            os.utime(path, ns=(when, when))
    return 0


if __name__ == "__main__":
    sys.exit(main())
