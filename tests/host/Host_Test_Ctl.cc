/*
 * Converts octetstrings to charstrings and back byte for byte, using explicit lengths, and reads
 * the process's peak resident memory from Linux procfs.
 */
#include "Host_Test_Ctl.hh"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Host__Test__Ctl {

CHARSTRING f__bytes2str(const OCTETSTRING &bytes)
{
  return CHARSTRING(bytes.lengthof(), (const char *)(const unsigned char *)bytes);
}

OCTETSTRING f__str2bytes(const CHARSTRING &str)
{
  return OCTETSTRING(str.lengthof(), (const unsigned char *)(const char *)str);
}

INTEGER f__peak__rss__kib()
{
  FILE *f = fopen("/proc/self/status", "r");
  if (f == NULL)
    return INTEGER(-1);
  char line[256];
  // Stays -1 if no VmHWM line is found, the same result as when the file cannot be opened.
  long kib = -1;
  while (fgets(line, sizeof line, f) != NULL)
    if (strncmp(line, "VmHWM:", 6) == 0) {
      kib = strtol(line + 6, NULL, 10);
      break;
    }
  fclose(f);
  return INTEGER((int)kib);
}

} // namespace Host__Test__Ctl
