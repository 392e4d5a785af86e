// Bodies of the external functions of Host_Functions: thin wrappers over
// the C library's address conversions, plus ASCII case folding.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "Host_Functions.hh"

namespace Host__Functions {

namespace {

// The first `need` octets of `in`; a shorter argument is refused rather
// than read past its end.
const unsigned char *leading_octets(const OCTETSTRING &in, int need, const char *fn)
{
  int len = in.lengthof();
  if (len < need)
    TTCN_error("%s: the argument has %d octets, at least %d are needed.", fn, len, need);
  return (const unsigned char *)in;
}

CHARSTRING fold(const CHARSTRING &in, bool upper)
{
  const char *s = (const char *)in;
  std::string out(s); // a NUL inside the text ends it
  for (char &ch : out) {
    unsigned char c = (unsigned char)ch;
    // The C locale's mapping: only A-Z / a-z change, whatever locale the
    // process may have set since.
    if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z'))
      ch = (char)(c ^ 0x20);
  }
  return CHARSTRING((int)out.size(), out.data());
}

} // namespace

OCTETSTRING f__inet6__addr(const CHARSTRING &addr)
{
  unsigned char buf[16];
  int rc = inet_pton(AF_INET6, (const char *)addr, buf);
  if (rc <= 0) {
    fprintf(stderr, "inet_pton failed: %d %s\n", rc, strerror(errno));
    memset(buf, 0, sizeof buf);
  }
  return OCTETSTRING(sizeof buf, buf);
}

OCTETSTRING f__inet__addr(const CHARSTRING &addr)
{
  in_addr_t a = inet_addr((const char *)addr);
  return OCTETSTRING(4, (const unsigned char *)&a);
}

OCTETSTRING f__inet__haddr(const CHARSTRING &addr)
{
  uint32_t a = ntohl(inet_addr((const char *)addr));
  return OCTETSTRING(4, (const unsigned char *)&a);
}

CHARSTRING f__inet__ntoa(const OCTETSTRING &addr)
{
  struct in_addr a;
  memcpy(&a.s_addr, leading_octets(addr, 4, "f_inet_ntoa"), 4);
  return CHARSTRING(inet_ntoa(a));
}

CHARSTRING f__inet__hntoa(const OCTETSTRING &addr)
{
  uint32_t h;
  memcpy(&h, leading_octets(addr, 4, "f_inet_hntoa"), 4);
  struct in_addr a;
  a.s_addr = htonl(h);
  return CHARSTRING(inet_ntoa(a));
}

CHARSTRING f__inet6__ntoa(const OCTETSTRING &addr)
{
  const unsigned char *p = leading_octets(addr, 16, "f_inet6_ntoa");
  char buf[INET6_ADDRSTRLEN];
  memset(buf, 0, sizeof buf);
  if (inet_ntop(AF_INET6, p, buf, sizeof buf) == NULL)
    fprintf(stderr, "inet_ntop failed: %s\n", strerror(errno));
  return CHARSTRING(buf);
}

CHARSTRING f__str__tolower(const CHARSTRING &str)
{
  return fold(str, false);
}

CHARSTRING f__str__toupper(const CHARSTRING &str)
{
  return fold(str, true);
}

} // namespace Host__Functions
