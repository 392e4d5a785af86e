// Bounds-checked OER decoding for the TAVKO module; see TAVKO_OerGuard.hh.
#include "TAVKO_OerGuard.hh"

#include <climits>
#include <cstdint>

namespace TavkoOer {

using detail::stopped;

namespace {

// Decodings in progress (an entry point may run inside another one's
// error handling) and whether the current one has met an error.
int depth = 0;
bool failed = false;

bool incomplete(size_t needed, size_t left)
{
  failed = true; // before reporting: the report may not return
  TTCN_EncDec_ErrorContext::error(TTCN_EncDec::ET_INCOMPL_MSG,
    "Incomplete message was received: %lu octets needed, %lu left.",
    (unsigned long)needed, (unsigned long)left);
  return false;
}

// Octets of the length determinant at the read position, and the length
// it announces (SIZE_MAX when it does not fit). 0 when the input ends
// inside it.
size_t peek_length(const TTCN_Buffer &buf, size_t &len)
{
  size_t left = buf.get_read_len();
  if (left < 1)
    return 0;
  const unsigned char *p = buf.get_read_data();
  if (!(p[0] & 0x80)) {
    len = p[0];
    return 1;
  }
  size_t n = p[0] & 0x7F;
  if (left < 1 + n)
    return 0;
  len = 0;
  for (size_t i = 1; i <= n; i++) {
    if (len > (SIZE_MAX >> 8)) {
      len = SIZE_MAX;
      break;
    }
    len = (len << 8) | p[i];
  }
  return 1 + n;
}

// Checks a length-prefixed value of the runtime (length determinant, then
// that many octets) before the runtime reads it.
bool need_prefixed(TTCN_Buffer &buf)
{
  if (stopped())
    return false;
  size_t len = 0;
  size_t head = peek_length(buf, len);
  size_t left = buf.get_read_len();
  if (head == 0) {
    size_t n = left ? 1 + (buf.get_read_data()[0] & 0x7F) : 1;
    return incomplete(n, left);
  }
  if (len > left - head)
    return incomplete(len > SIZE_MAX - head ? SIZE_MAX : head + len, left);
  return true;
}

bool invalid(const char *what)
{
  failed = true;
  TTCN_EncDec_ErrorContext::error(TTCN_EncDec::ET_INVAL_MSG, "%s", what);
  return false;
}

} // namespace

Decoding::Decoding()
{
  if (depth++ == 0)
    failed = false;
}

Decoding::~Decoding()
{
  if (--depth == 0)
    failed = false;
}

bool detail::stopped()
{
  return depth > 0 && failed;
}

bool need(TTCN_Buffer &buf, size_t n)
{
  if (stopped())
    return false;
  size_t left = buf.get_read_len();
  return n <= left ? true : incomplete(n, left);
}

size_t length(TTCN_Buffer &buf)
{
  if (!need_prefixed(buf))
    return 0;
  size_t len = 0;
  buf.increase_pos(peek_length(buf, len));
  return len;
}

bool tag(TTCN_Buffer &buf, ASN_Tag_t &t)
{
  if (!need(buf, 1))
    return false;
  const unsigned char *p = buf.get_read_data();
  size_t left = buf.get_read_len();
  size_t n = 1;
  if ((p[0] & 0x3F) == 0x3F) {
    // Tag number in the following octets, bit 8 set on all but the last.
    do {
      if (n >= left)
        return incomplete(n + 1, left);
    } while (p[n++] & 0x80);
  }
  t = decode_oer_tag(buf);
  return true;
}

bool enumerated(TTCN_Buffer &buf, int &number, bool &fits)
{
  if (!need(buf, 1))
    return false;
  const unsigned char *p = buf.get_read_data();
  if (!(p[0] & 0x80)) {
    number = p[0];
    fits = true;
    buf.increase_pos(1);
    return true;
  }
  // Long form: the number of octets, then the number in two's complement.
  size_t n = p[0] & 0x7F;
  if (n == 0)
    return invalid("Enumerated value of zero octets was received.");
  if (!need(buf, 1 + n))
    return false;
  const unsigned char *q = p + 1;
  while (n > 1 && ((q[0] == 0x00 && !(q[1] & 0x80)) || (q[0] == 0xFF && (q[1] & 0x80)))) {
    q++;
    n--;
  }
  number = 0;
  fits = n <= 4;
  if (fits && n > 0) {
    long long v = (q[0] & 0x80) ? -1 : 0;
    for (size_t i = 0; i < n; i++)
      v = v * 256 + q[i];
    number = (int)v;
  }
  buf.increase_pos(1 + (p[0] & 0x7F));
  return true;
}

void field(INTEGER &v, const TTCN_Typedescriptor_t &td, TTCN_Buffer &buf, OER_struct &st)
{
  if (td.oer != NULL && td.oer->bytes != -1) {
    if (!need(buf, td.oer->bytes))
      return;
  } else {
    if (!need_prefixed(buf))
      return;
    // The runtime reads the first octet of an integer whatever its length.
    size_t len = 0;
    peek_length(buf, len);
    if (len == 0) {
      invalid("Integer of zero octets was received.");
      return;
    }
  }
  v.OER_decode(td, buf, st);
}

void field(BOOLEAN &v, const TTCN_Typedescriptor_t &td, TTCN_Buffer &buf, OER_struct &st)
{
  if (need(buf, 1))
    v.OER_decode(td, buf, st);
}

void field(OCTETSTRING &v, const TTCN_Typedescriptor_t &td, TTCN_Buffer &buf, OER_struct &st)
{
  if (td.oer != NULL && td.oer->length != -1 ? need(buf, td.oer->length) : need_prefixed(buf))
    v.OER_decode(td, buf, st);
}

void field(CHARSTRING &v, const TTCN_Typedescriptor_t &td, TTCN_Buffer &buf, OER_struct &st)
{
  if (td.oer != NULL && td.oer->length != -1 ? need(buf, td.oer->length) : need_prefixed(buf))
    v.OER_decode(td, buf, st);
}

} // namespace TavkoOer
