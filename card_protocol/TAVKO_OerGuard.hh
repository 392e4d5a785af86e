// Bounds-checked OER decoding for the TAVKO module.
//
// The OER decoders of TAVKO call these helpers in place of the runtime's
// field decoders, length and tag readers (see tavko_oer_amend.py). Each
// helper first checks that the octets it is about to read are in the
// buffer; if not, it reports an incomplete message under the caller's error
// contexts and reads nothing. After the first error of a decoding, the rest
// of that decoding reads nothing and reports nothing more.
//
// field() is the one way into a decoder: an overload for each runtime class
// that the guard checks, and one template for the module's own classes,
// which the amended code marks with TAVKO_OER_AMENDED. Any other class is
// refused at compile time.
#ifndef TAVKO_OERGUARD_HH
#define TAVKO_OERGUARD_HH

#include <TTCN3.hh>

namespace TavkoOer {

// Lives for one top-level OER decoding (an entry point's decode call).
class Decoding {
public:
  Decoding();
  ~Decoding();
private:
  Decoding(const Decoding &);
  Decoding &operator=(const Decoding &);
};

// Whether n octets follow the read position; reports an incomplete message
// if not. False after an earlier error of the same decoding.
bool need(TTCN_Buffer &buf, size_t n);

// Reads a length determinant and checks that the octets it announces
// follow. Returns the length, or 0 after an error.
size_t length(TTCN_Buffer &buf);

// Reads a tag. False after an error.
bool tag(TTCN_Buffer &buf, ASN_Tag_t &t);

// Reads an enumeration number, short or long form. False after an error.
// fits is false when the number is outside the range of int.
bool enumerated(TTCN_Buffer &buf, int &number, bool &fits);

// The runtime's field decoders, once the octets they read are known to be
// in the buffer.
void field(INTEGER &v, const TTCN_Typedescriptor_t &td, TTCN_Buffer &buf, OER_struct &st);
void field(BOOLEAN &v, const TTCN_Typedescriptor_t &td, TTCN_Buffer &buf, OER_struct &st);
void field(OCTETSTRING &v, const TTCN_Typedescriptor_t &td, TTCN_Buffer &buf, OER_struct &st);
void field(CHARSTRING &v, const TTCN_Typedescriptor_t &td, TTCN_Buffer &buf, OER_struct &st);

namespace detail {

// True once an error has ended the current decoding.
bool stopped();

// True for the module's classes whose OER decoder reads through this guard.
template <class T> struct amended { static const bool value = false; };

} // namespace detail

#define TAVKO_OER_AMENDED(cls) \
  template <> struct TavkoOer::detail::amended<cls> { static const bool value = true; };

template <class T>
void field(T &v, const TTCN_Typedescriptor_t &td, TTCN_Buffer &buf, OER_struct &st)
{
  static_assert(detail::amended<T>::value,
                "TavkoOer::field: the guard cannot check the OER decoding of this class");
  if (!detail::stopped())
    v.OER_decode(td, buf, st);
}

template <class T>
void field(OPTIONAL<T> &v, const TTCN_Typedescriptor_t &td, TTCN_Buffer &buf, OER_struct &st)
{
  if (detail::stopped())
    return;
  T &present = v; // makes the field present, as the runtime's wrapper does
  field(present, td, buf, st);
}

// A per-type decoder's entry: OER through field(), as a decode() of the
// module's own classes does; every other coding unchanged.
template <class T>
void decode(T &v, const TTCN_Typedescriptor_t &td, TTCN_Buffer &buf,
            TTCN_EncDec::coding_t ct, unsigned opts)
{
  if (ct != TTCN_EncDec::CT_OER) {
    v.decode(td, buf, ct, opts);
    return;
  }
  TTCN_EncDec_ErrorContext ec("While OER-decoding type '%s': ", td.name);
  if (!td.oer)
    TTCN_EncDec_ErrorContext::error_internal("No OER descriptor available for type '%s'.", td.name);
  OER_struct st;
  Decoding decoding;
  field(v, td, buf, st);
}

} // namespace TavkoOer

#endif
