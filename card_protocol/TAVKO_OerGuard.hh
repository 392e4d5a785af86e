// Bounds-checked OER decoding for the TAVKO module.
//
// The OER decoders of TAVKO call these helpers in place of the runtime's
// field decoders, length and tag readers (see tavko_oer_amend.py). Each
// helper first checks that the octets it is about to read are in the
// buffer; if not, it reports an incomplete message under the caller's error
// contexts and reads nothing. After the first error of a decoding, the rest
// of that decoding reads nothing and reports nothing more.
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

// True once an error has ended the current decoding.
bool stopped();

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

// Field decoders: the runtime's, once the octets they read are known to be
// in the buffer.
void field(INTEGER &v, const TTCN_Typedescriptor_t &td, TTCN_Buffer &buf, OER_struct &st);
void field(BOOLEAN &v, const TTCN_Typedescriptor_t &td, TTCN_Buffer &buf, OER_struct &st);
void field(OCTETSTRING &v, const TTCN_Typedescriptor_t &td, TTCN_Buffer &buf, OER_struct &st);
void field(CHARSTRING &v, const TTCN_Typedescriptor_t &td, TTCN_Buffer &buf, OER_struct &st);

// The module's own types check for themselves.
template <class T>
void field(T &v, const TTCN_Typedescriptor_t &td, TTCN_Buffer &buf, OER_struct &st)
{
  if (!stopped())
    v.OER_decode(td, buf, st);
}

template <class T>
void field(OPTIONAL<T> &v, const TTCN_Typedescriptor_t &td, TTCN_Buffer &buf, OER_struct &st)
{
  if (stopped())
    return;
  T &present = v; // makes the field present, as the runtime's wrapper does
  field(present, td, buf, st);
}

// Entry of a per-type decoder function. OER decoding of a runtime class
// goes through the checked field decoder; everything else is unchanged.
void decode_runtime(Base_Type &v, const TTCN_Typedescriptor_t &td, TTCN_Buffer &buf,
                    TTCN_EncDec::coding_t ct, unsigned opts,
                    void (*oer)(Base_Type &, const TTCN_Typedescriptor_t &, TTCN_Buffer &, OER_struct &));

template <class T>
void oer_field(Base_Type &v, const TTCN_Typedescriptor_t &td, TTCN_Buffer &buf, OER_struct &st)
{
  field(static_cast<T &>(v), td, buf, st);
}

// The runtime's classes, whose OER decoding goes through field() above.
template <class T> struct runtime_class { static const bool value = false; };
template <> struct runtime_class<INTEGER> { static const bool value = true; };
template <> struct runtime_class<BOOLEAN> { static const bool value = true; };
template <> struct runtime_class<OCTETSTRING> { static const bool value = true; };
template <> struct runtime_class<CHARSTRING> { static const bool value = true; };

// A per-type decoder's entry: the runtime's classes through the checked
// field decoder, the module's own types through their decode(), which holds
// the checked OER path.
template <class T>
void decode(T &v, const TTCN_Typedescriptor_t &td, TTCN_Buffer &buf,
            TTCN_EncDec::coding_t ct, unsigned opts)
{
  if constexpr (runtime_class<T>::value)
    decode_runtime(v, td, buf, ct, opts, oer_field<T>);
  else
    v.decode(td, buf, ct, opts);
}

} // namespace TavkoOer

#endif
