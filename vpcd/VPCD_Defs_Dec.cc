// Body of dec_VPCD_PDU, declared in VPCD_Defs.
//
// The runtime records a control byte that is no command under the ENC_ENUM
// kind, whose default only warns; a reader frame needs it to be an error.
// That setting holds only while the frame is decoded: every decoding after
// this function returns or raises, in the same component, runs under the
// default again.
#include "VPCD_Defs.hh"

namespace VPCD__Defs {

namespace {

class EnumErrorsFatal {
public:
  EnumErrorsFatal()
  {
    TTCN_EncDec::set_error_behavior(TTCN_EncDec::ET_ENC_ENUM, TTCN_EncDec::EB_ERROR);
  }
  ~EnumErrorsFatal()
  {
    TTCN_EncDec::set_error_behavior(TTCN_EncDec::ET_ENC_ENUM, TTCN_EncDec::EB_DEFAULT);
  }
private:
  EnumErrorsFatal(const EnumErrorsFatal &);
  EnumErrorsFatal &operator=(const EnumErrorsFatal &);
};

} // namespace

VPCD__PDU dec__VPCD__PDU(const OCTETSTRING &stream)
{
  if (TTCN_Logger::log_this_event(TTCN_Logger::DEBUG_ENCDEC)) {
    TTCN_Logger::begin_event(TTCN_Logger::DEBUG_ENCDEC);
    TTCN_Logger::log_event_str("dec_VPCD_PDU(): Stream before decoding: ");
    stream.log();
    TTCN_Logger::end_event();
  }
  TTCN_EncDec::set_error_behavior(TTCN_EncDec::ET_ALL, TTCN_EncDec::EB_DEFAULT);
  TTCN_EncDec::clear_error();
  TTCN_Buffer ttcn_buffer(stream);
  VPCD__PDU ret_val;
  {
    EnumErrorsFatal during;
    ret_val.decode(VPCD__PDU_descr_, ttcn_buffer, TTCN_EncDec::CT_RAW);
  }
  if (TTCN_Logger::log_this_event(TTCN_Logger::DEBUG_ENCDEC)) {
    TTCN_Logger::begin_event(TTCN_Logger::DEBUG_ENCDEC);
    TTCN_Logger::log_event_str("dec_VPCD_PDU(): Decoded @VPCD_Defs.VPCD_PDU: ");
    ret_val.log();
    TTCN_Logger::end_event();
  }
  if (TTCN_EncDec::get_last_error_type() == TTCN_EncDec::ET_NONE &&
      ttcn_buffer.get_pos() < ttcn_buffer.get_len()) {
    ttcn_buffer.cut();
    OCTETSTRING rest;
    ttcn_buffer.get_string(rest);
    TTCN_Logger::begin_event_log2str();
    rest.log();
    CHARSTRING remaining = TTCN_Logger::end_event_log2str();
    TTCN_EncDec_ErrorContext::error(TTCN_EncDec::ET_EXTRA_DATA,
      "dec_VPCD_PDU(): Data remained at the end of the stream after successful decoding: %s",
      (const char *)remaining);
  }
  return ret_val;
}

} // namespace VPCD__Defs
