// TCP socket port: see IPL4asp_PT.hh.
#include "IPL4asp_PT.hh"
#include "IPL4asp_Layer.hh"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdarg.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <string>

using namespace Socket__API__Definitions;
using namespace IPL4asp__Types;

namespace IPL4asp__PortType {

// Size of the buffer in read_conn, and so the most that one read event takes from a socket. A
// longer frame gathers in rbuf over several events.
static const size_t READ_CHUNK = 65536;
// The LL suffix makes the shift a 64-bit one; 1 << 31 does not fit a 32-bit int. deliver_frames
// closes a connection whose computed length lies above this bound.
static const long long MAX_FRAME = 1LL << 31;   // larger lengths are garbage

// State of one socket, either a listener or a data connection. The port's conns map owns it under
// its id, and by_fd is a second index to the same object, so both entries must come and go
// together. On a listener, user_data and the framing fields act as a template that accept_one
// copies to each accepted connection.
struct IPL4_Conn {
  int id;
  int fd;
  bool listening;
  std::string rem_name, loc_name;
  int rem_port, loc_port;
  // Handed back in every ASP_RecvFrom and in the opened and closed events; 0 until set or
  // inherited.
  int user_data;
  // Framing: none, the built-in length field, or a TTCN-3 callback.
  enum { FR_NONE, FR_FIXED, FR_CALLBACK } framing;
  // Used under FR_FIXED: frame length = field * f_mult + f_add, the field being f_size octets at
  // offset f_off. With f_order 0 the first octet is the most significant one, with 1 the last.
  int f_off, f_size, f_add, f_mult, f_order;
  // Set together with cb_args when framing becomes FR_CALLBACK, and not to be read under another
  // framing.
  f__IPL4__getMsgLen cb;
  ro__integer cb_args;
  std::string rbuf;   // received bytes not yet delivered
  std::string wbuf;   // bytes not yet written
  // True while a write handler is registered for fd. flush keeps the two in step, so the handler
  // is neither added nor removed twice.
  bool want_write;
};

// ---- helpers -------------------------------------------------------------

static Result res_ok(int id)
{
  Result r;
  r.errorCode() = OMIT_VALUE;
  r.connId() = id;
  r.os__error__code() = OMIT_VALUE;
  r.os__error__text() = OMIT_VALUE;
  return r;
}

// A negative id means that no connection exists yet, and connId is omitted. Both os_error fields
// are omitted when err is 0 and no text is given. An explicit text replaces strerror, which
// getaddrinfo codes need because they are not errno values.
static Result res_err(PortError::enum_type code, int id, int err,
                      const char *text = NULL)
{
  Result r;
  r.errorCode() = code;
  if (id >= 0) r.connId() = id;
  else r.connId() = OMIT_VALUE;
  if (err != 0 || text != NULL) {
    r.os__error__code() = err;
    r.os__error__text() = text ? text : strerror(err);
  } else {
    r.os__error__code() = OMIT_VALUE;
    r.os__error__text() = OMIT_VALUE;
  }
  return r;
}

static Result res_invalid(int id)
{
  return res_err(PortError::ERROR__INVALID__CONNECTION, id, 0);
}

// Unspecified counts as TCP, since every socket made here is a stream socket.
static bool proto_ok(const ProtoTuple &proto)
{
  return proto.get_selection() == ProtoTuple::ALT_tcp ||
         proto.get_selection() == ProtoTuple::ALT_unspecified;
}

static void set_nonblock(int fd)
{
  int fl = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// TCP_NODELAY sends small messages without waiting for earlier ones to be acknowledged.
// TCP_QUICKACK is not permanent in Linux, which is why read_conn sets it again after each
// successful read.
static void set_nodelay(int fd)
{
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one));
}

static void addr_of(const sockaddr_storage &ss, std::string &host, int &port)
{
  // The empty initial value makes an unknown address family come out as host "" and port 0.
  char buf[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    const sockaddr_in *a = (const sockaddr_in *)&ss;
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const sockaddr_in6 *a = (const sockaddr_in6 *)&ss;
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
    port = ntohs(a->sin6_port);
  } else {
    port = 0;
  }
  host = buf;
}

