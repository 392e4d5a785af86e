#!/usr/bin/env python3
"""Runs the OER amendment on fresh compiler output of TAVKO that was changed
the way another compiler version or a careless edit would change it, and
compiles small modules against the guard.

- Decoder heads whose spacing drifted are still found and amended.
- Code the amendment does not know (drifted bodies, a definition it cannot
  see, reads or helpers it does not list) fails the amendment, and fails
  --check on amended files.
- A field of a class the guard cannot check (BIT STRING, UTF8String) does
  not compile; the same module without it does.

Usage: check_oer_amend.py --amend SCRIPT --titan COMPILER --asn TAVKO.asn
                          --cxx CXX --include DIR... --workdir DIR
"""
import argparse
import os
import shutil
import subprocess
import sys

failures = []


def check(cond, what, detail=''):
    print(('ok    ' if cond else 'FAIL  ') + what)
    if not cond:
        failures.append(what)
        if detail:
            print('      ' + detail.strip().replace('\n', '\n      '))


class Run:
    def __init__(self, a):
        self.a = a

    def titan(self, outdir, source, split):
        os.makedirs(outdir)
        opt = ['-U', str(split)] if split > 1 else []
        subprocess.run([self.a.titan, '-q'] + opt + ['-o', outdir, '-A', source],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return {n: open(os.path.join(outdir, n)).read() for n in sorted(os.listdir(outdir))}

    def amend(self, files, check_only=False, only=None):
        """Writes files into a fresh directory and runs the script on them;
        returns (exit code, stderr, files after the run)."""
        d = os.path.join(self.a.workdir, 'case')
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        for n, t in files.items():
            with open(os.path.join(d, n), 'w') as f:
                f.write(t)
        names = [n for n in sorted(files) if only is None or n in only]
        r = subprocess.run([sys.executable, self.a.amend] + (['--check'] if check_only else [])
                           + [os.path.join(d, n) for n in names], stderr=subprocess.PIPE, text=True)
        return r.returncode, r.stderr, {n: open(os.path.join(d, n)).read() for n in files}

    def compile(self, directory, cc):
        r = subprocess.run([self.a.cxx, '-std=c++17', '-fsyntax-only', '-DLINUX', '-D_GNU_SOURCE',
                            '-w', '-I', directory] + ['-I' + i for i in self.a.include]
                           + [os.path.join(directory, cc)], stderr=subprocess.PIPE, text=True)
        return r.returncode, r.stderr


def edit(files, name, old, new):
    """files with the first occurrence of old in file name replaced."""
    assert old in files[name], (name, old)
    return dict(files, **{name: files[name].replace(old, new, 1)})


def file_with(files, text):
    return next(n for n in sorted(files) if n.endswith('.cc') and text in files[n])


# Each hostile edit: what it is, the text it changes in fresh output (in the
# first .cc file that holds it) and in amended output, and what that text
# becomes. On fresh output the amendment must fail, on amended output --check
# must fail (None: no such case).
PORT = 'field_port__.OER_decode(IpPort_port___descr_, p_buf, p_oer);'
PORT_AMENDED = 'TavkoOer::field(field_port__, IpPort_port___descr_, p_buf, p_oer);'
PRESENCE = '  if (uc[0] & 64)\n    field_hwManufacturer'
PRESENCE_AMENDED = '  if (uc[0] & 64)\n    TavkoOer::field(field_hwManufacturer'
SLOT = 'field_slotNr.OER_decode(ClientSlot_slotNr_descr_, p_buf, p_oer);\n'
SLOT_AMENDED = 'TavkoOer::field(field_slotNr, ClientSlot_slotNr_descr_, p_buf, p_oer);\n'
HOSTILE = [
    ('a field call whose spacing drifted', PORT, None,
     'field_port__.OER_decode(IpPort_port___descr_,p_buf, p_oer);'),
    ('a presence bit read past the preamble', PRESENCE, PRESENCE_AMENDED,
     lambda s: s.replace('uc[0]', 'uc[1]')),
    ('a read through get_data() + get_pos()', SLOT, SLOT_AMENDED,
     lambda s: s + '  if ((p_buf.get_data() + p_buf.get_pos())[4]) field_slotNr = 0;\n'),
    ('a reading helper the guard does not have', SLOT, SLOT_AMENDED,
     lambda s: s + '  TavkoOer::skip(p_buf, 4);\n'),
    # (amended as any field call would be: hostile in amended files only)
    ('the runtime field decoder called directly', None, SLOT_AMENDED,
     lambda s: s + '  field_slotNr.OER_decode(ClientSlot_slotNr_descr_, p_buf, p_oer);\n'),
    ('a definition the head pattern cannot see', 'int IpPort::OER_decode(', 'int IpPort::OER_decode(',
     'int (IpPort::OER_decode)('),
    ('a per-type decoder whose call drifted', 'output_value.decode(IpPort_descr_', None,
     'output_value . decode(IpPort_descr_'),
    ('a per-type decoder reading through a helper of its own',
     'TTCN_Buffer ttcn_buf(input_stream);\noutput_value.decode(IpPort_descr_',
     'TTCN_Buffer ttcn_buf(input_stream);\nTavkoOer::decode(output_value, IpPort_descr_',
     lambda s: s.replace('TTCN_Buffer ttcn_buf(input_stream);\n',
                         'TTCN_Buffer ttcn_buf(input_stream);\nttcn_buf.increase_pos(1);\n')),
    ('a read in the OER branch of a decode()', 'OER_struct p_oer;\n    OER_decode(p_td, p_buf, p_oer);',
     'OER_struct p_oer;\n    TavkoOer::Decoding oer_decoding;\n    OER_decode(p_td, p_buf, p_oer);',
     lambda s: s.replace('OER_struct p_oer;', 'OER_struct p_oer;\n    p_buf.increase_pos(p_buf.get_read_data()[0]);')),
    ('an OER decoder called outside the amended forms', 'OER_struct p_oer;\n    OER_decode(p_td, p_buf, p_oer);',
     'OER_struct p_oer;\n    TavkoOer::Decoding oer_decoding;\n    OER_decode(p_td, p_buf, p_oer);',
     lambda s: s + '\n    OER_decode(p_td, p_buf, p_oer);'),
]


def hostile_edits(r, raw, amended):
    for what, old, old_amended, new in HOSTILE:
        change = new if callable(new) else (lambda s, new=new: new)
        if old:
            name = file_with(raw, old)
            code, err, _ = r.amend(edit(raw, name, old, change(old)))
            refused(code, err, 'amend fails on ' + what)
        if old_amended:
            name = file_with(amended, old_amended)
            code, err, _ = r.amend(edit(amended, name, old_amended, change(old_amended)), check_only=True)
            refused(code, err, '--check fails on ' + what)


def refused(code, err, what):
    check(code == 1 and err, what, err)
    if code == 1 and err:
        print('      (' + err.splitlines()[0].rsplit('/', 1)[-1] + ')')


def drifted_heads(r, raw, amended):
    # Spacing of an OER decoder head and of a per-type decoder head.
    for what, old, new in [
            ('an OER decoder head', 'int IpPort::OER_decode(const TTCN_Typedescriptor_t&, TTCN_Buffer& p_buf, OER_struct& p_oer)\n{',
             'int  IpPort :: OER_decode (const TTCN_Typedescriptor_t &, TTCN_Buffer &p_buf, OER_struct &p_oer) {'),
            ('a per-type decoder head',
             'INTEGER IpPort_decoder(OCTETSTRING& input_stream, IpPort& output_value, const UNIVERSAL_CHARSTRING& coding_name)\n{',
             'INTEGER\nIpPort_decoder (OCTETSTRING &input_stream, IpPort &output_value,\n    const UNIVERSAL_CHARSTRING &coding_name)\n{')]:
        name = file_with(raw, old)
        code, err, got = r.amend(edit(raw, name, old, new))
        want = edit(amended, name, old, new)
        check(code == 0 and got == want, 'with drifted spacing in ' + what + ', the decoder is amended', err)
    # Every OER decoder head of one file.
    old = 'OER_decode(const TTCN_Typedescriptor_t&, TTCN_Buffer& p_buf, OER_struct&'
    new = 'OER_decode(const TTCN_Typedescriptor_t &, TTCN_Buffer &p_buf, OER_struct &'
    name = max((n for n in raw if n.endswith('.cc')), key=lambda n: raw[n].count(old))
    drifted = dict(raw, **{name: raw[name].replace(old, new)})
    code, err, got = r.amend(drifted)
    want = dict(amended, **{name: amended[name].replace(old, new)})
    check(code == 0 and got == want, 'with drifted spacing in the %d OER decoder heads of %s, all are amended'
          % (raw[name].count(old), name), err)
    # A file of the module left out: its decoders are missing.
    left_out = file_with(raw, 'int IpPort::OER_decode(')
    code, err, _ = r.amend(raw, only=[n for n in raw if n != left_out])
    check(code == 1 and 'IpPort::OER_decode: declared' in err,
          'a file of the module left out fails the amendment', err)
    # The marks of the module's classes must all be there.
    mark = 'TAVKO_OER_AMENDED(TAVKO::IpPort)\n'
    marked = [n for n in sorted(amended) if mark in amended[n]]
    check(len(marked) == len([n for n in raw if n.endswith('.cc')]), 'every amended file marks the module\'s classes')
    if marked:
        code, err, _ = r.amend(edit(amended, marked[0], mark, ''), check_only=True)
        check(code == 1 and err, '--check fails when a class mark is missing', err)


PROBE = """Probe DEFINITIONS IMPLICIT TAGS ::=
BEGIN
Kind ::= ENUMERATED { a (0), b (1) }
Inner ::= SEQUENCE { n INTEGER, flag BOOLEAN, ... }
Alt ::= CHOICE { i [0] INTEGER, o [1] OCTET STRING }
Probe ::= SEQUENCE {
  kind Kind,
  name IA5String,
  inner Inner OPTIONAL,
  alt Alt,
  data OCTET STRING%s,
  ...
}
END
"""


def unchecked_classes(r):
    for what, extra, ok in [('the checked classes', '', True),
                            ('a BIT STRING field', ',\n  bits BIT STRING', False),
                            ('a UTF8String field', ',\n  text UTF8String', False)]:
        d = os.path.join(r.a.workdir, 'probe')
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        src = os.path.join(d, 'Probe.asn')
        with open(src, 'w') as f:
            f.write(PROBE % extra)
        gen = os.path.join(d, 'gen')
        r.titan(gen, src, 1)
        code = subprocess.call([sys.executable, r.a.amend, os.path.join(gen, 'Probe.cc'),
                                os.path.join(gen, 'Probe.hh')])
        if code != 0:
            check(not ok, 'a module with %s: the amendment refuses it' % what)
            continue
        code, err = r.compile(gen, 'Probe.cc')
        if ok:
            check(code == 0, 'a module with %s compiles against the guard' % what, err[-2000:])
        else:
            check(code != 0 and 'the guard cannot check' in err,
                  'a module with %s does not compile against the guard' % what, err[-2000:])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--amend', required=True)
    ap.add_argument('--titan', required=True)
    ap.add_argument('--asn', required=True)
    ap.add_argument('--cxx', required=True)
    ap.add_argument('--include', action='append', default=[])
    ap.add_argument('--workdir', required=True)
    a = ap.parse_args()
    shutil.rmtree(a.workdir, ignore_errors=True)
    r = Run(a)
    raw = r.titan(os.path.join(a.workdir, 'raw'), a.asn, 8)
    code, err, amended = r.amend(raw)
    check(code == 0, 'fresh output is amended', err)
    code, err, again = r.amend(amended)
    check(code == 0 and again == amended, 'amending again changes nothing', err)
    code, err, _ = r.amend(amended, check_only=True)
    check(code == 0, '--check passes the amended output', err)
    code, err, _ = r.amend(raw, check_only=True)
    check(code == 1, '--check fails on fresh output', err if code != 1 else '')
    drifted_heads(r, raw, amended)
    hostile_edits(r, raw, amended)
    unchecked_classes(r)
    print('%d failed' % len(failures))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
