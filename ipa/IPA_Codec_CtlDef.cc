// Bodies of the IPA codec port's control functions: each forwards to the
// socket layer with the codec port as the provider port.
#include "IPA_Codec_Ctl.hh"
#include "IPL4asp_Layer.hh"

namespace IPA__Codec__Ctl {

using namespace IPL4asp__PortType;

Socket__API__Definitions::Result f__IPL4__listen(IPA__Codec::IPA__CODEC__PT &portRef,
  const CHARSTRING &locName, const INTEGER &locPort,
  const Socket__API__Definitions::ProtoTuple &proto,
  const IPL4asp__Types::OptionList &options)
{
  return f__IPL4__PROVIDER__listen(portRef, locName, locPort, proto, options);
}

Socket__API__Definitions::Result f__IPL4__connect(IPA__Codec::IPA__CODEC__PT &portRef,
  const CHARSTRING &remName, const INTEGER &remPort, const CHARSTRING &locName,
  const INTEGER &locPort, const INTEGER &connId,
  const Socket__API__Definitions::ProtoTuple &proto,
  const IPL4asp__Types::OptionList &options)
{
  return f__IPL4__PROVIDER__connect(portRef, remName, remPort, locName, locPort,
                                    connId, proto, options);
}

Socket__API__Definitions::Result f__IPL4__close(IPA__Codec::IPA__CODEC__PT &portRef,
  const INTEGER &connId, const Socket__API__Definitions::ProtoTuple &proto)
{
  return f__IPL4__PROVIDER__close(portRef, connId, proto);
}

Socket__API__Definitions::Result f__IPL4__setUserData(IPA__Codec::IPA__CODEC__PT &portRef,
  const INTEGER &connId, const INTEGER &userData)
{
  return f__IPL4__PROVIDER__setUserData(portRef, connId, userData);
}

Socket__API__Definitions::Result f__IPL4__getUserData(IPA__Codec::IPA__CODEC__PT &portRef,
  const INTEGER &connId, INTEGER &userData)
{
  return f__IPL4__PROVIDER__getUserData(portRef, connId, userData);
}

void f__IPL4__setGetMsgLen(IPA__Codec::IPA__CODEC__PT &portRef, const INTEGER &connId,
  IPL4asp__Types::f__IPL4__getMsgLen &f, const IPL4asp__Types::ro__integer &msgLenArgs)
{
  f__IPL4__PROVIDER__setGetMsgLen(portRef, connId, f, msgLenArgs);
}

} // namespace IPA__Codec__Ctl