// Asks the kernel for the real addresses, so a listener opened on port 0 reports the port it was
// given. A name that cannot be read keeps its earlier value, which is "" and 0 from new_conn.
static void fill_names(IPL4_Conn *c)
{
  sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  memset(&ss, 0, sizeof(ss));
  if (getsockname(c->fd, (sockaddr *)&ss, &len) == 0)
    addr_of(ss, c->loc_name, c->loc_port);
  // getsockname overwrote len with the size of the address it returned, so the full capacity is
  // restored before the second call.
  len = sizeof(ss);
  memset(&ss, 0, sizeof(ss));
  // A listener has no peer, so its remote name stays empty.
  if (!c->listening && getpeername(c->fd, (sockaddr *)&ss, &len) == 0)
    addr_of(ss, c->rem_name, c->rem_port);
}

// The caller still has to enter the object in conns and by_fd and add the read handler. A
// multiplier of 1 and an addend of 0 make the fixed length equal to the plain field value.
static IPL4_Conn *new_conn(int id, int fd, bool listening)
{
  IPL4_Conn *c = new IPL4_Conn;
  c->id = id;
  c->fd = fd;
  c->listening = listening;
  c->rem_port = c->loc_port = 0;
  c->user_data = 0;
  c->framing = IPL4_Conn::FR_NONE;
  c->f_off = c->f_size = c->f_add = c->f_order = 0;
  c->f_mult = 1;
  c->want_write = false;
  return c;
}

// Resolves host (may be empty: any address of family) into ss. Returns 0 or a
// getaddrinfo error code.
static int resolve(const char *host, int port, int family, bool passive,
                   sockaddr_storage &ss, socklen_t &len)
{
  struct addrinfo hints, *res = NULL;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  // With passive set, an empty host gives the wildcard address; without it, getaddrinfo gives the
  // loopback address. The port is passed as digits, so no service lookup is needed.
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  char serv[16];
  snprintf(serv, sizeof(serv), "%d", port);
  int rc = getaddrinfo(host[0] ? host : NULL, serv, &hints, &res);
  if (rc != 0) return rc;
  // The first address returned is the one used; later ones are not tried. sockaddr_storage is
  // large enough for any family.
  memcpy(&ss, res->ai_addr, res->ai_addrlen);
  len = res->ai_addrlen;
  freeaddrinfo(res);
  return 0;
}

// The first connectTimeout option wins over the port parameter; both are in seconds.
static double option_timeout(const OptionList &options, double dflt)
{
  for (int i = 0; i < options.size_of(); i++)
    if (options[i].get_selection() == Option::ALT_connectTimeout)
      return (double)options[i].connectTimeout();
  return dflt;
}

