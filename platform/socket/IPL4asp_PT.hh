// TCP socket port (provider): listening sockets and connections, each with
// an optional length-field framing, driven by the executor's fd handlers.
// Dual-faced codec ports derive from IPL4asp__PT_PROVIDER and call the
// helpers of IPL4asp_Layer.hh with themselves as the provider.
//
// This header is included by the generated IPL4asp_PortType.hh, so it must
// not include that file: the message classes are only declared here.
#ifndef IPL4asp__PT_HH
#define IPL4asp__PT_HH

#include <map>

#include <TTCN3.hh>

namespace Socket__API__Definitions {
class PortEvent;
class Result;
class ProtoTuple;
}

namespace IPL4asp__Types {
class ASP__Send;
class ASP__RecvFrom;
class ASP__ConnId__ReadyToRelease;
class OptionList;
class f__IPL4__getMsgLen;
typedef PreGenRecordOf::PREGEN__RECORD__OF__INTEGER ro__integer;
}

namespace IPL4asp__PortType {

struct IPL4_Conn;

class IPL4asp__PT_PROVIDER : public PORT {
public:
  IPL4asp__PT_PROVIDER(const char *par_port_name);
  ~IPL4asp__PT_PROVIDER();

  // Test-port parameters: "connectTimeout" (seconds, default 5),
  // "debug" ("yes"/"no").
  void set_parameter(const char *parameter_name, const char *parameter_value);

  // Socket control; the free functions of IPL4asp_Layer.hh forward here.
  Socket__API__Definitions::Result sock_listen(const CHARSTRING &loc_name,
    const INTEGER &loc_port, const Socket__API__Definitions::ProtoTuple &proto,
    const IPL4asp__Types::OptionList &options);
  Socket__API__Definitions::Result sock_connect(const CHARSTRING &rem_name,
    const INTEGER &rem_port, const CHARSTRING &loc_name, const INTEGER &loc_port,
    const Socket__API__Definitions::ProtoTuple &proto,
    const IPL4asp__Types::OptionList &options);
  Socket__API__Definitions::Result sock_close(const INTEGER &conn_id,
    const Socket__API__Definitions::ProtoTuple &proto);
  Socket__API__Definitions::Result sock_set_user_data(const INTEGER &conn_id,
    const INTEGER &user_data);
  Socket__API__Definitions::Result sock_get_user_data(const INTEGER &conn_id,
    INTEGER &user_data);
  void sock_set_framing(const INTEGER &conn_id,
    const IPL4asp__Types::f__IPL4__getMsgLen &f,
    const IPL4asp__Types::ro__integer &args);

private:
  void Handle_Fd_Event(int fd, boolean is_readable, boolean is_writable,
                       boolean is_error);
  void Handle_Fd_Event_Error(int fd);
  void Handle_Fd_Event_Writable(int fd);
  void Handle_Fd_Event_Readable(int fd);

  IPL4_Conn *find(int conn_id) const;
  IPL4_Conn *find_fd(int fd) const;
  void accept_one(IPL4_Conn *lc);
  void read_conn(IPL4_Conn *c);
  void deliver_frames(IPL4_Conn *c);
  bool flush(IPL4_Conn *c);
  void drop(IPL4_Conn *c);
  void report_error(int conn_id, int err);
  void close_all();
  void dbg(const char *fmt, ...) const __attribute__((format(printf, 2, 3)));

  std::map<int, IPL4_Conn *> conns;     // by connection id
  std::map<int, IPL4_Conn *> by_fd;
  int next_id;
  double connect_timeout;
  bool debug;

protected:
  void user_map(const char *system_port, Map_Params &params);
  void user_unmap(const char *system_port, Map_Params &params);
  void user_start();
  void user_stop();

  void outgoing_send(const IPL4asp__Types::ASP__Send &send_par);
  virtual void incoming_message(const IPL4asp__Types::ASP__RecvFrom &incoming_par) = 0;
  virtual void incoming_message(const Socket__API__Definitions::PortEvent &incoming_par) = 0;
  virtual void incoming_message(const IPL4asp__Types::ASP__ConnId__ReadyToRelease &incoming_par) = 0;
};

} // namespace IPL4asp__PortType

#endif
