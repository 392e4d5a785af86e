/*
 * Reports the runtime's coding-error state to tests as charstrings: the last error's kind and
 * text, and the kinds whose behaviour differs from their default.
 */
#include "VPCD_Test_Ctl.hh"

namespace VPCD__Test__Ctl {

// Indexed by the numeric error_type_t value, so entries must keep that enum's order.
static const char *const error_names[] = {
  "UNDEF", "UNBOUND", "INCOMPL_ANY", "ENC_ENUM", "INCOMPL_MSG", "LEN_FORM",
  "INVAL_MSG", "REPR", "CONSTRAINT", "TAG", "SUPERFL", "EXTENSION",
  "DEC_ENUM", "DEC_DUPFLD", "DEC_MISSFLD", "DEC_OPENTYPE", "DEC_UCSTR",
  "LEN_ERR", "SIGN_ERR", "INCOMP_ORDER", "TOKEN_ERR", "LOG_MATCHING",
  "FLOAT_TR", "FLOAT_NAN", "OMITTED_TAG", "NEGTEST_CONFL", "EXTRA_DATA",
  "ALL", "INTERNAL", "NONE",
};

CHARSTRING f__last__coding__error()
{
  unsigned et = TTCN_EncDec::get_last_error_type();
  // Because et is unsigned, a negative value would also land above the bound and give "?".
  if (et >= sizeof error_names / sizeof error_names[0])
    return CHARSTRING("?");
  return CHARSTRING(error_names[et]);
}

CHARSTRING f__last__coding__error__text()
{
  const char *s = TTCN_EncDec::get_error_str();
  return CHARSTRING(s ? s : "");
}

CHARSTRING f__coding__errors__off__default()
{
  CHARSTRING kinds("");
  // Stops before ET_ALL, so only individual kinds are compared. If just ENC_ENUM and TAG differ,
  // the result is "ENC_ENUM TAG"; if none do, it is empty.
  for (int et = 0; et < TTCN_EncDec::ET_ALL; et++) {
    TTCN_EncDec::error_type_t t = static_cast<TTCN_EncDec::error_type_t>(et);
    if (TTCN_EncDec::get_error_behavior(t) != TTCN_EncDec::get_default_error_behavior(t))
      kinds = kinds + (kinds.lengthof() ? " " : "") + error_names[et];
  }
  return kinds;
}

} // namespace VPCD__Test__Ctl