// Deadlines use the monotonic clock so that setting the system time neither shortens nor stretches
// a wait.
static double mono_now()
{
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// One non-blocking connect, waited for until the deadline. Returns 0 with the
// connected socket in fd, or an errno value.
static int try_connect(const sockaddr_storage &rss, socklen_t rlen,
                       const sockaddr_storage *lss, socklen_t llen,
                       double deadline, int &fd)
{
  // The socket is non-blocking from the start, so connect returns at once with EINPROGRESS and the
  // wait can be bounded by poll.
  fd = socket(rss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errno;
  int one = 1;
  // Lets a fixed local port be bound again while an earlier connection from it is still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  int err = 0;
  if (lss != NULL && bind(fd, (const sockaddr *)lss, llen) < 0) {
    err = errno;
  } else if (connect(fd, (const sockaddr *)&rss, rlen) < 0) {
    err = errno;
    if (err == EINPROGRESS) {
      for (;;) {
        double left = deadline - mono_now();
        if (left <= 0) {
          err = ETIMEDOUT;
          break;
        }
        struct pollfd pfd = { fd, POLLOUT, 0 };
        // The added millisecond rounds up: with 0.4 ms left the product is cut to 0, and poll
        // would return at once and spin until the deadline. An interrupted wait goes round the
        // loop and computes the remaining time afresh.
        int n = poll(&pfd, 1, (int)(left * 1000) + 1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          err = errno;
          break;
        }
        // A poll that timed out goes back to the deadline check, which is the one place that
        // decides on ETIMEDOUT.
        if (n == 0) continue;
        socklen_t elen = sizeof(err);
        err = 0;
        // Writable means that the attempt has ended, not that it succeeded. SO_ERROR holds the
        // outcome, 0 for a connected socket.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen);
        break;
      }
    }
  }
  // A failed attempt leaves no open socket behind, so sock_connect can call again for a retry with
  // nothing to clean up.
  if (err != 0) {
    ::close(fd);
    fd = -1;
  }
  return err;
}

// ---- port ----------------------------------------------------------------

IPL4asp__PT_PROVIDER::IPL4asp__PT_PROVIDER(const char *par_port_name)
  : PORT(par_port_name), next_id(1), connect_timeout(5.0), debug(false)
{
}

IPL4asp__PT_PROVIDER::~IPL4asp__PT_PROVIDER()
{
  // Normally empty (unmap closes everything); at process exit the event
  // handler may be gone already, so only the sockets are closed.
  for (std::map<int, IPL4_Conn *>::iterator it = conns.begin();
       it != conns.end(); ++it) {
    ::close(it->second->fd);
    delete it->second;
  }
}

// connectTimeout must be a whole number or fraction of seconds above 0: "1.5" is taken, while "5s"
// fails on the trailing text and "" on the value 0. A rejected value leaves the earlier setting in
// force. For debug, "yes" in any case turns it on and other values turn it off.
void IPL4asp__PT_PROVIDER::set_parameter(const char *name, const char *value)
{
  if (!strcmp(name, "connectTimeout")) {
    char *end;
    double t = strtod(value, &end);
    if (*end || t <= 0)
      TTCN_warning("%s: invalid connectTimeout \"%s\" ignored", get_name(), value);
    else
      connect_timeout = t;
  } else if (!strcmp(name, "debug")) {
    debug = !strcasecmp(value, "yes");
  } else {
    TTCN_warning("%s: unknown test-port parameter %s", get_name(), name);
  }
}

void IPL4asp__PT_PROVIDER::dbg(const char *fmt, ...) const
{
  if (!debug) return;
  va_list ap;
  va_start(ap, fmt);
  TTCN_Logger::begin_event(TTCN_DEBUG);
  TTCN_Logger::log_event("%s: ", get_name());
  TTCN_Logger::log_event_va_list(fmt, ap);
  TTCN_Logger::end_event();
  va_end(ap);
}

void IPL4asp__PT_PROVIDER::user_map(const char *, Map_Params &)
{
}

void IPL4asp__PT_PROVIDER::user_unmap(const char *, Map_Params &)
{
  close_all();
}

void IPL4asp__PT_PROVIDER::user_start()
{
}

void IPL4asp__PT_PROVIDER::user_stop()
{
}

// Returns NULL for an unknown id. Ids come from next_id, which just counts up, so an old id cannot
// come to mean a newer connection. The methods below use this to check that a connection survived
// a call that may have dropped it.
IPL4_Conn *IPL4asp__PT_PROVIDER::find(int id) const
{
  std::map<int, IPL4_Conn *>::const_iterator it = conns.find(id);
  return it == conns.end() ? NULL : it->second;
}

IPL4_Conn *IPL4asp__PT_PROVIDER::find_fd(int fd) const
{
  std::map<int, IPL4_Conn *>::const_iterator it = by_fd.find(fd);
  return it == by_fd.end() ? NULL : it->second;
}

// Forgets a connection and closes its socket; reports nothing.
void IPL4asp__PT_PROVIDER::drop(IPL4_Conn *c)
{
  // The handler goes first, while the descriptor is still valid; after the close its number may be
  // given to another socket. The object is freed here, so callers copy the id or build their event
  // before calling.
  Handler_Remove_Fd(c->fd);
  ::close(c->fd);
  by_fd.erase(c->fd);
  conns.erase(c->id);
  delete c;
}

// Before a local close: writes what is still pending, waiting at most a
// short while; failures are not reported (the connection is going away).
static void flush_final(IPL4_Conn *c)
{
  // A listener has nothing to send, and with nothing pending the socket is left as it is.
  if (c->wbuf.empty() || c->listening) return;
  int fl = fcntl(c->fd, F_GETFL);
  // The socket becomes blocking with a send time-out of 2 seconds, so the loop needs no event
  // handler. The limit holds for each send call, not for the whole loop; a send that times out
  // ends it and the rest is discarded with the connection.
  fcntl(c->fd, F_SETFL, fl & ~O_NONBLOCK);
  struct timeval tv = { 2, 0 };
  setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  while (!c->wbuf.empty()) {
    ssize_t n = send(c->fd, c->wbuf.data(), c->wbuf.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    c->wbuf.erase(0, (size_t)n);
  }
}

void IPL4asp__PT_PROVIDER::close_all()
{
  // Takes the first entry afresh each round, because drop erases it from the map and would
  // invalidate an iterator.
  while (!conns.empty()) {
    IPL4_Conn *c = conns.begin()->second;
    flush_final(c);
    drop(c);
  }
}

// Takes the id rather than the object, so it can be called after drop has freed the connection.
void IPL4asp__PT_PROVIDER::report_error(int conn_id, int err)
{
  PortEvent ev;
  ev.result() = res_err(PortError::ERROR__SOCKET, conn_id, err);
  incoming_message(ev);
}

// Port 0 is allowed here and lets the system choose. The options are not used.
Result IPL4asp__PT_PROVIDER::sock_listen(const CHARSTRING &loc_name,
  const INTEGER &loc_port, const ProtoTuple &proto, const OptionList &)
{
  if (!proto_ok(proto))
    return res_err(PortError::ERROR__UNSUPPORTED__PROTOCOL, -1, 0);
  int port = (int)loc_port;
  if (port < 0 || port > 65535)
    return res_err(PortError::ERROR__INVALID__INPUT__PARAMETER, -1, 0);
  const char *host = (const char *)loc_name;
  sockaddr_storage ss;
  socklen_t len;
  // An empty host is resolved as IPv4, so the socket then listens on the IPv4 wildcard address; a
  // given host may be of either family.
  int rc = resolve(host, port, host[0] ? AF_UNSPEC : AF_INET, true, ss, len);
  if (rc != 0)
    return res_err(PortError::ERROR__HOSTNAME, -1, rc, gai_strerror(rc));
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return res_err(PortError::ERROR__SOCKET, -1, errno);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(fd, (sockaddr *)&ss, len) < 0 || listen(fd, 32) < 0) {
    // errno is saved before close, which may change it.
    int err = errno;
    ::close(fd);
    return res_err(PortError::ERROR__SOCKET, -1, err);
  }
  // A client can vanish between the event and accept4; a non-blocking listener then returns EAGAIN
  // instead of stalling the whole component.
  set_nonblock(fd);
  IPL4_Conn *c = new_conn(next_id++, fd, true);
  fill_names(c);
  conns[c->id] = c;
  by_fd[fd] = c;
  Handler_Add_Fd_Read(fd);
  dbg("listening on %s:%d, connId %d", c->loc_name.c_str(), c->loc_port, c->id);
  return res_ok(c->id);
}

// Runs to completion inside the call: resolve, optional bind, connect, then register. The remote
// port must be 1 to 65535, while local port 0 leaves the choice to the system.
Result IPL4asp__PT_PROVIDER::sock_connect(const CHARSTRING &rem_name,
  const INTEGER &rem_port, const CHARSTRING &loc_name, const INTEGER &loc_port,
  const ProtoTuple &proto, const OptionList &options)
{
  if (!proto_ok(proto))
    return res_err(PortError::ERROR__UNSUPPORTED__PROTOCOL, -1, 0);
  int rport = (int)rem_port, lport = (int)loc_port;
  if (rport <= 0 || rport > 65535 || lport < 0 || lport > 65535)
    return res_err(PortError::ERROR__INVALID__INPUT__PARAMETER, -1, 0);
  sockaddr_storage rss, lss;
  socklen_t rlen, llen;
  int rc = resolve((const char *)rem_name, rport, AF_UNSPEC, false, rss, rlen);
  if (rc != 0)
    return res_err(PortError::ERROR__HOSTNAME, -1, rc, gai_strerror(rc));
  const char *lhost = (const char *)loc_name;
  // Either a local host or a local port is enough to require a bind. The local name is resolved in
  // the family of the remote address, because one socket cannot mix the two.
  bool do_bind = lhost[0] || lport != 0;
  if (do_bind) {
    rc = resolve(lhost, lport, rss.ss_family, true, lss, llen);
    if (rc != 0)
      return res_err(PortError::ERROR__HOSTNAME, -1, rc, gai_strerror(rc));
  }
  // The clock starts after name resolution, and one deadline covers all the retries together. With
  // the default 5.0 and a busy local port, an attempt is made about every 50 ms until 5 seconds
  // have passed.
  double deadline = mono_now() + option_timeout(options, connect_timeout);
  int fd = -1;
  for (;;) {
    int err = try_connect(rss, rlen, do_bind ? &lss : NULL, llen, deadline, fd);
    if (err == 0) break;
    // A fixed local port still held by the connection just closed is
    // retried until the time-out.
    if ((err == EADDRINUSE || err == EADDRNOTAVAIL) && lport != 0 &&
        mono_now() + 0.05 < deadline) {
      dbg("local port %d busy, retrying", lport);
      usleep(50000);
      continue;
    }
    return res_err(PortError::ERROR__SOCKET, -1, err);
  }
  set_nodelay(fd);
  IPL4_Conn *c = new_conn(next_id++, fd, false);
  fill_names(c);
  conns[c->id] = c;
  by_fd[fd] = c;
  // Data is read only in the event handler, so whatever the peer sends
  // first waits in the socket until the caller has installed its framing.
  Handler_Add_Fd_Read(fd);
  dbg("connected %s:%d -> %s:%d, connId %d", c->loc_name.c_str(), c->loc_port,
      c->rem_name.c_str(), c->rem_port, c->id);
  return res_ok(c->id);
}

// Pending output is written before the socket goes, so a send followed at once by a close still
// tries to deliver its data. Undelivered bytes in rbuf are lost.
Result IPL4asp__PT_PROVIDER::sock_close(const INTEGER &conn_id,
  const ProtoTuple &)
{
  int id = (int)conn_id;
  IPL4_Conn *c = find(id);
  if (c == NULL) return res_invalid(id);
  flush_final(c);
  dbg("closing connId %d", id);
  drop(c);
  return res_ok(id);
}

Result IPL4asp__PT_PROVIDER::sock_set_user_data(const INTEGER &conn_id,
  const INTEGER &user_data)
{
  int id = (int)conn_id;
  IPL4_Conn *c = find(id);
  if (c == NULL) return res_invalid(id);
  c->user_data = (int)user_data;
  return res_ok(id);
}

// For an unknown id user_data is left unchanged, so the caller must look at the Result first.
Result IPL4asp__PT_PROVIDER::sock_get_user_data(const INTEGER &conn_id,
  INTEGER &user_data)
{
  int id = (int)conn_id;
  IPL4_Conn *c = find(id);
  if (c == NULL) return res_invalid(id);
  user_data = c->user_data;
  return res_ok(id);
}

// May deliver messages before it returns, and may even drop the connection if the buffered bytes
// give an invalid length.
void IPL4asp__PT_PROVIDER::sock_set_framing(const INTEGER &conn_id,
  const f__IPL4__getMsgLen &f, const ro__integer &args)
{
  int id = (int)conn_id;
  IPL4_Conn *c = find(id);
  if (c == NULL) {
    TTCN_warning("%s: framing for unknown connection %d ignored", get_name(), id);
    return;
  }
  // The built-in function is recognised by its address and computed directly in deliver_frames,
  // which saves copying the whole buffer into an OCTETSTRING for each frame. The checks and the
  // formula must stay in line with f__IPL4__fixedMsgLen. Bad arguments raise the error before any
  // field is changed.
  if (&f__IPL4__fixedMsgLen == f) {
    if (args.size_of() != 5 || (int)args[1] < 1 || (int)args[1] > 4 ||
        (int)args[0] < 0 || ((int)args[4] != 0 && (int)args[4] != 1))
      TTCN_error("f_IPL4_fixedMsgLen: arguments must be {offset >= 0, size 1..4, "
                 "add, multiplier, byte order 0 or 1}");
    c->framing = IPL4_Conn::FR_FIXED;
    c->f_off = (int)args[0];
    c->f_size = (int)args[1];
    c->f_add = (int)args[2];
    c->f_mult = (int)args[3];
    c->f_order = (int)args[4];
  } else {
    c->framing = IPL4_Conn::FR_CALLBACK;
    c->cb = f;
    c->cb_args = args;
  }
  // Bytes that already came in are cut with the new framing.
  if (!c->listening && !c->rbuf.empty()) deliver_frames(c);
}

// Writing comes before reading. When flush fails it has already freed c and reported the error,
// hence the early return.
void IPL4asp__PT_PROVIDER::Handle_Fd_Event(int fd, boolean is_readable,
  boolean is_writable, boolean is_error)
{
  IPL4_Conn *c = find_fd(fd);
  if (c == NULL) return;
  if (c->listening) {
    accept_one(c);
    return;
  }
  int id = c->id;
  if (is_writable && !flush(c)) return;
  // An error or hang-up is told apart from data by the read itself.
  if ((is_readable || is_error) && find(id) == c) read_conn(c);
}

// The three single-event entry points pass on one flag each, so every event takes the same path.
void IPL4asp__PT_PROVIDER::Handle_Fd_Event_Readable(int fd)
{
  Handle_Fd_Event(fd, TRUE, FALSE, FALSE);
}

void IPL4asp__PT_PROVIDER::Handle_Fd_Event_Writable(int fd)
{
  Handle_Fd_Event(fd, FALSE, TRUE, FALSE);
}

void IPL4asp__PT_PROVIDER::Handle_Fd_Event_Error(int fd)
{
  Handle_Fd_Event(fd, FALSE, FALSE, TRUE);
}

void IPL4asp__PT_PROVIDER::accept_one(IPL4_Conn *lc)
{
  sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  int fd = accept4(lc->fd, (sockaddr *)&ss, &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // These errors mean that there is no connection to take at the moment. Others are reported
    // under the listener's id, and the listener stays open.
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR ||
        err == ECONNABORTED)
      return;
    report_error(lc->id, err);
    return;
  }
  set_nodelay(fd);
  IPL4_Conn *c = new_conn(next_id++, fd, false);
  fill_names(c);
  // The new connection gets a copy, so later changes to the listener's user data or framing affect
  // connections accepted afterwards and not this one.
  c->user_data = lc->user_data;
  c->framing = lc->framing;
  c->f_off = lc->f_off;
  c->f_size = lc->f_size;
  c->f_add = lc->f_add;
  c->f_mult = lc->f_mult;
  c->f_order = lc->f_order;
  if (lc->framing == IPL4_Conn::FR_CALLBACK) {
    c->cb = lc->cb;
    c->cb_args = lc->cb_args;
  }
  // Registered before connOpened is queued, so the id in the event is already usable for sending
  // or closing.
  conns[c->id] = c;
  by_fd[fd] = c;
  Handler_Add_Fd_Read(fd);
  dbg("accepted %s:%d on connId %d, connId %d", c->rem_name.c_str(),
      c->rem_port, lc->id, c->id);
  PortEvent ev;
  ConnectionOpenedEvent &o = ev.connOpened();
  o.remName() = c->rem_name.c_str();
  o.remPort() = c->rem_port;
  o.locName() = c->loc_name.c_str();
  o.locPort() = c->loc_port;
  o.proto().tcp() = NULL_VALUE;
  o.userData() = c->user_data;
  o.connId() = c->id;
  incoming_message(ev);
}

// Handles one recv per event. Afterwards c may be gone, since a receive error, the peer's close or
// deliver_frames can drop it.
void IPL4asp__PT_PROVIDER::read_conn(IPL4_Conn *c)
{
  char buf[READ_CHUNK];
  ssize_t n = recv(c->fd, buf, sizeof(buf), 0);
  if (n < 0) {
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return;
    int id = c->id;
    dbg("connId %d: receive error %d", id, err);
    drop(c);
    report_error(id, err);
    return;
  }
  if (n == 0) {
    if (!c->rbuf.empty())
      TTCN_warning("%s: connection %d closed by the peer in the middle of a "
                   "frame; %lu byte(s) dropped", get_name(), c->id,
                   (unsigned long)c->rbuf.size());
    // The event is filled from c before drop frees it, and queued after, so by the time the test
    // sees connClosed the id is already unknown to the port.
    PortEvent ev;
    ConnectionClosedEvent &e = ev.connClosed();
    e.connId() = c->id;
    e.remName() = c->rem_name.c_str();
    e.remPort() = c->rem_port;
    e.locName() = c->loc_name.c_str();
    e.locPort() = c->loc_port;
    e.proto().tcp() = NULL_VALUE;
    e.userData() = c->user_data;
    dbg("connId %d closed by the peer", c->id);
    drop(c);
    incoming_message(ev);
    return;
  }
  // The peer may write a frame in pieces: acknowledge at once, or each round
  // trip waits for the delayed acknowledgement.
  int one = 1;
  setsockopt(c->fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof(one));
  c->rbuf.append(buf, (size_t)n);
  deliver_frames(c);
}

// Cuts and delivers every complete frame of the receive buffer. Each frame is
// taken out of the buffer before it is handed on, so a run-time error in the
// user's translation leaves the connection consistent.
void IPL4asp__PT_PROVIDER::deliver_frames(IPL4_Conn *c)
{
  int id = c->id;
  while (!c->rbuf.empty()) {
    size_t avail = c->rbuf.size();
    long long flen;
    if (c->framing == IPL4_Conn::FR_NONE) {
      // Without framing the whole buffer is one message, so message limits follow the reads and
      // not the peer's writes.
      flen = (long long)avail;
    } else if (c->framing == IPL4_Conn::FR_FIXED) {
      // The length field itself has not fully arrived; the bytes stay in rbuf until the next read.
      if (avail < (size_t)(c->f_off + c->f_size)) break;
      const unsigned char *p = (const unsigned char *)c->rbuf.data() + c->f_off;
      unsigned long long v = 0;
      for (int i = 0; i < c->f_size; i++) {
        // Octets are taken most significant first. For size 2 and order 1 the bytes 05 00 are read
        // as index 1, then 0, giving 5; with order 0 they give 1280.
        int k = c->f_order == 0 ? i : c->f_size - 1 - i;
        v = (v << 8) | p[k];
      }
      flen = (long long)v * c->f_mult + c->f_add;
    } else {
      OCTETSTRING stream((int)avail, (const unsigned char *)c->rbuf.data());
      INTEGER r = c->cb.invoke(stream, c->cb_args);
      // The callback runs user code that may close this very connection, and c must not be touched
      // then.
      if (find(id) != c) return;   // closed by the callback
      flen = r.get_long_long_val();
      // From a callback, -1 asks for more bytes. Under fixed framing a result of -1 is not special
      // and counts as invalid below.
      if (flen == -1) break;
    }
    // A length of 0 or less would never shorten the buffer and the loop would not end. After a bad
    // length the start of the next frame is unknown, so the connection is given up.
    if (flen <= 0 || flen > MAX_FRAME) {
      TTCN_warning("%s: connection %d: invalid frame length %lld; closing the "
                   "connection", get_name(), id, flen);
      PortEvent ev;
      ev.result() = res_err(PortError::ERROR__SOCKET, id, EPROTO,
                            "invalid frame length");
      drop(c);
      incoming_message(ev);
      return;
    }
    // The frame is incomplete and waits for more data. The cast is sound because flen is above 0
    // here.
    if ((unsigned long long)flen > avail) break;
    ASP__RecvFrom msg;
    msg.connId() = id;
    msg.remName() = c->rem_name.c_str();
    msg.remPort() = c->rem_port;
    msg.locName() = c->loc_name.c_str();
    msg.locPort() = c->loc_port;
    msg.proto().tcp() = NULL_VALUE;
    msg.userData() = c->user_data;
    msg.msg() = OCTETSTRING((int)flen, (const unsigned char *)c->rbuf.data());
    c->rbuf.erase(0, (size_t)flen);
    incoming_message(msg);
    if (find(id) != c) return;
  }
}

// Writes what is pending; false when the connection failed (and was dropped
// with an error report).
bool IPL4asp__PT_PROVIDER::flush(IPL4_Conn *c)
{
  while (!c->wbuf.empty()) {
    ssize_t n = send(c->fd, c->wbuf.data(), c->wbuf.size(), MSG_NOSIGNAL);
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      // The socket's send buffer is full. The rest stays in wbuf and the write handler calls back
      // when there is room; the result is still true because the connection is alive.
      if (err == EAGAIN || err == EWOULDBLOCK) {
        if (!c->want_write) {
          Handler_Add_Fd_Write(c->fd);
          c->want_write = true;
        }
        return true;
      }
      int id = c->id;
      dbg("connId %d: send error %d", id, err);
      drop(c);
      report_error(id, err);
      return false;
    }
    c->wbuf.erase(0, (size_t)n);
  }
  // Without this the handler would keep firing, as an idle socket is nearly always writable.
  if (c->want_write) {
    Handler_Remove_Fd_Write(c->fd);
    c->want_write = false;
  }
  return true;
}

