#!/usr/bin/env python3
"""Amends the OER decoders that Titan 8.2.0 generates for TAVKO.

The generated record, enumeration and choice decoders, and the runtime's
field decoders they call, read the input without looking at its length. This
script routes every read of an OER decoder and of the per-type decoder
functions through the bounds-checked helpers of TAVKO_OerGuard.hh:

- a record's preamble octet and a choice's tag are checked before they are
  read; the extension bitmap's length is read by TavkoOer::length;
- every field decoder call becomes TavkoOer::field (runtime classes are
  checked before the runtime reads them; the module's own classes, marked
  with TAVKO_OER_AMENDED, check for themselves; any other class does not
  compile);
- an enumeration's decoder body is replaced: it reads the number without
  writing into the input, and a number outside the range of int is unknown;
- the OER branch of each decode() opens one TavkoOer::Decoding;
- the per-type decoder functions decode through TavkoOer::decode.

Usage: tavko_oer_amend.py [--check] FILE...

FILE are all generated files of one module (MODULE.cc, MODULE_part_<n>.cc,
and MODULE.hh, which is read from beside the .cc files when not given). The
.cc files are amended in place (only when they change); the header is only
read. Running it again changes nothing.

The result is verified against the module's header: every class that
declares an OER decoder and every per-type decoder function must have one
definition, and each definition must be one of the known amended forms, line
for line. Anything else (a definition the amendment did not recognise, a
read or helper call it does not know, an OER decoder called outside those
forms) fails the run, so a compiler that generates other code stops the
build instead of going unamended. --check amends nothing and fails when a
file is not amended.
"""
import os
import re
import sys

GUARD_INCLUDE = '#include "TAVKO_OerGuard.hh"\n'

# Definitions, found whatever their spacing.
OER_HEAD = re.compile(r'\bint\s+(\w+)\s*::\s*OER_decode\s*\(([^()]*)\)\s*\{')
PER_TYPE_HEAD = re.compile(r'\bINTEGER\s+(\w+_decoder)\s*\(([^()]*)\)\s*\{')
# Declarations in the header.
HH_CLASS = re.compile(r'^class\s+(\w+)\b[^;{]*\{', re.M)
HH_OER = re.compile(r'\bOER_decode\s*\(')
HH_PER_TYPE = re.compile(r'\bINTEGER\s+(\w+_decoder)\s*\(')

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

