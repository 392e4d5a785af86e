// Bodies of enc_TavkoPDU and dec_TavkoPDU, declared in TAVKO_Types.
//
// One PDU per IPA payload: BER under the DER restrictions on send; on
// receive every length form is accepted and octets after the first TLV are
// ignored; an empty message is a coding error. Neither function logs or
// catches anything: coding errors take the runtime's error behaviour (a
// run-time error by default).

#include "TAVKO_Types.hh"

namespace TAVKO__Types {

// Registers the library under its own name; it has no initialisation.
static TTCN_Module TAVKO_EncDec_module("TAVKO_EncDec", __DATE__, __TIME__);

namespace {

// Whether the alternative that the choice selects is bound. The choice's own
// is_bound() only looks at the selection; an unbound empty message would
// otherwise be encoded as a valid one.
boolean selected_alternative_bound(const TAVKO::TavkoPDUchoice &m)
{
  switch (m.get_selection()) {
#define ALT(name) \
  case TAVKO::TavkoPDUchoice::ALT_##name: return m.name().is_bound();
  ALT(connectBankReq)
  ALT(connectBankRes)
  ALT(connectClientReq)
  ALT(connectClientRes)
  ALT(createMappingReq)
  ALT(createMappingRes)
  ALT(removeMappingReq)
  ALT(removeMappingRes)
  ALT(configClientIdReq)
  ALT(configClientIdRes)
  ALT(configClientBankReq)
  ALT(configClientBankRes)
  ALT(errorInd)
  ALT(resetStateReq)
  ALT(resetStateRes)
  ALT(setAtrReq)
  ALT(setAtrRes)
  ALT(tpduModemToCard)
  ALT(tpduCardToModem)
  ALT(clientSlotStatusInd)
  ALT(bankSlotStatusInd)
#undef ALT
  default:
    return FALSE;
  }
}

} // namespace

OCTETSTRING enc__TavkoPDU(const TAVKO::TavkoPDU &pdu)
{
  if (pdu.is_bound() && pdu.msg().is_bound() && !selected_alternative_bound(pdu.msg())) {
    TTCN_EncDec_ErrorContext ec("While BER-encoding type '%s': ", TAVKO::TavkoPDU_descr_.name);
    TTCN_EncDec_ErrorContext::error(TTCN_EncDec::ET_UNBOUND,
      "Encoding an unbound value.");
    // Only reached when unbound-value errors are not fatal: send nothing.
    return OCTETSTRING(0, NULL);
  }
  TTCN_Buffer buf;
  buf.clear();
  pdu.encode(TAVKO::TavkoPDU_descr_, buf, TTCN_EncDec::CT_BER, BER_ENCODE_DER);
  return OCTETSTRING(buf.get_len(), buf.get_data());
}

TAVKO::TavkoPDU dec__TavkoPDU(const OCTETSTRING &stream)
{
  TAVKO::TavkoPDU pdu;
  TTCN_Buffer buf;
  buf.put_os(stream);
  pdu.decode(TAVKO::TavkoPDU_descr_, buf, TTCN_EncDec::CT_BER, BER_ACCEPT_ALL);
  if (pdu.is_bound() && !pdu.msg().is_bound()) {
    // The choice's decoder takes an empty message for no message at all
    // and reports nothing: report it as the record does a missing field.
    TTCN_EncDec_ErrorContext ec("While BER-decoding type '%s': ", TAVKO::TavkoPDU_descr_.name);
    TTCN_EncDec_ErrorContext ec_type("While decoding '@TAVKO.TavkoPDU' type: ");
    TTCN_EncDec_ErrorContext ec_field("Component 'msg': ");
    TTCN_EncDec_ErrorContext::error(TTCN_EncDec::ET_INCOMPL_MSG,
      "Invalid or incomplete message was received.");
  }
  return pdu;
}

} // namespace TAVKO__Types