// A message that cannot be sent is dropped with a warning; no error event reaches the test.
void IPL4asp__PT_PROVIDER::outgoing_send(const ASP__Send &send_par)
{
  int id = (int)send_par.connId();
  IPL4_Conn *c = find(id);
  if (c == NULL || c->listening) {
    TTCN_warning("%s: send to unknown or closed connection %d: message of %d "
                 "byte(s) dropped", get_name(), id, send_par.msg().lengthof());
    return;
  }
  if (send_par.proto().ispresent() && !proto_ok(send_par.proto()())) {
    TTCN_warning("%s: send with an unsupported protocol on connection %d: "
                 "message dropped", get_name(), id);
    return;
  }
  const OCTETSTRING &m = send_par.msg();
  // New data goes behind whatever is still pending, which keeps the octets in order when an
  // earlier send was cut short.
  c->wbuf.append((const char *)(const unsigned char *)m, (size_t)m.lengthof());
  flush(c);
}

// ---- helpers of the layer ----------------------------------------------

Result f__IPL4__PROVIDER__listen(IPL4asp__PT_PROVIDER &portRef,
  const CHARSTRING &locName, const INTEGER &locPort, const ProtoTuple &proto,
  const OptionList &options)
{
  // The layer helpers are thin forwards to the port's sock_ methods, so a provider port and the
  // plain socket port share one implementation.
  return portRef.sock_listen(locName, locPort, proto, options);
}

