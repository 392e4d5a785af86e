#include "Host_Test_Ctl.hh"

namespace Host__Test__Ctl {

CHARSTRING f__bytes2str(const OCTETSTRING &bytes)
{
  return CHARSTRING(bytes.lengthof(), (const char *)(const unsigned char *)bytes);
}

OCTETSTRING f__str2bytes(const CHARSTRING &str)
{
  return OCTETSTRING(str.lengthof(), (const unsigned char *)(const char *)str);
}

} // namespace Host__Test__Ctl
