/*
 * Lets a test set whether Titan coding errors are fatal or warnings, read the last one as a name
 * and clear it, and encode a request whose chosen alternative is unbound, all through the one
 * error state in TTCN_EncDec.
 */
#include "TAVKO_Test_Ctl.hh"
#include "TAVKO_Types.hh"

namespace TAVKO__Test__Ctl {

// Indexed by the error type's number, so the order must follow Titan's enumeration.
static const char *const error_names[] = {
  "UNDEF", "UNBOUND", "INCOMPL_ANY", "ENC_ENUM", "INCOMPL_MSG", "LEN_FORM",
  "INVAL_MSG", "REPR", "CONSTRAINT", "TAG", "SUPERFL", "EXTENSION",
  "DEC_ENUM", "DEC_DUPFLD", "DEC_MISSFLD", "DEC_OPENTYPE", "DEC_UCSTR",
  "LEN_ERR", "SIGN_ERR", "INCOMP_ORDER", "TOKEN_ERR", "LOG_MATCHING",
  "FLOAT_TR", "FLOAT_NAN", "OMITTED_TAG", "NEGTEST_CONFL", "EXTRA_DATA",
  "ALL", "INTERNAL", "NONE",
};

void f__coding__errors__fatal(const BOOLEAN &fatal)
{
  TTCN_EncDec::set_error_behavior(TTCN_EncDec::ET_ALL,
    (boolean)fatal ? TTCN_EncDec::EB_DEFAULT : TTCN_EncDec::EB_WARNING);
}

CHARSTRING f__last__coding__error()
{
  unsigned et = TTCN_EncDec::get_last_error_type();
  // A number past the table's end gives "?".
  if (et >= sizeof error_names / sizeof error_names[0])
    return CHARSTRING("?");
  return CHARSTRING(error_names[et]);
}

void f__clear__coding__error()
{
  TTCN_EncDec::clear_error();
}

OCTETSTRING f__enc__unbound__reset__req()
{
  TAVKO::TavkoPDU pdu;
  pdu.version() = 2;
  pdu.tag() = 0;
  pdu.msg().resetStateReq(); // selects the alternative, leaves it unbound
  return TAVKO__Types::enc__TavkoPDU(pdu);
}

} // namespace TAVKO__Test__Ctl
