// Socket-layer helpers for codec ports built over the socket port.
//
// TTCN-3 side: Socket_API_Definitions (Result, PortError, ProtoTuple,
// PortEvent {connOpened, connClosed, result}, ConnectionId, HostName,
// PortNumber, UserData), IPL4asp_Types (ASP_Send, ASP_RecvFrom,
// ASP_ConnId_ReadyToRelease, OptionList, ro_integer, the framing function
// type f_IPL4_getMsgLen and f_IPL4_fixedMsgLen), IPL4asp_PortType (the
// provider port type IPL4asp_PT and f_IPL4_* control functions on it).
// Import what you use from each: TTCN-3 imports are not transitive.
//
// A dual-faced port declared with
//   extension "user IPL4asp_PT out(... -> ASP_Send ...) in(ASP_RecvFrom -> ...;
//              PortEvent -> PortEvent: simple; ...)"
// gets a generated class derived from IPL4asp__PortType::IPL4asp__PT_PROVIDER,
// so the bodies of its control functions pass the port itself:
//
//   #include "IPL4asp_Layer.hh"
//   #include "IPA_Codec_Ctl.hh"
//   namespace IPA__Codec__Ctl {
//   Socket__API__Definitions::Result f__IPL4__listen(IPA__Codec::IPA__CODEC__PT &portRef,
//       const CHARSTRING &locName, const INTEGER &locPort,
//       const Socket__API__Definitions::ProtoTuple &proto,
//       const IPL4asp__Types::OptionList &options)
//   { return IPL4asp__PortType::f__IPL4__PROVIDER__listen(portRef, locName, locPort, proto, options); }
//   ...
//   }
//
// A worked example: tests/socket/IPL4asp_User_Tests.ttcn and User_CtlDef.cc.
// A module declaring the usual set f_IPL4_listen, f_IPL4_connect,
// f_IPL4_close, f_IPL4_setUserData, f_IPL4_getUserData and
// f_IPL4_setGetMsgLen on its port type gets all six bodies from
// IPL4ASP_PROVIDER_CTL_FUNCTIONS(port class), used inside its namespace.
// Map the port before calling these: events and data are delivered to it as
// to a mapped port. ASP_ConnId_ReadyToRelease is declared but never sent
// (connection ids are never reused within a port's life). Every Result carries connId on success; a failed system call
// gives errorCode ERROR_SOCKET with os_error_code and os_error_text; an unknown
// connection id gives ERROR_INVALID_CONNECTION with that connId.
//
// Library: libIPL4asp (the socket port and these helpers).
#ifndef IPL4asp__Layer_HH
#define IPL4asp__Layer_HH

#include "IPL4asp_PortType.hh"

namespace IPL4asp__PortType {

// Listening socket on locName:locPort ("" = any address). Connections accepted
// on it come as PortEvent connOpened with their own ids and inherit its
// framing and user data.
Socket__API__Definitions::Result f__IPL4__PROVIDER__listen(
  IPL4asp__PT_PROVIDER &portRef, const CHARSTRING &locName,
  const INTEGER &locPort, const Socket__API__Definitions::ProtoTuple &proto,
  const IPL4asp__Types::OptionList &options);

// Blocking connect with a time-out (test-port parameter "connectTimeout" or
// option connectTimeout). locName "" = any address, locPort 0 = any port; a
// fixed local port is bound with SO_REUSEADDR, and while it is still busy
// (EADDRINUSE, EADDRNOTAVAIL) the connect is retried until the time-out.
// connId is not used: the port chooses the id. TCP_NODELAY is set. No
// connOpened event follows a connect.
Socket__API__Definitions::Result f__IPL4__PROVIDER__connect(
  IPL4asp__PT_PROVIDER &portRef, const CHARSTRING &remName,
  const INTEGER &remPort, const CHARSTRING &locName, const INTEGER &locPort,
  const INTEGER &connId, const Socket__API__Definitions::ProtoTuple &proto,
  const IPL4asp__Types::OptionList &options);

// Closes a connection or listening socket; no connClosed event follows.
Socket__API__Definitions::Result f__IPL4__PROVIDER__close(
  IPL4asp__PT_PROVIDER &portRef, const INTEGER &connId,
  const Socket__API__Definitions::ProtoTuple &proto);

Socket__API__Definitions::Result f__IPL4__PROVIDER__setUserData(
  IPL4asp__PT_PROVIDER &portRef, const INTEGER &connId, const INTEGER &userData);

Socket__API__Definitions::Result f__IPL4__PROVIDER__getUserData(
  IPL4asp__PT_PROVIDER &portRef, const INTEGER &connId, INTEGER &userData);

// Installs the framing callback (e.g. refers(f_IPL4_fixedMsgLen)) and its
// arguments on a connection or a listening socket. From then on every
// ASP_RecvFrom of that connection holds exactly one frame. An unknown id is
// warned about and ignored.
void f__IPL4__PROVIDER__setGetMsgLen(IPL4asp__PT_PROVIDER &portRef,
  const INTEGER &connId, IPL4asp__Types::f__IPL4__getMsgLen &f,
  const IPL4asp__Types::ro__integer &msgLenArgs);

} // namespace IPL4asp__PortType

