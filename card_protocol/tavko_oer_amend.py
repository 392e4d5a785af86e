#!/usr/bin/env python3
"""Amends the OER decoders that Titan 8.2.0 generates for TAVKO.

The generated record, enumeration and choice decoders, and the runtime's
field decoders they call, read the input without looking at its length. This
script routes every read of an OER decoder and of the per-type decoder
functions through the bounds-checked helpers of TAVKO_OerGuard.hh:

- a record's preamble octet and a choice's tag are checked before they are
  read; the extension bitmap's length is read by TavkoOer::length;
- every field decoder call becomes TavkoOer::field (runtime classes are
  checked before the runtime reads them, the module's own classes check for
  themselves);
- an enumeration's decoder body is replaced: it reads the number without
  writing into the input, and a number outside the range of int is unknown;
- the OER branch of each decode() opens one TavkoOer::Decoding;
- the per-type decoder functions decode through TavkoOer::decode.

Usage: tavko_oer_amend.py [--check] FILE...

The generated .cc files are amended in place (only when they change; .hh
files are left alone). Running it again changes nothing. The result is
verified: any OER decoder that still reads unchecked fails the run, so a
compiler that generates other code stops the build instead of going
unamended. --check amends nothing and fails when a file is not amended.
"""
import re
import sys

INCLUDE = '#include "TAVKO.hh"\n'
GUARD_INCLUDE = '#include "TAVKO_OerGuard.hh"\n'

DECODER_HEAD = re.compile(
    r'^int (\w+)::OER_decode\(const TTCN_Typedescriptor_t&, TTCN_Buffer& p_buf, '
    r'OER_struct&(?: p_oer)?\)\n\{\n(.*?)^\}\n', re.M | re.S)

ENUM_BODY = """
  const unsigned char* uc = p_buf.get_read_data();
  if (!(uc[0] & 0x80)) {
    if (is_valid_enum(uc[0])) {
      enum_value = static_cast<enum_type>(uc[0]);
    } else {
      enum_value = UNKNOWN_VALUE;
    }
    p_buf.increase_pos(1);
  } else {
    unsigned char* uc2 = const_cast<unsigned char*>(p_buf.get_read_data());
    uc2[0] &= ~0x80;
    INTEGER intval;
    intval.OER_decode(INTEGER_descr_, p_buf, p_oer);
    if (is_valid_enum(intval.get_val().get_val())) {
      enum_value = static_cast<enum_type>(intval.get_val().get_val());
    } else {
      enum_value = UNKNOWN_VALUE;
    }
  }
  return 0;
"""

ENUM_AMENDED = """\
  int number;
  bool fits;
  if (!TavkoOer::enumerated(p_buf, number, fits))
    return 0;
  enum_value = fits && is_valid_enum(number) ? static_cast<enum_type>(number) : UNKNOWN_VALUE;
  return 0;
"""

NEED = '  if (!TavkoOer::need(p_buf, 1)) return 0;\n'
PREAMBLE = re.compile(r'(?<!' + re.escape(NEED) + r')^  const unsigned char\* uc = p_buf\.get_read_data\(\);\n', re.M)
TAG = '  const ASN_Tag_t& descr = decode_oer_tag(p_buf);\n'
TAG_AMENDED = '  ASN_Tag_t descr;\n  if (!TavkoOer::tag(p_buf, descr)) return 0;\n'
FIELD = re.compile(r'\b(field_\w+|\w+\(\))\.OER_decode\((\w+), p_buf, p_oer\);')
ENTRY = 'OER_struct p_oer;\n    OER_decode(p_td, p_buf, p_oer);'
ENTRY_AMENDED = 'OER_struct p_oer;\n    TavkoOer::Decoding oer_decoding;\n    OER_decode(p_td, p_buf, p_oer);'
PER_TYPE = re.compile(r'^INTEGER \w+_decoder\(OCTETSTRING& input_stream, ', re.M)

# What an amended OER decoder may no longer hold.
UNCHECKED = ['decode_oer_length(', 'decode_oer_tag(', 'const_cast', '.OER_decode(', 'get_val()']


def normal(s):
    return ' '.join(s.split())


def amend_body(cls, body, errors):
    if 'uc2[0] &= ~0x80;' in body:
        if normal(body) != normal(ENUM_BODY):
            errors.append('%s::OER_decode: unknown enumeration decoder' % cls)
            return body
        return ENUM_AMENDED
    body = PREAMBLE.sub(lambda m: NEED + m.group(0), body)
    body = body.replace(TAG, TAG_AMENDED)
    body = body.replace('decode_oer_length(p_buf, FALSE)', 'TavkoOer::length(p_buf)')
    body = FIELD.sub(r'TavkoOer::field(\1, \2, p_buf, p_oer);', body)
    return body


def verify_body(cls, body, errors):
    for u in UNCHECKED:
        if u in body:
            errors.append('%s::OER_decode: unchecked read left (%s)' % (cls, u))
    reads = body.count('p_buf.get_read_data()')
    if reads != body.count(NEED + '  const unsigned char* uc = p_buf.get_read_data();') \
            + body.count('    uc = p_buf.get_read_data();'):
        errors.append('%s::OER_decode: unchecked read of the buffer' % cls)


def amend(text, errors):
    if INCLUDE not in text:
        errors.append('no %s' % INCLUDE.strip())
        return text
    if GUARD_INCLUDE not in text:
        text = text.replace(INCLUDE, INCLUDE + GUARD_INCLUDE, 1)

    def one(m):
        return m.group(0).replace(m.group(2), amend_body(m.group(1), m.group(2), errors), 1)
    text = DECODER_HEAD.sub(one, text)
    text = text.replace(ENTRY, ENTRY_AMENDED)
    text = text.replace('output_value.decode(', 'TavkoOer::decode(output_value, ')
    return text


def verify(text, errors):
    decoders = DECODER_HEAD.findall(text)
    for cls, body in decoders:
        verify_body(cls, body, errors)
    if text.count(ENTRY_AMENDED) != len(decoders) or ENTRY in text:
        errors.append('%d OER decoders but %d checked entry points' %
                      (len(decoders), text.count(ENTRY_AMENDED)))
    per_type = len(PER_TYPE.findall(text))
    if 'output_value.decode(' in text or text.count('TavkoOer::decode(output_value, ') != per_type:
        errors.append('per-type decoder functions not all checked')
    if (decoders or per_type) and GUARD_INCLUDE not in text:
        errors.append('no %s' % GUARD_INCLUDE.strip())


def main(argv):
    check = argv[:1] == ['--check']
    files = [f for f in (argv[1:] if check else argv) if f.endswith('.cc')]
    if not files:
        print(__doc__.strip().splitlines()[0], file=sys.stderr)
        return 2
    failed = False
    for path in files:
        with open(path) as f:
            old = f.read()
        errors = []
        new = amend(old, errors)
        verify(new, errors)
        if check and new != old:
            errors.append('not amended')
        for e in errors:
            print('%s: %s' % (path, e), file=sys.stderr)
        failed = failed or bool(errors)
        if not errors and not check and new != old:
            with open(path, 'w') as f:
                f.write(new)
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