Result f__IPL4__PROVIDER__connect(IPL4asp__PT_PROVIDER &portRef,
  const CHARSTRING &remName, const INTEGER &remPort, const CHARSTRING &locName,
  const INTEGER &locPort, const INTEGER &, const ProtoTuple &proto,
  const OptionList &options)
{
  return portRef.sock_connect(remName, remPort, locName, locPort, proto, options);
}

Result f__IPL4__PROVIDER__close(IPL4asp__PT_PROVIDER &portRef,
  const INTEGER &connId, const ProtoTuple &proto)
{
  return portRef.sock_close(connId, proto);
}

Result f__IPL4__PROVIDER__setUserData(IPL4asp__PT_PROVIDER &portRef,
  const INTEGER &connId, const INTEGER &userData)
{
  return portRef.sock_set_user_data(connId, userData);
}

Result f__IPL4__PROVIDER__getUserData(IPL4asp__PT_PROVIDER &portRef,
  const INTEGER &connId, INTEGER &userData)
{
  return portRef.sock_get_user_data(connId, userData);
}

void f__IPL4__PROVIDER__setGetMsgLen(IPL4asp__PT_PROVIDER &portRef,
  const INTEGER &connId, f__IPL4__getMsgLen &f, const ro__integer &msgLenArgs)
{
  portRef.sock_set_framing(connId, f, msgLenArgs);
}

