// Bodies of the IPA codec port's control functions: each forwards to the
// socket layer with the codec port as the provider port.
#include "IPA_Codec_Ctl.hh"
#include "IPL4asp_Layer.hh"

namespace IPA__Codec__Ctl {

IPL4ASP_PROVIDER_CTL_FUNCTIONS(IPA__Codec::IPA__CODEC__PT)

} // namespace IPA__Codec__Ctl
