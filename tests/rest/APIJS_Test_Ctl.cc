/*
 * Decodes JSON octets into typed values with coding errors lowered to warnings, so the caller gets
 * the decoder's return code and an error text to inspect. Both typed entry points go through one
 * template, which changes error settings shared with other coding in the runtime.
 */
#include "APIJS_Test_Ctl.hh"

namespace APIJS__Test__Ctl {

template <typename T>
static CHARSTRING lenient_decode(const OCTETSTRING &o, T &v, const TTCN_Typedescriptor_t &td,
				 INTEGER &rc)
{
  TTCN_EncDec::set_error_behavior(TTCN_EncDec::ET_ALL, TTCN_EncDec::EB_WARNING);
  TTCN_EncDec::clear_error();
  JSON_Tokenizer tok((const char *)(const unsigned char *)o, o.lengthof());
  rc = v.JSON_decode(td, tok, FALSE, FALSE);
  const char *err = TTCN_EncDec::get_last_error_type() == TTCN_EncDec::ET_NONE
		    ? NULL : TTCN_EncDec::get_error_str();
  // Taken before clear_error() discards the recorded error; an empty text means none was recorded.
  CHARSTRING text(err ? err : "");
  TTCN_EncDec::clear_error();
  // Sets the defaults, not the behaviour found on entry, so an earlier
  // f__apijs__coding__errors__fatal(false) does not outlast a decode.
  TTCN_EncDec::set_error_behavior(TTCN_EncDec::ET_ALL, TTCN_EncDec::EB_DEFAULT);
  return text;
}

CHARSTRING f__json__dec__root(const OCTETSTRING &o, APIJS::JsRoot &v, INTEGER &rc)
{
  return lenient_decode(o, v, APIJS::JsRoot_descr_, rc);
}

CHARSTRING f__json__dec__slotmap(const OCTETSTRING &o, APIJS::JsSlotmap &v, INTEGER &rc)
{
  return lenient_decode(o, v, APIJS::JsSlotmap_descr_, rc);
}

void f__apijs__coding__errors__fatal(const BOOLEAN &fatal)
{
  TTCN_EncDec::set_error_behavior(TTCN_EncDec::ET_ALL,
    (boolean)fatal ? TTCN_EncDec::EB_DEFAULT : TTCN_EncDec::EB_WARNING);
}

} // namespace APIJS__Test__Ctl