// ---- control functions of the socket port itself -----------------------

Result f__IPL4__listen(IPL4asp__PT &portRef, const CHARSTRING &locName,
  const INTEGER &locPort, const ProtoTuple &proto, const OptionList &options)
{
  // IPL4asp__PT is passed on as its provider base class, and the same holds for the control
  // functions that follow.
  return f__IPL4__PROVIDER__listen(portRef, locName, locPort, proto, options);
}

Result f__IPL4__connect(IPL4asp__PT &portRef, const CHARSTRING &remName,
  const INTEGER &remPort, const CHARSTRING &locName, const INTEGER &locPort,
  const INTEGER &connId, const ProtoTuple &proto, const OptionList &options)
{
  return f__IPL4__PROVIDER__connect(portRef, remName, remPort, locName, locPort,
                                    connId, proto, options);
}

Result f__IPL4__close(IPL4asp__PT &portRef, const INTEGER &connId,
  const ProtoTuple &proto)
{
  return f__IPL4__PROVIDER__close(portRef, connId, proto);
}

Result f__IPL4__setUserData(IPL4asp__PT &portRef, const INTEGER &connId,
  const INTEGER &userData)
{
  return f__IPL4__PROVIDER__setUserData(portRef, connId, userData);
}

Result f__IPL4__getUserData(IPL4asp__PT &portRef, const INTEGER &connId,
  INTEGER &userData)
{
  return f__IPL4__PROVIDER__getUserData(portRef, connId, userData);
}

