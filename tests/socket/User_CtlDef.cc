// Control functions of the test's dual-faced port: the socket layer's
// helpers with the port itself as provider.
#include "IPL4asp_Layer.hh"
#include "IPL4asp_User_Tests.hh"

using namespace IPL4asp__PortType;
using Socket__API__Definitions::Result;
using Socket__API__Definitions::ProtoTuple;

namespace IPL4asp__User__Tests {

// Arguments are neither checked nor changed here, and the layer's Result is returned as it is for
// the caller to inspect.
Result f__user__listen(User__PT &portRef, const CHARSTRING &locName,
  const INTEGER &locPort, const ProtoTuple &proto,
  const IPL4asp__Types::OptionList &options)
{
  return f__IPL4__PROVIDER__listen(portRef, locName, locPort, proto, options);
}

// The remote endpoint comes before the local one; both are name and port pairs of the same types,
// so swapped arguments would still compile.
Result f__user__connect(User__PT &portRef, const CHARSTRING &remName,
  const INTEGER &remPort, const CHARSTRING &locName, const INTEGER &locPort,
  const INTEGER &connId, const ProtoTuple &proto,
  const IPL4asp__Types::OptionList &options)
{
  return f__IPL4__PROVIDER__connect(portRef, remName, remPort, locName,
                                    locPort, connId, proto, options);
}

// The layer is given the protocol along with the connection id, so a caller must still know it
// when closing.
Result f__user__close(User__PT &portRef, const INTEGER &connId,
  const ProtoTuple &proto)
{
  return f__IPL4__PROVIDER__close(portRef, connId, proto);
}

// Returns nothing, so there is no Result to check.
void f__user__setGetMsgLen(User__PT &portRef, const INTEGER &connId,
  IPL4asp__Types::f__IPL4__getMsgLen &f, const IPL4asp__Types::ro__integer &args)
{
  f__IPL4__PROVIDER__setGetMsgLen(portRef, connId, f, args);
}

}
