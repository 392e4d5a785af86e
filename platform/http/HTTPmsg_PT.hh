// HTTP/1.1 client test port: non-blocking connects, one outstanding request
// per connection, responses framed by Content-Length, chunked coding or
// close. Driven by the executor's fd handlers. No TLS.
#ifndef HTTPmsg__PT_HH
#define HTTPmsg__PT_HH

#include <map>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "HTTPmsg_PortType.hh"

namespace HTTPmsg__PortType {

class HTTPmsg__PT : public HTTPmsg__PT_BASE {
public:
  HTTPmsg__PT(const char *par_port_name = NULL);
  ~HTTPmsg__PT();

  void set_parameter(const char *parameter_name, const char *parameter_value);

private:
  struct Addr {
    sockaddr_storage sa;
    socklen_t len;
  };

  // Response parser states.
  enum Phase {
    P_HEAD, P_LENGTH, P_CHUNK_SIZE, P_CHUNK_DATA, P_CHUNK_END, P_TRAILER,
    P_CLOSE
  };

  struct Conn {
    int id;
    int fd;
    bool connecting;
    std::string host;
    int port;
    std::vector<Addr> addrs;
    size_t next_addr;
    std::string out;      // request bytes not yet written
    bool read_watched, write_watched;
    bool awaiting;        // a request was sent and its response is not complete
    bool answered;        // the last request's response was delivered
    bool head_request;    // the outstanding request is a HEAD
    std::string in;       // received bytes not yet parsed
    Phase phase;
    unsigned long long remaining;
    // Response being parsed.
    int v_major, v_minor, status;
    std::string status_text;
    std::vector<std::pair<std::string, std::string> > headers;
    std::string body;
  };

  void Handle_Fd_Event(int fd, boolean is_readable, boolean is_writable,
                       boolean is_error);

  // Sets the fd handlers that the connection's state and the port's want.
  void watch(Conn *c);
  void start_connect(Conn *c);
  void established(Conn *c);
  void connect_done(Conn *c);
  void connect_failed(Conn *c, const std::string &reason);
  void flush_out(Conn *c);
  void read_input(Conn *c);
  // Parses what is buffered; false when the connection was closed.
  bool parse(Conn *c);
  bool parse_head(Conn *c, size_t head_len, std::string &err);
  // Delivers the response; false when the connection was closed after it.
  bool deliver(Conn *c);
  // Closes a connection on which octets came with no request outstanding.
  void unasked(Conn *c, size_t octets);
  // Ends the writing of a request on a write error.
  void write_failed(Conn *c, const char *why);
  void protocol_error(Conn *c, const std::string &what);
  // Closes a connection whose response would exceed the body bound.
  void too_big(Conn *c, const std::string &what);
  void peer_gone(Conn *c, const char *why);
  void close_conn(Conn *c);
  void close_all();
  Conn *find(int id);
  void send_request(int client_id, const std::string &method,
                    const std::string &data);

  bool notify;
  bool started;   // between start and stop (or halt) of the port
  int next_id;
  std::map<int, Conn *> conns;   // by client id
  std::map<int, Conn *> by_fd;

protected:
  void user_map(const char *system_port, Map_Params &params);
  void user_unmap(const char *system_port, Map_Params &params);
  void user_start();
  void user_stop();

  void outgoing_send(const HTTPmsg__Types::Connect &send_par);
  void outgoing_send(const HTTPmsg__Types::Close &send_par);
  void outgoing_send(const HTTPmsg__Types::HTTPMessage &send_par);
};

} // namespace HTTPmsg__PortType

#endif