void f__IPL4__setGetMsgLen(IPL4asp__PT &portRef, const INTEGER &connId,
  f__IPL4__getMsgLen &f, const ro__integer &msgLenArgs)
{
  f__IPL4__PROVIDER__setGetMsgLen(portRef, connId, f, msgLenArgs);
}

} // namespace IPL4asp__PortType

// ---- framing function ----------------------------------------------------

namespace IPL4asp__Types {

// The same length rule as FR_FIXED in deliver_frames, in callable form. It checks its arguments on
// each call, because it can be called without passing through sock_set_framing.
INTEGER f__IPL4__fixedMsgLen(const OCTETSTRING &stream, ro__integer &args)
{
  if (args.size_of() != 5)
    TTCN_error("f_IPL4_fixedMsgLen: 5 arguments expected, %d given",
               args.size_of());
  int off = (int)args[0], size = (int)args[1], add = (int)args[2],
      mult = (int)args[3], order = (int)args[4];
  if (off < 0 || size < 1 || size > 4 || (order != 0 && order != 1))
    TTCN_error("f_IPL4_fixedMsgLen: arguments must be {offset >= 0, size 1..4, "
               "add, multiplier, byte order 0 or 1}");
  // Too few octets to hold the field: -1 tells the caller to come back with more data.
  if (stream.lengthof() < off + size) return INTEGER(-1);
  const unsigned char *p = (const unsigned char *)stream + off;
  unsigned long long v = 0;
  for (int i = 0; i < size; i++)
    v = (v << 8) | p[order == 0 ? i : size - 1 - i];
  INTEGER r;
  // The addend covers octets that the field does not count. With {0, 2, 2, 1, 0} and a stream
  // starting 00 0A, the field is 10 and the frame 10 * 1 + 2 = 12 octets, its own length field
  // included.
  r.set_long_long_val((long long)v * mult + add);
  return r;
}

}
