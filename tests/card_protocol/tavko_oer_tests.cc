// OER coding of the card-protocol types through their per-type encoder and
// decoder functions. Run under valgrind, which sees reads inside the Titan
// runtime: no decoding may read past its input or write into it.
//
// 1. Examples: encodings and decodings of records, presence bits, the
//    extension bitmap and enumerations in short and long form.
// 2. Malformed input that must be a coding error: short input, announced
//    lengths past the end, an enumeration decoded twice from one constant,
//    a long-form enumeration number beyond int.
// 3. Every decoder function: each truncation of valid encodings is an
//    incomplete message; mutated and random octets never over-read.
//
// Usage: tavko_oer_tests tavko_golden.txt
// With TAVKO_OER_TRACE set, each input is printed before it is decoded.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <TTCN3.hh>

#include "TAVKO.hh"
#include "TAVKO_Types.hh"
#include "tavko_decoders.h"

using namespace TAVKO;

namespace {

typedef std::vector<unsigned char> Bytes;

// Every check() counts here; main() prints both and takes its exit status from failures.
int checks = 0, failures = 0;

void check(bool ok, const std::string &what)
{
  checks++;
  if (!ok) {
    failures++;
    std::printf("FAIL %s\n", what.c_str());
  }
}

// Takes the digits in pairs, so "0107" gives 01 07. An odd last digit is dropped, and a pair that
// does not start with a hex digit makes stoi throw.
Bytes hex(const std::string &h)
{
  Bytes b;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    b.push_back((unsigned char)std::stoi(h.substr(i, 2), nullptr, 16));
  return b;
}

std::string hexof(const unsigned char *p, size_t n)
{
  static const char d[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  // Empty input shows as '' so that a failure message never has a gap where octets belong.
  return s.empty() ? "''" : s;
}

std::string hexof(const Bytes &b) { return hexof(b.data(), b.size()); }
std::string hexof(const OCTETSTRING &o) { return hexof((const unsigned char *)o, o.lengthof()); }

// Makes a copy of its own, so a later comparison sees a change made to the octet string in
// between.
Bytes bytes(const OCTETSTRING &o)
{
  const unsigned char *p = o;
  return Bytes(p, p + o.lengthof());
}

OCTETSTRING octets(const Bytes &b) { return OCTETSTRING((int)b.size(), b.data()); }

const UNIVERSAL_CHARSTRING OER("OER");

// Under this behaviour a coding error does not stop the decoder by an exception: its result and
// the recorded error type can both be checked. The example, sample and mutation runs depend on it.
void errors_recorded()
{
  TTCN_EncDec::set_error_behavior(TTCN_EncDec::ET_ALL, TTCN_EncDec::EB_IGNORE);
}
// Here a coding error is raised as TC_Error, which decode() turns into result -1.
void errors_fatal()
{
  TTCN_EncDec::set_error_behavior(TTCN_EncDec::ET_ALL, TTCN_EncDec::EB_DEFAULT);
}

// The stream is passed by reference because a decoder removes the octets it has taken; decode()
// works out the consumed count from what is left. Being plain function pointers, these let T be
// deduced from the function passed.
template <class T> using Decoder = INTEGER (*)(OCTETSTRING &, T &, const UNIVERSAL_CHARSTRING &);
template <class T> using Encoder = void (*)(const T &, OCTETSTRING &, const UNIVERSAL_CHARSTRING &);

// One decoding with coding errors recorded, from a fresh error state.
struct Outcome {
  int result = -1;     // the decoder's result; -1 when it raised an error
  size_t consumed = 0; // octets taken, when the result is 0
  bool intact = true;  // the caller's octets are unchanged
  TTCN_EncDec::error_type_t error = TTCN_EncDec::ET_NONE;
  std::string text;
};

// Runs one decoder on a copy of the input and gathers everything the checks need. It works under
// both error behaviours: a recorded error comes back as the decoder's result, a raised one as -1,
// and the error type and text are read from TTCN_EncDec either way.
template <class T>
Outcome decode(Decoder<T> dec, const Bytes &in, T &value)
{
  Outcome o;
  if (std::getenv("TAVKO_OER_TRACE")) { // which input valgrind reports
    std::fprintf(stderr, "input %s\n", hexof(in).c_str());
    std::fflush(stderr);
  }
  // Kept const and apart from stream: a decoder that writes into its input in place changes these
  // shared octets too, and the comparison with in then fails.
  const OCTETSTRING caller = octets(in);
  OCTETSTRING stream = caller; // shares the caller's octets
  // The per-type decoders report an error left by an earlier call as their own, so without this
  // one failure would spread to the next input.
  TTCN_EncDec::clear_error();
  try {
    o.result = (int)dec(stream, value, OER);
  } catch (const TC_Error &) {
    o.result = -1;
  }
  o.error = TTCN_EncDec::get_last_error_type();
  // The text can be a null pointer, from which a std::string must not be made.
  if (TTCN_EncDec::get_error_str())
    o.text = TTCN_EncDec::get_error_str();
  o.intact = bytes(caller) == in;
  // Stays 0 for a failed decoding, where the length of the remaining stream is not looked at.
  if (o.result == 0)
    o.consumed = in.size() - stream.lengthof();
  return o;
}

// --- 1. Examples ----------------------------------------------------------

enum { ENC = 1, DEC = 2, BOTH = 3 };

// Checks one value against its octets in the directions that dir names. DEC alone is for octets
// the encoder would not produce, such as a longer form of the same value; ENC alone is for values
// that do not come back equal.
template <class T>
void example(const char *what, Encoder<T> enc, Decoder<T> dec, const T &value,
             const char *oer, int dir = BOTH)
{
  Bytes want = hex(oer);
  if (dir & ENC) {
    OCTETSTRING got;
    TTCN_EncDec::clear_error();
    enc(value, got, OER);
    check(bytes(got) == want, std::string(what) + ": encodes as " + hexof(got) + ", not " + hexof(want));
  }
  if (dir & DEC) {
    // Octets behind the value stay in the stream.
    Bytes in = want;
    // For "0064" the decoder sees 0064A5A5 and must take 2 of the 4 octets. A decoder that takes
    // all it is given would fail the consumed check.
    Bytes tail = hex("A5A5");
    in.insert(in.end(), tail.begin(), tail.end());
    T got;
    Outcome o = decode(dec, in, got);
    check(o.result == 0 && o.error == TTCN_EncDec::ET_NONE,
          std::string(what) + ": decoding gives " + std::to_string(o.result) + " " + o.text);
    check(o.consumed == want.size(),
          std::string(what) + ": decoding takes " + std::to_string(o.consumed) + " octets");
    // The result is tested first, since got may be unbound after a failure and comparing an
    // unbound value is itself an error in Titan.
    check(o.result == 0 && got == value, std::string(what) + ": decodes to another value");
  }
}

// A ResultCode holding a number that is no item's, as a BER decoding whose
// report returns leaves it.
ResultCode foreign(const char *ber)
{
  // In 0A0200C8 the tag 0A is ENUMERATED, 02 the length and 00C8 the number 200. The recording
  // behaviour must be in force when this is called, or the unknown number would be raised as an
  // error here.
  ResultCode r;
  TTCN_Buffer buf(octets(hex(ber)));
  r.decode(ResultCode_descr_, buf, TTCN_EncDec::CT_BER, BER_ACCEPT_ALL);
  return r;
}

// Builds a short identity whose only variable parts are the type and one optional field. For poold
// without a manufacturer the octets are 00, 02, 0162, 015A, 0131: preamble, type and three strings
// of one character.
ComponentIdentity identity(ComponentType::enum_type type, const char *manufacturer)
{
  ComponentIdentity c;
  c.type__() = type;
  c.name() = "b";
  c.software() = "Z";
  c.swVersion() = "1";
  if (manufacturer)
    c.hwManufacturer() = manufacturer;
  else
    c.hwManufacturer() = OMIT_VALUE;
  // Omitted is not the same as unassigned: a field left alone stays unbound, and encoding an
  // unbound field is an error.
  c.hwModel() = OMIT_VALUE;
  c.hwSerialNr() = OMIT_VALUE;
  c.hwVersion() = OMIT_VALUE;
  c.fwVersion() = OMIT_VALUE;
  return c;
}

IpPort ip_port(const char *ipv4, int port)
{
  // Naming ipv4() on the left of the assignment also selects that alternative of the choice.
  IpPort p;
  p.ip().ipv4() = octets(hex(ipv4));
  p.port__() = port;
  return p;
}

void examples()
{
  // Has to come first, because foreign() below and the decoders must record errors and return.
  errors_recorded();
  // Records without optional fields: preamble 00, fields in order.
  example("RemoveMappingRes ok", RemoveMappingRes_encoder, RemoveMappingRes_decoder,
          RemoveMappingRes(ResultCode::ok), "0000");
  example("ConfigClientIdRes cardNotPresent", ConfigClientIdRes_encoder, ConfigClientIdRes_decoder,
          ConfigClientIdRes(ResultCode::cardNotPresent), "0064");
  example("ConfigClientBankRes cardTransmissionError", ConfigClientBankRes_encoder,
          ConfigClientBankRes_decoder, ConfigClientBankRes(ResultCode::cardTransmissionError), "0066");
  // Outer preamble 00, preamble 00 of the inner ClientSlot, then 7 and 1, each as one length octet
  // and one value octet.
  example("ConfigClientIdReq: nested preamble", ConfigClientIdReq_encoder, ConfigClientIdReq_decoder,
          ConfigClientIdReq(ClientSlot(7, 1)), "00" "00" "0107" "0101");
  // After the BankSlot, 80 selects ipv4, whose four octets have no length before them; the port
  // 9999 is 270F, two octets after length 02.
  example("ConfigClientBankReq: IpPort has no preamble", ConfigClientBankReq_encoder,
          ConfigClientBankReq_decoder, ConfigClientBankReq(BankSlot(1, 3), ip_port("7F000001", 9999)),
          "00" "00" "0101" "0103" "80" "7F000001" "02270F");
  example("IpPort: 80 is the tag of ipv4", IpPort_encoder, IpPort_decoder, ip_port("C0A80102", 9998),
          "80C0A80102" "02270E");
  // Integers are two's complement in as few octets as will do: -1 is 01 FF, and 300 is 02 012C.
  example("ClientSlot: integers of several lengths", ClientSlot_encoder, ClientSlot_decoder,
          ClientSlot(-1, 300), "00" "01FF" "02012C");
  example("RemoveMappingRes: preamble bits below 80 ignored", RemoveMappingRes_encoder,
          RemoveMappingRes_decoder, RemoveMappingRes(ResultCode::ok), "7F00", DEC);
  // Bit 80 of the preamble announces a bitmap after the fields. 02 is its length, 07 the number of
  // unused bits, and in 00 the one bit left is clear, so no extension value follows.
  example("RemoveMappingRes: extension bitmap skipped", RemoveMappingRes_encoder,
          RemoveMappingRes_decoder, RemoveMappingRes(ResultCode::ok), "8000" "020700", DEC);
  // Optional fields: presence bits 40, 20, 10 below the extension bit.
  example("SlotPhysStatus {true, omit, omit, omit}", SlotPhysStatus_encoder, SlotPhysStatus_decoder,
          SlotPhysStatus(TRUE, OMIT_VALUE, OMIT_VALUE, OMIT_VALUE), "00FF");
  // The preamble 60 is 40 plus 20, so the first two optional fields are present and the third is
  // not. A present false still takes an octet, 00, unlike an omitted field.
  example("SlotPhysStatus {true, false, true, omit}", SlotPhysStatus_encoder, SlotPhysStatus_decoder,
          SlotPhysStatus(TRUE, BOOLEAN(FALSE), BOOLEAN(TRUE), OMIT_VALUE), "60FF00FF");
  example("SlotPhysStatus: extension bitmap skipped", SlotPhysStatus_encoder, SlotPhysStatus_decoder,
          SlotPhysStatus(TRUE, OMIT_VALUE, OMIT_VALUE, OMIT_VALUE), "80FF" "020700", DEC);
  example("ConnectBankReq without bound", ConnectBankReq_encoder, ConnectBankReq_decoder,
          ConnectBankReq(identity(ComponentType::poold, NULL), 1, 8, OMIT_VALUE),
          "00" "00020162015A0131" "0101" "0108");
  // The same octets as the case before, but with presence bit 40 set and the IpPort added at the
  // end.
  example("ConnectBankReq with bound", ConnectBankReq_encoder, ConnectBankReq_decoder,
          ConnectBankReq(identity(ComponentType::poold, NULL), 1, 8, ip_port("7F000001", 9999)),
          "40" "00020162015A0131" "0101" "0108" "807F00000102270F");
  // Preamble 40 for the one optional field present, 00 for client, three strings, and then 0156
  // for "V".
  example("ComponentIdentity with hwManufacturer", ComponentIdentity_encoder, ComponentIdentity_decoder,
          identity(ComponentType::client, "V"), "40" "00" "0162015A0131" "0156");
  example("ConnectClientReq with clientSlot", ConnectClientReq_encoder, ConnectClientReq_decoder,
          ConnectClientReq(identity(ComponentType::client, NULL), ClientSlot(7, 1)),
          "40" "00000162015A0131" "0001070101");
  // The empty request.
  example("ResetStateReq", ResetStateReq_encoder, ResetStateReq_decoder, ResetStateReq(NULL_VALUE), "00");
  example("ResetStateReq: 7F like 00", ResetStateReq_encoder, ResetStateReq_decoder,
          ResetStateReq(NULL_VALUE), "7F", DEC);
  // The two octets after length 02 are passed over by their count; what they hold plays no part.
  example("ResetStateReq: extension bitmap skipped", ResetStateReq_encoder, ResetStateReq_decoder,
          ResetStateReq(NULL_VALUE), "80" "02AABB", DEC);
  // Enumerations: short form up to 127, long form beyond.
  example("ResultCode ok", ResultCode_encoder, ResultCode_decoder, ResultCode(ResultCode::ok), "00");
  example("ResultCode cardTransmissionError", ResultCode_encoder, ResultCode_decoder,
          ResultCode(ResultCode::cardTransmissionError), "66");
  example("ResultCode cardNotPresent", ResultCode_encoder, ResultCode_decoder,
          ResultCode(ResultCode::cardNotPresent), "64", DEC);
  example("ErrorSeverity minor", ErrorSeverity_encoder, ErrorSeverity_decoder,
          ErrorSeverity(ErrorSeverity::minor_), "01");
  example("ErrorCode unknown", ErrorCode_encoder, ErrorCode_decoder,
          ErrorCode(ErrorCode::UNKNOWN_VALUE), "00");
  // A number that belongs to no item is accepted and becomes UNKNOWN_VALUE. The number 7 is lost
  // by that, so this can only be checked in decoding.
  example("ResultCode 7 is unknown", ResultCode_encoder, ResultCode_decoder,
          ResultCode(ResultCode::UNKNOWN_VALUE), "07", DEC);
  // 200 is above 127, so 82 announces two octets. The leading 00 is needed because C8 alone would
  // be a negative number.
  example("ResultCode foreign 200, long form", ResultCode_encoder, ResultCode_decoder,
          foreign("0A0200C8"), "8200C8", ENC);
  // The short form holds 0 to 127 only, so a negative number takes the long form however small it
  // is.
  example("ResultCode foreign -1, long form", ResultCode_encoder, ResultCode_decoder,
          foreign("0A01FF"), "81FF", ENC);
  example("ResultCode long form -1 is unknown", ResultCode_encoder, ResultCode_decoder,
          ResultCode(ResultCode::UNKNOWN_VALUE), "81FF", DEC);
  // 100 would fit the short form; the longer spelling 81 64 must still find the same item.
  example("ResultCode long form of an item", ResultCode_encoder, ResultCode_decoder,
          ResultCode(ResultCode::cardNotPresent), "8164", DEC);
  // Five octets are more than an int holds, but the leading zeros add nothing, so the number is
  // still 100. Refusing by octet count alone would fail here.
  example("ResultCode long form, leading zero octets", ResultCode_encoder, ResultCode_decoder,
          ResultCode(ResultCode::cardNotPresent), "850000000064", DEC);
  example("ResultCode long form, largest int", ResultCode_encoder, ResultCode_decoder,
          ResultCode(ResultCode::UNKNOWN_VALUE), "847FFFFFFF", DEC);
  // This is 2^32, whose low 32 bits are all zero. A decoder that merely cut it down to int would
  // return 0, which is ok.
  example("ResultCode long form beyond int is unknown", ResultCode_encoder, ResultCode_decoder,
          ResultCode(ResultCode::UNKNOWN_VALUE), "880000000100000000", DEC);
  // FF is 80 plus 127, the longest long form. 01 and 126 zero octets, written as 252 digits, make
  // up the 127.
  example("ResultCode long form of 127 octets", ResultCode_encoder, ResultCode_decoder,
          ResultCode(ResultCode::UNKNOWN_VALUE), ("FF01" + std::string(252, '0')).c_str(), DEC);
}

// --- 2. Malformed input ---------------------------------------------------

struct Malformed {
  // Names the defect for the failure message; the type and the octets are added to it by
  // malformed().
  const char *what;
  const char *oer;
};

// Each case an incomplete message (result 2), or with invalid set an
// invalid one (result 1).
template <class T>
void malformed(const char *type, Decoder<T> dec, std::initializer_list<Malformed> cases,
               bool invalid = false)
{
  for (const Malformed &m : cases) {
    std::string what = std::string(type) + " " + m.what + " (" + m.oer + ")";
    // Each case is decoded twice into separate values, so nothing the first failure leaves in v
    // can affect the second.
    T v;
    Outcome o = decode(dec, hex(m.oer), v);
    check(invalid ? o.result == 1 && o.error == TTCN_EncDec::ET_INVAL_MSG
                  : o.result == 2 && o.error == TTCN_EncDec::ET_INCOMPL_MSG,
          what + ": gives " + std::to_string(o.result) + " " + o.text);
    check(o.intact, what + ": input written into");
    // Under the default error behaviour the same input is a run-time
    // error that names the type decoded.
    errors_fatal();
    T w;
    Outcome f = decode(dec, hex(m.oer), w);
    // Set back before anything else runs, so the next case in the list, and the next call, record
    // errors again.
    errors_recorded();
    std::string ctx = std::string("While OER-decoding type '");
    // The text must start with the context, not merely contain it: the outermost context has to be
    // the decoding of a type.
    check(f.result == -1 && f.text.find(ctx) == 0,
          what + ": not a run-time error under the default behaviour: " + f.text);
  }
}

void malformed_cases()
{
  errors_recorded();
  // The huge lengths aim at size arithmetic. 88 with eight FF octets is 2^64-1, where adding the
  // octets already read would wrap around; 85 0100000000 is 2^32, which becomes 0 if cut to 32
  // bits. In 0001078400, 84 promises four length octets and only one is there.
  malformed("ClientSlot", ClientSlot_decoder, {
    {"empty", ""}, {"preamble only", "00"}, {"length only", "0001"},
    {"integer cut", "000501"}, {"length of 16M", "0083FFFFFF"},
    {"length of 2^64-1", "00010788FFFFFFFFFFFFFFFF"},
    {"length of 2^32", "000107850100000000"},
    {"long length cut", "0001078400"},
    {"extension length past the end", "800107010105"},
    {"extension bitmap cut", "80010701010207"},
  });
  // Flags have neither preamble nor lengths, so only running out of octets shows that some are
  // missing.
  malformed("TpduFlags", TpduFlags_decoder, {{"two flags", "00FF"}, {"three flags", "00FF00FF"}});
  malformed("RemoveMappingRes", RemoveMappingRes_decoder, {
    {"preamble only", "00"}, {"extension cut", "80000507"}});
  malformed("SetAtrReq", SetAtrReq_decoder, {
    {"preamble only", "00"}, {"atr length past the end", "00000107010182FFFF3B"}});
  // Preamble 10 marks only errorString as present; its length 7F promises 127 octets and two
  // follow. In the other case 83 opens a code of three octets and none follows.
  malformed("ErrorInd", ErrorInd_decoder, {
    {"preamble only", "00"}, {"errorString past the end", "100201037F6162"},
    {"long-form code cut", "00020183"}});
  // Even the empty request can be incomplete: bit 80 promises an extension bitmap, so a length and
  // that many octets must follow.
  malformed("ResetStateReq", ResetStateReq_decoder, {
    {"empty", ""}, {"extension without length", "80"}, {"extension length 2^32-1", "8084FFFFFFFF"}});
  malformed("ResultCode", ResultCode_decoder, {
    {"empty", ""}, {"long form cut", "8200"}, {"long form of 127 octets, cut", "FF0102"}});
  malformed("ComponentIdentity", ComponentIdentity_decoder, {{"name past the end", "00007F62"}});
  // The tags 80 and 81 are followed by exactly 4 and 16 octets. In BF the low six bits are all
  // set, which puts the tag number into further octets, and 81 there says that yet another one
  // follows.
  malformed("IpAddress", IpAddress_decoder, {{"ipv4 cut", "807F0000"}, {"ipv6 cut", "8120010DB8"},
    {"tag number cut", "BF"}, {"tag number continued", "BF81"}});
  malformed("OperationTag", OperationTag_decoder, {{"length of 2^32-1", "84FFFFFFFF"}});
  // 2^63 turns negative in a signed 64-bit integer, so a signed comparison with the octets left
  // would let it pass.
  malformed("ComponentName", ComponentName_decoder, {{"length of 2^63", "888000000000000000"}});
  malformed("ATR", ATR_decoder, {{"length 127, 1 octet", "7F3B"}});
  malformed("TavkoPDUchoice", TavkoPDUchoice_decoder, {{"empty", ""}});
  malformed("TavkoPDU", TavkoPDU_decoder, {{"empty", ""}, {"message missing", "010201FF"}});
  // An integer or a long-form enumeration has at least one octet.
  malformed("OperationTag", OperationTag_decoder, {{"no octets", "00"}, {"no octets, long form", "8100"}}, true);
  // 81 00 is a length of 0 in long form; all octets it announces are there, so the message is
  // invalid and not incomplete.
  malformed("ClientSlot", ClientSlot_decoder, {{"slotNr of no octets", "0001078100"}}, true);
  malformed("ResultCode", ResultCode_decoder, {{"long form of no octets", "80"}}, true);

  // Decoding the same constant twice gives the same value and leaves the
  // constant as it was.
  const Bytes long_form = hex("81" "64");
  // Sender 02 is in short form, severity 82 0002 and code 83 000003 in long form. Two long forms
  // in a row show that the second is found where the first one ends.
  const Bytes error_ind = hex("00" "02" "82" "0002" "83" "000003");
  const OCTETSTRING constant = octets(error_ind);
  for (int i = 0; i < 2; i++) {
    ResultCode r;
    Outcome o = decode(ResultCode_decoder, long_form, r);
    check(o.result == 0 && o.intact && r == ResultCode::cardNotPresent,
          "ResultCode 8164 decoded twice: run " + std::to_string(i));
    ErrorInd e;
    // Shares the octets of constant. If the first run changed them in place, the second would read
    // the changed octets, and the check at the end of the loop would fail as well.
    OCTETSTRING in = constant;
    INTEGER res = ErrorInd_decoder(in, e, OER);
    check(res == 0 && e.sender__() == ComponentType::poold && e.severity() == ErrorSeverity::major_ &&
          e.code() == ErrorCode::unexpectedProtocolVersion,
          "ErrorInd with long-form enumerations, run " + std::to_string(i));
    check(bytes(constant) == error_ind, "ErrorInd constant written into: " + hexof(constant));
  }
  // A long-form number beyond int is the unknown value, and no error.
  ResultCode big;
  Outcome o = decode(ResultCode_decoder, hex("880000000100000000"), big);
  check(o.result == 0 && o.error == TTCN_EncDec::ET_NONE && big == ResultCode::UNKNOWN_VALUE,
        "ResultCode 880000000100000000: " + o.text);
  // The per-type decoders keep an earlier coding error until it is cleared.
  TTCN_EncDec::clear_error();
  ClientSlot s;
  OCTETSTRING cut = octets(hex("0001"));
  // The result is not looked at: this call only has to leave an incomplete-message error behind.
  ClientSlot_decoder(cut, s, OER);
  OCTETSTRING good = octets(hex("0001070101"));
  check(ClientSlot_decoder(good, s, OER) == 2, "earlier coding error not kept");
  TTCN_EncDec::clear_error();
  // Decodes the same stream again, so this passes only if the call before, which returned 2, left
  // good untouched.
  check(ClientSlot_decoder(good, s, OER) == 0 && s == ClientSlot(7, 1), "ClientSlot after clear_error");
  // The decode() entry point of each module type reports under its context.
  TTCN_Buffer buf(octets(hex("0001")));
  ClientSlot e;
  TTCN_EncDec::clear_error();
  // Goes through the class's own decode() and a TTCN_Buffer instead of the per-type function, and
  // the context must then carry the full type name with its module.
  e.decode(ClientSlot_descr_, buf, TTCN_EncDec::CT_OER);
  check(TTCN_EncDec::get_last_error_type() == TTCN_EncDec::ET_INCOMPL_MSG &&
        std::string(TTCN_EncDec::get_error_str()).find("While OER-decoding type '@TAVKO.ClientSlot': ") == 0,
        "ClientSlot::decode of 0001");
}

// --- 3. Every decoder function --------------------------------------------

// Valid encodings of each value class, made by the class's own encoder.
std::map<std::string, std::vector<Bytes>> samples;

// Files the encoding under the name of the value class, the same spelling that every_input() gets
// from the decoder list. A key that differs in one letter leaves that decoder without samples.
template <class T>
void sample(const char *cls, Encoder<T> enc, const T &v)
{
  OCTETSTRING os;
  enc(v, os, OER);
  samples[cls].push_back(bytes(os));
}

// Keeps the der lines only and skips blank lines, comments and lines of fewer than three words.
// False means that no PDU was read, which covers a file that cannot be opened.
bool read_golden(const char *path, std::vector<TavkoPDU> &pdus)
{
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream l(line);
    std::string name, form, h;
    if (line.empty() || line[0] == '#' || !(l >> name >> form >> h) || form != "der")
      continue;
    pdus.push_back(TAVKO__Types::dec__TavkoPDU(octets(hex(h))));
  }
  return !pdus.empty();
}

// Fills samples for every_input(). Several types share one value class, OperationTag for example
// being an INTEGER, so samples are made per class and each decoder of that class is tried on all
// of them.
void make_samples(const std::vector<TavkoPDU> &pdus)
{
  sample("INTEGER", OperationTag_encoder, INTEGER(0));
  // One below the range of a single octet, so this takes two: FF7F.
  sample("INTEGER", OperationTag_encoder, INTEGER(-129));
  sample("INTEGER", OperationTag_encoder, INTEGER(123456789));
  // This is -2^100, far beyond the native integers, and takes 13 octets.
  sample("INTEGER", OperationTag_encoder, str2int(CHARSTRING("-1267650600228229401496703205376")));
  sample("BOOLEAN", TpduFlags_finalPart_encoder, BOOLEAN(TRUE));
  sample("BOOLEAN", TpduFlags_finalPart_encoder, BOOLEAN(FALSE));
  sample("OCTETSTRING", ATR_encoder, OCTETSTRING(0, NULL));
  sample("OCTETSTRING", ATR_encoder, octets(hex("7F000001")));
  sample("OCTETSTRING", ATR_encoder, octets(hex("20010DB8000000000000000000000001")));
  // More than 255 octets, so the length itself needs two: 82 012C.
  sample("OCTETSTRING", ATR_encoder, octets(Bytes(300, 0x3B)));
  // A field of fixed size takes its octets without a length.
  sample("OCTETSTRING", Ipv4Address_encoder, octets(hex("7F000001")));
  sample("OCTETSTRING", Ipv6Address_encoder, octets(hex("20010DB8000000000000000000000001")));
  sample("CHARSTRING", ComponentName_encoder, CHARSTRING(""));
  sample("CHARSTRING", ComponentName_encoder, CHARSTRING("bank-1"));
  // Between 128 and 255 characters, which gives a length with one octet after the first: 81 C8.
  sample("CHARSTRING", ComponentName_encoder, CHARSTRING(std::string(200, 'x').c_str()));
  IpAddress v6;
  v6.ipv6() = octets(hex("20010DB8000000000000000000000001"));
  sample("IpAddress", IpAddress_encoder, v6);
  // 70000 is 011170, three octets, and -5 is the single octet FB.
  sample("ClientSlot", ClientSlot_encoder, ClientSlot(70000, -5));
  sample("ComponentIdentity", ComponentIdentity_encoder, identity(ComponentType::client, "V"));
  // Encodes as 8200C8, so truncations and mutations reach the long form too.
  sample("ResultCode", ResultCode_encoder, foreign("0A0200C8"));
  sample("ErrorSeverity", ErrorSeverity_encoder, ErrorSeverity(ErrorSeverity::fatal));
  sample("ComponentType", ComponentType_encoder, ComponentType(ComponentType::server));
  sample("SlotPhysStatus", SlotPhysStatus_encoder, SlotPhysStatus(TRUE, BOOLEAN(FALSE), BOOLEAN(TRUE), BOOLEAN(FALSE)));
  // Each golden PDU gives three samples: the whole PDU, its choice, and the chosen message by
  // itself.
  for (const TavkoPDU &p : pdus) {
    sample("TavkoPDU", TavkoPDU_encoder, p);
    const TavkoPDUchoice &m = p.msg();
    sample("TavkoPDUchoice", TavkoPDUchoice_encoder, m);
    switch (m.get_selection()) {
// The class name serves three times: as the samples key, as the stem of the encoder, and through
// m.alt() as the type that T is deduced to.
#define MSG(alt, cls) \
    case TavkoPDUchoice::ALT_##alt: sample(#cls, cls##_encoder, m.alt()); break;
    MSG(connectBankReq, ConnectBankReq)
    MSG(connectBankRes, ConnectBankRes)
    MSG(connectClientReq, ConnectClientReq)
    MSG(connectClientRes, ConnectClientRes)
    MSG(createMappingReq, CreateMappingReq)
    MSG(createMappingRes, CreateMappingRes)
    MSG(removeMappingReq, RemoveMappingReq)
    MSG(removeMappingRes, RemoveMappingRes)
    MSG(configClientIdReq, ConfigClientIdReq)
    MSG(configClientIdRes, ConfigClientIdRes)
    MSG(configClientBankReq, ConfigClientBankReq)
    MSG(configClientBankRes, ConfigClientBankRes)
    MSG(errorInd, ErrorInd)
    MSG(resetStateReq, ResetStateReq)
    MSG(resetStateRes, ResetStateRes)
    MSG(setAtrReq, SetAtrReq)
    MSG(setAtrRes, SetAtrRes)
    MSG(tpduModemToCard, TpduModemToCard)
    MSG(tpduCardToModem, TpduCardToModem)
    MSG(clientSlotStatusInd, ClientSlotStatusInd)
    MSG(bankSlotStatusInd, BankSlotStatusInd)
#undef MSG
    default:
      break;
    }
    // The records and enumerations inside the messages.
    if (m.get_selection() == TavkoPDUchoice::ALT_connectBankReq) {
      const ConnectBankReq &r = m.connectBankReq();
      sample("ComponentIdentity", ComponentIdentity_encoder, r.identity());
      sample("ComponentType", ComponentType_encoder, r.identity().type__());
      // Reading an omitted optional field as a value is a run-time error in Titan, so its presence
      // is asked first.
      if (r.bound().ispresent()) {
        sample("IpPort", IpPort_encoder, (const IpPort &)r.bound());
        sample("IpAddress", IpAddress_encoder, ((const IpPort &)r.bound()).ip());
      }
    } else if (m.get_selection() == TavkoPDUchoice::ALT_tpduModemToCard) {
      const TpduModemToCard &r = m.tpduModemToCard();
      sample("ClientSlot", ClientSlot_encoder, r.fromClientSlot());
      sample("BankSlot", BankSlot_encoder, r.toBankSlot());
      sample("TpduFlags", TpduFlags_encoder, r.flags());
    } else if (m.get_selection() == TavkoPDUchoice::ALT_clientSlotStatusInd) {
      sample("SlotPhysStatus", SlotPhysStatus_encoder, m.clientSlotStatusInd().slotPhysStatus());
    } else if (m.get_selection() == TavkoPDUchoice::ALT_errorInd) {
      const ErrorInd &r = m.errorInd();
      sample("ErrorSeverity", ErrorSeverity_encoder, r.severity());
      sample("ErrorCode", ErrorCode_encoder, r.code());
    } else if (m.get_selection() == TavkoPDUchoice::ALT_connectBankRes) {
      sample("ResultCode", ResultCode_encoder, m.connectBankRes().result());
    }
  }
}

// Replaces the one octet at position at by all of put, so the result may be longer. Putting
// 84FFFFFF at 0 in 0001 gives 84FFFFFF01. The position must lie inside b.
Bytes with(const Bytes &b, size_t at, const Bytes &put)
{
  Bytes r(b.begin(), b.begin() + at);
  r.insert(r.end(), put.begin(), put.end());
  if (at + 1 < b.size())
    r.insert(r.end(), b.begin() + at + 1, b.end());
  return r;
}

// The fixed seed makes every run produce the same random inputs. All decoders draw from this one
// generator, so adding or moving a decoder changes the inputs of those after it.
std::mt19937 rng(20240611);
long decodings = 0;

// Tries one decoder on every sample of its class, on each shortened and mutated form of those it
// accepts, and on random octets.
template <class T>
void every_input(const char *stem, const char *cls, Decoder<T> dec)
{
  std::string name(stem);
  int valid = 0;
  // A class without samples gets an empty list here, and the check for a valid sample below then
  // reports it.
  for (const Bytes &s : samples[cls]) {
    T v;
    Outcome o = decode(dec, s, v);
    decodings++;
    // For example, Ipv4Address encodes as 7F000001 without a length. A decoder that expects a
    // length, such as that of ATR, reads 7F as 127 octets and finds three.
    if (o.result != 0 || o.consumed == 0)
      continue; // an encoding for a descriptor of another form
    valid++;
    // Only the octets taken count. Cutting into a tail the decoder never read would leave a
    // complete value, and the truncation check would fail wrongly.
    Bytes whole(s.begin(), s.begin() + o.consumed);
    // Runs from the empty input up to one octet short of the whole.
    for (size_t n = 0; n < whole.size(); n++) {
      Bytes cut(whole.begin(), whole.begin() + n);
      T w;
      Outcome c = decode(dec, cut, w);
      decodings++;
      check(c.result == 2 && c.error == TTCN_EncDec::ET_INCOMPL_MSG && c.intact,
            name + " " + hexof(cut) + ": truncation gives " + std::to_string(c.result));
    }
    // Each is put in place of every octet in turn, so it lands on lengths, preambles, tags and
    // enumeration numbers alike. 84FFFFFF is one octet short on purpose: the last octet of the
    // length comes from whatever follows.
    static const char *const puts[] = {"7F", "81", "83", "84FFFFFF", "88FFFFFFFFFFFFFFFF", "FF", "BF", "80"};
    for (size_t at = 0; at < whole.size(); at++) {
      for (const char *p : puts) {
        Bytes in = with(whole, at, hex(p));
        T w;
        Outcome m = decode(dec, in, w);
        decodings++;
        // A mutation may still be a valid encoding, so no particular result is asked for. The
        // input must be unchanged, and no more octets may be taken than there are.
        check(m.intact && m.consumed <= in.size() && m.result <= 2,
              name + " " + hexof(in) + ": mutated input gives " + std::to_string(m.result));
      }
    }
  }
  // Without this, a decoder that refuses all samples would skip the truncations and mutations and
  // still pass.
  check(valid > 0, name + ": no sample decodes");
  for (int i = 0; i < 40; i++) {
    // Lengths 0 to 23, so empty input can occur here too.
    Bytes in(rng() % 24);
    for (unsigned char &c : in)
      c = (unsigned char)rng();
    T w;
    Outcome r = decode(dec, in, w);
    decodings++;
    check(r.intact && r.consumed <= in.size() && r.result <= 2,
          name + " " + hexof(in) + ": random input gives " + std::to_string(r.result));
  }
}

void every_decoder()
{
  errors_recorded();
// The decoder list is expanded twice: here each entry becomes one call of every_input(), and below
// each becomes +1, so the printed number is the list's length.
#define EVERY(stem, cls) every_input<cls>(#stem, #cls, stem##_decoder);
  TAVKO_DECODERS(EVERY)
#undef EVERY
  std::printf("%ld decodings by %d decoder functions\n", decodings,
#define ONE(stem, cls) +1
              0 TAVKO_DECODERS(ONE));
#undef ONE
}

} // namespace

int main(int argc, char **argv)
{
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s tavko_golden.txt\n", argv[0]);
    return 2;
  }
  // The Titan runtime reports warnings and errors through its logger, so this comes before the
  // first decoding.
  TTCN_Logger::initialize_logger();
  TTCN_Logger::set_executable_name(argv[0]);
  TTCN_Logger::set_start_time();
  std::vector<TavkoPDU> pdus;
  // Read before the tests change the error behaviour. Without PDUs most message classes would have
  // no sample, so the run stops with status 2, apart from the 1 of failed checks.
  if (!read_golden(argv[1], pdus)) {
    std::fprintf(stderr, "%s: no PDUs\n", argv[1]);
    return 2;
  }
  examples();
  malformed_cases();
  // Needs the recording behaviour that malformed_cases() leaves in force, and must come before
  // every_decoder(), which reads the samples.
  make_samples(pdus);
  every_decoder();
  TTCN_Logger::terminate_logger();
  std::printf("%d checks, %d failed\n", checks, failures);
  return failures ? 1 : 0;
}
