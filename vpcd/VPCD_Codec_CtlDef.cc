// Bodies of the VPCD codec port's control functions: each forwards to the
// socket layer with the codec port as the provider port.
#include "VPCD_Codec_Ctl.hh"
#include "IPL4asp_Layer.hh"

namespace VPCD__Codec__Ctl {

IPL4ASP_PROVIDER_CTL_FUNCTIONS(VPCD__Codec::VPCD__CODEC__PT)

} // namespace VPCD__Codec__Ctl