// The bodies of f_IPL4_listen, f_IPL4_connect, f_IPL4_close,
// f_IPL4_setUserData, f_IPL4_getUserData and f_IPL4_setGetMsgLen declared
// on the provider port class PT, each forwarding to the helper above.
#define IPL4ASP_PROVIDER_CTL_FUNCTIONS(PT)                                      \
  Socket__API__Definitions::Result f__IPL4__listen(PT &portRef,                 \
    const CHARSTRING &locName, const INTEGER &locPort,                          \
    const Socket__API__Definitions::ProtoTuple &proto,                          \
    const IPL4asp__Types::OptionList &options)                                  \
  {                                                                             \
    return IPL4asp__PortType::f__IPL4__PROVIDER__listen(portRef, locName,       \
                                                        locPort, proto, options); \
  }                                                                             \
  Socket__API__Definitions::Result f__IPL4__connect(PT &portRef,                \
    const CHARSTRING &remName, const INTEGER &remPort, const CHARSTRING &locName, \
    const INTEGER &locPort, const INTEGER &connId,                              \
    const Socket__API__Definitions::ProtoTuple &proto,                          \
    const IPL4asp__Types::OptionList &options)                                  \
  {                                                                             \
    return IPL4asp__PortType::f__IPL4__PROVIDER__connect(portRef, remName,      \
      remPort, locName, locPort, connId, proto, options);                       \
  }                                                                             \
  Socket__API__Definitions::Result f__IPL4__close(PT &portRef,                  \
    const INTEGER &connId, const Socket__API__Definitions::ProtoTuple &proto)   \
  {                                                                             \
    return IPL4asp__PortType::f__IPL4__PROVIDER__close(portRef, connId, proto); \
  }                                                                             \
  Socket__API__Definitions::Result f__IPL4__setUserData(PT &portRef,            \
    const INTEGER &connId, const INTEGER &userData)                             \
  {                                                                             \
    return IPL4asp__PortType::f__IPL4__PROVIDER__setUserData(portRef, connId,   \
                                                             userData);         \
  }                                                                             \
  Socket__API__Definitions::Result f__IPL4__getUserData(PT &portRef,            \
    const INTEGER &connId, INTEGER &userData)                                   \
  {                                                                             \
    return IPL4asp__PortType::f__IPL4__PROVIDER__getUserData(portRef, connId,   \
                                                             userData);         \
  }                                                                             \
  void f__IPL4__setGetMsgLen(PT &portRef, const INTEGER &connId,                \
    IPL4asp__Types::f__IPL4__getMsgLen &f,                                      \
    const IPL4asp__Types::ro__integer &msgLenArgs)                              \
  {                                                                             \
    IPL4asp__PortType::f__IPL4__PROVIDER__setGetMsgLen(portRef, connId, f,      \
                                                       msgLenArgs);             \
  }

#endif