ENUM_AMENDED = """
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
# The OER branch of a decode(), whole, once amended.
ENTRY_BLOCK = ('  case TTCN_EncDec::CT_OER: {\n'
               '    TTCN_EncDec_ErrorContext ec("While OER-decoding type \'%s\': ", p_td.name);\n'
               '    if(!p_td.oer)\n      TTCN_EncDec_ErrorContext::error_internal\n'
               '        ("No OER descriptor available for type \'%s\'.", p_td.name);\n'
               '     ' + ENTRY_AMENDED + '\n    break;}\n')
# What marks OER decoding code: each must lie in an amended form.
OER_MARK = re.compile(r'\bOER_decode\b|OER-decoding')
PER_TYPE_CALL = 'output_value.decode('
PER_TYPE_AMENDED = 'TavkoOer::decode(output_value, '


def rx(s):
    """A pattern from a template: the text literally, with @ for a name."""
    return re.escape(s).replace('@', r'\w+')


# The amended OER decoder bodies, whole: records with and without a
# preamble, the empty record, choices, enumerations.
_CALL = r'TavkoOer::field\((?:field_\w+|\w+\(\)), \w+_descr_, p_buf, p_oer\);\n'
_FIELD = r'  ' + _CALL
_OPTIONAL = (r'  if \(uc\[0\] & (?:64|32|16|8|4|2|1)\)\n    TavkoOer::field\(field_\w+, \w+_descr_, '
             r'p_buf, p_oer\);\n else\n    field_\w+ = OMIT_VALUE;\n')
_PREAMBLE = rx(NEED + '  const unsigned char* uc = p_buf.get_read_data();\n'
               '  p_buf.increase_pos(1);\n  boolean has_extension = FALSE;\n'
               '  if (uc[0] & 0x80) {\n    has_extension = TRUE;\n  }\n')
_BITMAP = rx('  if (has_extension) {\n    size_t bytes = TavkoOer::length(p_buf);\n'
             '    uc = p_buf.get_read_data();\n    p_buf.increase_pos(bytes);\n    uc++;\n  }\n')
_ALTERNATIVE = (r'  if \((\w+_descr_)\.ber->tags\[\1\.ber->n_tags-1\]\.tagclass == descr\.tagclass &&\n'
                r'      \1\.ber->tags\[\1\.ber->n_tags-1\]\.tagnumber == descr\.tagnumber\) \{\n'
                r'    TavkoOer::field\(\w+\(\), \1, p_buf, p_oer\);\n  \} else \n')
AMENDED_BODIES = [re.compile(p) for p in [
    r'\n' + _PREAMBLE + r'(?:' + _FIELD + r'|' + _OPTIONAL + r')*' + _BITMAP + r'  return 0;\n',
    r'\n(?:' + _FIELD + r')+  return 0;\n',
    rx('\n  bound_flag = TRUE;\n' + NEED + '  const unsigned char* uc = p_buf.get_read_data();\n'
       '  boolean has_extension = (uc[0] & 0x80) != 0;\n  p_buf.increase_pos(1);\n'
       '  if (has_extension) {\n    size_t bytes = TavkoOer::length(p_buf);\n'
       '    p_buf.increase_pos(bytes);\n  }\n  return 0;\n'),
    rx('\n' + TAG_AMENDED) + r'(?:' + _ALTERNATIVE + r')+'
    + rx('{\n    TTCN_error("Cannot find matching tag for type @");\n}\n  return 0;\n'),
    rx(ENUM_AMENDED),
]]

# The amended per-type decoder function, whole.
AMENDED_PER_TYPE = re.compile(
    rx('\nif (coding_name == "PER") {\n') + r'TTCN_error\("No `PER\' decoding function defined for type `[^`\'"]+\'"\);\n'
    + rx('}\nTTCN_EncDec::coding_t coding_type;\nunsigned int extra_options = 0;\n'
         'TTCN_EncDec::get_coding_from_str(coding_name, &coding_type, &extra_options, FALSE);\n')
    + r'if \(coding_type != TTCN_EncDec::CT_\w+(?: && coding_type != TTCN_EncDec::CT_\w+)*\) \{\n'
    + rx('TTCN_Logger::begin_event_log2str();\ncoding_name.log();\n')
    + r'TTCN_error\("Type `[^`\'"]+\' does not support %s encoding", '
      r'\(const char\*\) TTCN_Logger::end_event_log2str\(\)\);\n'
    + rx('}\nTTCN_Buffer ttcn_buf(input_stream);\n' + PER_TYPE_AMENDED
         + '@_descr_, ttcn_buf, coding_type, extra_options);\n'
         'switch (TTCN_EncDec::get_last_error_type()) {\ncase TTCN_EncDec::ET_NONE:\n'
         'ttcn_buf.cut();\nttcn_buf.get_string(input_stream);\nreturn 0;\n'
         'case TTCN_EncDec::ET_INCOMPL_MSG:\ncase TTCN_EncDec::ET_LEN_ERR:\nreturn 2;\n'
         'default:\nreturn 1;\n}\n'))


def normal(s):
    return ' '.join(s.split())


def body_end(text, start):
    """Index of the brace that closes the block opened just before start."""
    depth = 1
    i = start
    while i < len(text):
        c = text[i]
        if text.startswith('//', i):
            i = text.find('\n', i)
            if i < 0:
                return -1
        elif text.startswith('/*', i):
            i = text.find('*/', i)
            if i < 0:
                return -1
            i += 1
        elif c in '"\'':
            i += 1
            while i < len(text) and text[i] != c:
                i += 2 if text[i] == '\\' else 1
        elif c == '{':
            depth += 1
        elif c == '}':
            depth -= 1
            if depth == 0:
                return i
        i += 1
    return -1


def definitions(text, head):
    """(name, head start, body start, body end) of each definition."""
    for m in head.finditer(text):
        end = body_end(text, m.end())
        yield m.group(1), m.start(), m.end(), end


def amend_body(body):
    if normal(body) == normal(ENUM_BODY):
        return ENUM_AMENDED
    body = PREAMBLE.sub(lambda m: NEED + m.group(0), body)
    body = body.replace(TAG, TAG_AMENDED)
    body = body.replace('decode_oer_length(p_buf, FALSE)', 'TavkoOer::length(p_buf)')
    return FIELD.sub(r'TavkoOer::field(\1, \2, p_buf, p_oer);', body)


def rewrite(text, head, change):
    out = []
    last = 0
    for _, _, start, end in definitions(text, head):
        if end < 0:
            break
        out.append(text[last:start])
        out.append(change(text[start:end]))
        last = end
    out.append(text[last:])
    return ''.join(out)


def markers(namespace, classes):
    return ''.join('TAVKO_OER_AMENDED(%s::%s)\n' % (namespace, c) for c in classes)


def amend(text, module, namespace, classes):
    include = '#include "%s.hh"\n' % module
    if GUARD_INCLUDE not in text:
        text = text.replace(include, include + GUARD_INCLUDE + markers(namespace, classes), 1)
    text = rewrite(text, OER_HEAD, amend_body)
    text = text.replace(ENTRY, ENTRY_AMENDED)
    return rewrite(text, PER_TYPE_HEAD, lambda b: b.replace(PER_TYPE_CALL, PER_TYPE_AMENDED))


def verify(path, text, namespace, classes, found, errors):
    """Checks one amended file; adds the names of its definitions to found."""
    def err(msg):
        errors.append('%s: %s' % (path, msg))

    accounted = []
    for kind, head in (('oer', OER_HEAD), ('per_type', PER_TYPE_HEAD)):
        for name, hstart, start, end in definitions(text, head):
            if end < 0:
                err('%s: no end of the definition' % name)
                continue
            found[kind].append(name)
            accounted.append((hstart, end))
            body = text[start:end]
            if kind == 'oer':
                if not any(p.fullmatch(body) for p in AMENDED_BODIES):
                    err('%s::OER_decode is not in an amended form' % name)
            elif not AMENDED_PER_TYPE.fullmatch(body):
                err('%s is not in the amended form' % name)
    # Everything else of OER decoding is the amended branch of a decode().
    entries = [(m.start(), m.end()) for m in re.finditer(re.escape(ENTRY_BLOCK), text)]
    for m in OER_MARK.finditer(text):
        p = m.start()
        if any(s <= p < e for s, e in accounted + entries):
            continue
        line = text.count('\n', 0, p) + 1
        err('line %d: OER decoding outside the amended forms' % line)
    if (found['oer'] or found['per_type'] or entries) and \
            (GUARD_INCLUDE + markers(namespace, classes)) not in text:
        err('no %s with the marks of the module\'s classes' % GUARD_INCLUDE.strip())


def module_of(path):
    m = re.fullmatch(r'(\w+?)(?:_part_\d+)?\.(cc|hh)', os.path.basename(path))
    return m.group(1) if m else None


def header_lists(text):
    """Classes declaring an OER decoder, and the per-type decoder functions."""
    heads = [(m.start(), m.group(1)) for m in HH_CLASS.finditer(text)]
    classes = []
    for m in HH_OER.finditer(text):
        owner = [name for start, name in heads if start < m.start()]
        if owner and owner[-1] not in classes:
            classes.append(owner[-1])
    return classes, sorted(set(HH_PER_TYPE.findall(text)))


def main(argv):
    check = argv[:1] == ['--check']
    args = argv[1:] if check else argv
    files = [f for f in args if f.endswith('.cc')]
    modules = {module_of(f) for f in files}
    if not files or len(modules) != 1 or None in modules:
        print(__doc__.strip().splitlines()[0], file=sys.stderr)
        print('usage: tavko_oer_amend.py [--check] FILE... (the files of one module)', file=sys.stderr)
        return 2
    module = modules.pop()
    headers = [f for f in args if f.endswith('.hh')]
    header = headers[0] if headers else os.path.join(os.path.dirname(files[0]), module + '.hh')
    try:
        with open(header) as f:
            htext = f.read()
    except OSError as e:
        print('%s: %s' % (header, e), file=sys.stderr)
        return 1
    namespace = module.replace('_', '__')
    classes, per_type = header_lists(htext)

    errors = []
    found = {'oer': [], 'per_type': []}
    changed = {}
    for path in files:
        with open(path) as f:
            old = f.read()
        new = amend(old, module, namespace, classes)
        verify(path, new, namespace, classes, found, errors)
        if new != old:
            if check:
                errors.append('%s: not amended' % path)
            changed[path] = new
    for kind, want, what in (('oer', classes, '%s::OER_decode'), ('per_type', per_type, '%s')):
        got = found[kind]
        for name in sorted(set(want) - set(got)):
            errors.append('%s: declared in %s, no amended definition found' % (what % name, header))
        for name in sorted(set(got) - set(want)):
            errors.append('%s: defined, not declared in %s' % (what % name, header))
        for name in sorted({n for n in got if got.count(n) > 1}):
            errors.append('%s: defined more than once' % (what % name))
    for e in errors:
        print(e, file=sys.stderr)
    if errors:
        return 1
    for path, new in changed.items():
        with open(path, 'w') as f:
            f.write(new)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
