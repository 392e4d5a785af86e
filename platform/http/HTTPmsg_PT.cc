// HTTP/1.1 client test port.
//
// Connect: the host is resolved and its addresses are tried in turn with
// non-blocking connects; the outcome is reported by Connect_result (the new
// client id) or Connect_failed. use_ssl true is refused with a run-time
// error: there is no TLS here and no clear-text fallback.
//
// Requests go out exactly as given: "<method> <uri> HTTP/<maj>.<min>", one
// "<name>: <value>" line per header entry in list order, an empty line and
// the body (nothing for an empty body); no header is added. A method, URI,
// header name or value holding CR or LF is refused with a run-time error.
// One request at a time per connection; another one is sent only after the
// previous response is complete. A request given while its connection is
// still being opened is written once it is open.
//
// Responses: 1xx responses are skipped; the body is framed by chunked
// coding, Content-Length or the peer's close (none for HEAD, 204 and 304).
// A body holding an octet of 0x80 or above is delivered as response_binary,
// any other as response, with client_id set. A response that cannot be
// parsed is delivered as erronous_msg and the connection closed. A body of
// more than MAX_BODY octets (announced or received) is not kept: the
// connection is closed with a warning that names the bound, and nothing is
// delivered, so the wait for the response runs into its time-out.
//
// Peer close or reset before a complete response (or before any request)
// is reported by Peer_closed; a write error only ends the writing of the
// request, and what the peer sent before it went away is still read.
// After a complete response nothing that happens on the connection is
// reported: a close or reset is silent, and octets (with the response or
// later) close the connection with one warning. Octets on a connection
// that has had no request close it with one warning and Peer_closed.
// Notices (Connect_result, Connect_failed, Peer_closed) are sent only with
// use_notification_ASPs "yes"; otherwise failures are logged as warnings.
//
// A stopped or halted port reads nothing and does not take up the outcome
// of a connect (request bytes are still written, which reports nothing);
// start reads again. So no message is ever handed to a port that is not
// started.

#include "HTTPmsg_PT.hh"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

using namespace HTTPmsg__Types;

namespace HTTPmsg__PortType {

namespace {

const size_t MAX_HEAD = 64 * 1024;
const unsigned long long MAX_BODY = 16 * 1024 * 1024;
const size_t READ_CHUNK = 64 * 1024;

std::string lower(const std::string &s)
{
  std::string r(s);
  for (size_t i = 0; i < r.size(); ++i) {
    unsigned char ch = (unsigned char)r[i];
    if (ch >= 'A' && ch <= 'Z')
      r[i] = (char)(ch - 'A' + 'a');
  }
  return r;
}

std::string trim(const std::string &s)
{
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t'))
    ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t'))
    --e;
  return s.substr(b, e - b);
}

bool all_digits(const std::string &s)
{
  if (s.empty())
    return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9')
      return false;
  return true;
}

// Splits a comma-separated header value list into trimmed items.
std::vector<std::string> items(const std::string &v)
{
  std::vector<std::string> r;
  size_t start = 0;
  for (;;) {
    size_t c = v.find(',', start);
    std::string it = trim(v.substr(start, c == std::string::npos ? std::string::npos
                                                                  : c - start));
    if (!it.empty())
      r.push_back(it);
    if (c == std::string::npos)
      break;
    start = c + 1;
  }
  return r;
}

void check_line_text(const char *port, const char *what, const CHARSTRING &s)
{
  const char *p = (const char *)s;
  int n = s.lengthof();
  for (int i = 0; i < n; ++i)
    if (p[i] == '\r' || p[i] == '\n')
      TTCN_error("HTTP port %s: %s holds CR or LF; request refused", port, what);
}

std::string head_text(const char *port, const CHARSTRING &method,
                      const CHARSTRING &uri, const INTEGER &vmaj,
                      const INTEGER &vmin, const HeaderLines &hdr)
{
  check_line_text(port, "the method", method);
  check_line_text(port, "the URI", uri);
  std::string r;
  r.append((const char *)method, method.lengthof());
  r += ' ';
  r.append((const char *)uri, uri.lengthof());
  char ver[64];
  snprintf(ver, sizeof ver, " HTTP/%s.%s\r\n", (const char *)int2str(vmaj),
           (const char *)int2str(vmin));
  r += ver;
  for (int i = 0; i < hdr.size_of(); ++i) {
    const CHARSTRING &name = hdr[i].header__name();
    const CHARSTRING &value = hdr[i].header__value();
    check_line_text(port, "a header name", name);
    check_line_text(port, "a header value", value);
    r.append((const char *)name, name.lengthof());
    r += ": ";
    r.append((const char *)value, value.lengthof());
    r += "\r\n";
  }
  r += "\r\n";
  return r;
}

} // namespace

HTTPmsg__PT::HTTPmsg__PT(const char *par_port_name)
  : HTTPmsg__PT_BASE(par_port_name), notify(false), started(false),
    next_id(1)
{
}

HTTPmsg__PT::~HTTPmsg__PT()
{
  for (std::map<int, Conn *>::iterator it = conns.begin(); it != conns.end();
       ++it) {
    if (it->second->fd >= 0)
      ::close(it->second->fd);
    delete it->second;
  }
}

void HTTPmsg__PT::set_parameter(const char *parameter_name,
                                const char *parameter_value)
{
  if (strcmp(parameter_name, "use_notification_ASPs") == 0) {
    if (strcmp(parameter_value, "yes") == 0)
      notify = true;
    else if (strcmp(parameter_value, "no") == 0)
      notify = false;
    else
      TTCN_warning("HTTP port %s: use_notification_ASPs must be \"yes\" or "
                   "\"no\", not \"%s\"; kept \"%s\"", get_name(),
                   parameter_value, notify ? "yes" : "no");
  } else {
    TTCN_warning("HTTP port %s: unknown parameter %s ignored", get_name(),
                 parameter_name);
  }
}

void HTTPmsg__PT::user_map(const char *, Map_Params &) {}

void HTTPmsg__PT::user_unmap(const char *, Map_Params &) { close_all(); }

void HTTPmsg__PT::user_start()
{
  started = true;
  for (std::map<int, Conn *>::iterator it = conns.begin(); it != conns.end();
       ++it)
    watch(it->second);
}

void HTTPmsg__PT::user_stop()
{
  started = false;
  for (std::map<int, Conn *>::iterator it = conns.begin(); it != conns.end();
       ++it)
    watch(it->second);
}

// Read while the port is started and the connection is open; write while
// request bytes wait; a connect in progress is watched while started.
void HTTPmsg__PT::watch(Conn *c)
{
  if (c->fd < 0)
    return;
  bool rd = started && !c->connecting;
  bool wr = c->connecting ? started : !c->out.empty();
  if (rd != c->read_watched) {
    if (rd)
      Handler_Add_Fd_Read(c->fd);
    else
      Handler_Remove_Fd_Read(c->fd);
    c->read_watched = rd;
  }
  if (wr != c->write_watched) {
    if (wr)
      Handler_Add_Fd_Write(c->fd);
    else
      Handler_Remove_Fd_Write(c->fd);
    c->write_watched = wr;
  }
}

HTTPmsg__PT::Conn *HTTPmsg__PT::find(int id)
{
  std::map<int, Conn *>::iterator it = conns.find(id);
  return it == conns.end() ? NULL : it->second;
}

void HTTPmsg__PT::outgoing_send(const Connect &send_par)
{
  std::string host((const char *)send_par.hostname(),
                   send_par.hostname().lengthof());
  if (send_par.use__ssl())
    TTCN_error("HTTP port %s: use_ssl is true, but this port has no TLS; "
               "the connection to %s:%s is refused (no clear-text fallback)",
               get_name(), host.c_str(),
               (const char *)int2str(send_par.portnumber()));

  Conn *c = new Conn();
  c->id = next_id++;
  c->fd = -1;
  c->connecting = true;
  c->host = host;
  c->port = 0;
  c->next_addr = 0;
  c->read_watched = false;
  c->write_watched = false;
  c->awaiting = false;
  c->answered = false;
  c->head_request = false;
  c->phase = P_HEAD;
  c->remaining = 0;
  conns[c->id] = c;

  const INTEGER &pn = send_par.portnumber();
  if (!pn.is_native() || (int)pn < 1 || (int)pn > 65535) {
    connect_failed(c, "invalid port number " + std::string((const char *)int2str(pn)));
    return;
  }
  c->port = (int)pn;

  struct addrinfo hints, *res = NULL;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  char portstr[16];
  snprintf(portstr, sizeof portstr, "%d", c->port);
  int rc = getaddrinfo(host.c_str(), portstr, &hints, &res);
  if (rc != 0) {
    connect_failed(c, std::string("cannot resolve host: ") + gai_strerror(rc));
    return;
  }
  for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
    Addr a;
    memcpy(&a.sa, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    c->addrs.push_back(a);
  }
  freeaddrinfo(res);
  start_connect(c);
}

// Tries the remaining addresses until one connects or is in progress.
void HTTPmsg__PT::start_connect(Conn *c)
{
  std::string last = "no address";
  while (c->next_addr < c->addrs.size()) {
    const Addr &a = c->addrs[c->next_addr++];
    int fd = socket(a.sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = strerror(errno);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, (const struct sockaddr *)&a.sa, a.len) == 0) {
      c->fd = fd;
      by_fd[fd] = c;
      established(c);
      return;
    }
    if (errno == EINPROGRESS) {
      c->fd = fd;
      by_fd[fd] = c;
      watch(c);
      return;
    }
    last = strerror(errno);
    ::close(fd);
  }
  connect_failed(c, last);
}

void HTTPmsg__PT::connect_done(Conn *c)
{
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
    err = errno;
  if (err == 0) {
    established(c);
    return;
  }
  if (c->write_watched)
    Handler_Remove_Fd_Write(c->fd);
  c->write_watched = false;
  by_fd.erase(c->fd);
  ::close(c->fd);
  c->fd = -1;
  if (c->next_addr < c->addrs.size()) {
    start_connect(c);
    return;
  }
  connect_failed(c, strerror(err));
}

void HTTPmsg__PT::established(Conn *c)
{
  c->connecting = false;
  watch(c);
  TTCN_Logger::log(TTCN_Logger::DEBUG_TESTPORT,
                   "HTTP port %s: connection %d to %s:%d open", get_name(),
                   c->id, c->host.c_str(), c->port);
  int id = c->id;
  if (!c->out.empty()) {
    flush_out(c);
    if (!find(id))
      return;
  }
  if (notify)
    incoming_message(Connect__result(id));
}

void HTTPmsg__PT::connect_failed(Conn *c, const std::string &reason)
{
  if (notify)
    incoming_message(Connect__failed(CHARSTRING(c->host.size(), c->host.data()),
                                     c->port,
                                     CHARSTRING(reason.size(), reason.data())));
  else
    TTCN_warning("HTTP port %s: connection to %s:%d failed: %s", get_name(),
                 c->host.c_str(), c->port, reason.c_str());
  conns.erase(c->id);
  delete c;
}

void HTTPmsg__PT::outgoing_send(const Close &send_par)
{
  if (!send_par.client__id().ispresent()) {
    close_all();
    return;
  }
  const INTEGER &id = send_par.client__id()();
  Conn *c = id.is_native() ? find((int)id) : NULL;
  if (c)
    close_conn(c);
  else
    TTCN_Logger::log(TTCN_Logger::DEBUG_TESTPORT,
                     "HTTP port %s: Close of connection %s, which is not open",
                     get_name(), (const char *)int2str(id));
}

void HTTPmsg__PT::outgoing_send(const HTTPMessage &send_par)
{
  switch (send_par.get_selection()) {
  case HTTPMessage::ALT_request: {
    const HTTPRequest &r = send_par.request();
    std::string data = head_text(get_name(), r.method(), r.uri(),
                                 r.version__major(), r.version__minor(),
                                 r.header());
    data.append((const char *)r.body(), r.body().lengthof());
    if (!r.client__id().ispresent()) {
      TTCN_warning("HTTP port %s: request without client_id dropped", get_name());
      return;
    }
    const INTEGER &id = r.client__id()();
    send_request(id.is_native() ? (int)id : -1,
                 std::string((const char *)r.method(), r.method().lengthof()), data);
    break;
  }
  case HTTPMessage::ALT_request__binary: {
    const HTTPRequest__binary__body &r = send_par.request__binary();
    std::string data = head_text(get_name(), r.method(), r.uri(),
                                 r.version__major(), r.version__minor(),
                                 r.header());
    data.append((const char *)(const unsigned char *)r.body(), r.body().lengthof());
    if (!r.client__id().ispresent()) {
      TTCN_warning("HTTP port %s: request without client_id dropped", get_name());
      return;
    }
    const INTEGER &id = r.client__id()();
    send_request(id.is_native() ? (int)id : -1,
                 std::string((const char *)r.method(), r.method().lengthof()), data);
    break;
  }
  default:
    TTCN_warning("HTTP port %s: only requests can be sent; message dropped",
                 get_name());
  }
}

void HTTPmsg__PT::send_request(int client_id, const std::string &method,
                               const std::string &data)
{
  Conn *c = find(client_id);
  if (!c) {
    TTCN_warning("HTTP port %s: no open connection with client_id %d; "
                 "request dropped", get_name(), client_id);
    return;
  }
  if (c->awaiting) {
    TTCN_warning("HTTP port %s: connection %d still waits for a response; "
                 "request dropped", get_name(), client_id);
    return;
  }
  c->awaiting = true;
  c->answered = false;
  c->head_request = method == "HEAD";
  c->phase = P_HEAD;
  c->in.clear();
  c->body.clear();
  c->headers.clear();
  c->out += data;
  if (!c->connecting)
    flush_out(c);
}

void HTTPmsg__PT::flush_out(Conn *c)
{
  while (!c->out.empty()) {
    ssize_t n = ::send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      TTCN_Logger::log(TTCN_Logger::DEBUG_TESTPORT,
                       "HTTP port %s: connection %d: %ld bytes written",
                       get_name(), c->id, (long)n);
      c->out.erase(0, n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      break;
    write_failed(c, n < 0 ? strerror(errno) : "write failed");
    return;
  }
  watch(c);
}

// The peer may have answered before it went away (a 413 for a body it
// will not take, then a reset): the rest of the request is dropped and
// the connection is read on, so that the response, or the close before
// it, is reported as usual. After a complete response the connection is
// closed without a notice.
void HTTPmsg__PT::write_failed(Conn *c, const char *why)
{
  if (!c->awaiting) {
    TTCN_Logger::log(TTCN_Logger::DEBUG_TESTPORT,
                     "HTTP port %s: connection %d: %s after its response; "
                     "connection closed", get_name(), c->id, why);
    close_conn(c);
    return;
  }
  TTCN_Logger::log(TTCN_Logger::DEBUG_TESTPORT,
                   "HTTP port %s: connection %d: %s; %lu request octets not "
                   "written, the response is still read", get_name(), c->id,
                   why, (unsigned long)c->out.size());
  c->out.clear();
  watch(c);
}

void HTTPmsg__PT::Handle_Fd_Event(int fd, boolean is_readable,
                                  boolean is_writable, boolean is_error)
{
  std::map<int, Conn *>::iterator it = by_fd.find(fd);
  if (it == by_fd.end())
    return;
  Conn *c = it->second;
  int id = c->id;
  if (c->connecting) {
    if (c->write_watched && (is_writable || is_error))
      connect_done(c);
    return;
  }
  if (is_writable && !c->out.empty()) {
    flush_out(c);
    if (!find(id))
      return;
  }
  if (c->read_watched && (is_readable || is_error))
    read_input(c);
}

void HTTPmsg__PT::read_input(Conn *c)
{
  char buf[READ_CHUNK];
  ssize_t n = ::recv(c->fd, buf, sizeof buf, 0);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
      return;
    if (!c->awaiting && c->answered) {
      close_conn(c);
      return;
    }
    peer_gone(c, strerror(errno));
    return;
  }
  if (n == 0) {
    if (c->awaiting && c->phase == P_CLOSE) {
      if (deliver(c))
        close_conn(c);
    } else if (!c->awaiting && c->answered) {
      TTCN_Logger::log(TTCN_Logger::DEBUG_TESTPORT,
                       "HTTP port %s: connection %d closed by the peer after "
                       "its response", get_name(), c->id);
      close_conn(c);
    } else {
      peer_gone(c, "closed by the peer");
    }
    return;
  }
  if (!c->awaiting) {
    unasked(c, (size_t)n);
    return;
  }
  c->in.append(buf, n);
  parse(c);
}

bool HTTPmsg__PT::parse(Conn *c)
{
  for (;;) {
    switch (c->phase) {
    case P_HEAD: {
      // Leading empty lines before the status line are skipped.
      while (!c->in.empty() && (c->in[0] == '\n' ||
                                (c->in[0] == '\r' && c->in.size() > 1 &&
                                 c->in[1] == '\n')))
        c->in.erase(0, c->in[0] == '\n' ? 1 : 2);
      size_t end = std::string::npos, pos = 0;
      for (;;) {
        size_t nl = c->in.find('\n', pos);
        if (nl == std::string::npos)
          break;
        size_t next = nl + 1;
        if (next < c->in.size() && c->in[next] == '\n') {
          end = next + 1;
          break;
        }
        if (next + 1 < c->in.size() && c->in[next] == '\r' && c->in[next + 1] == '\n') {
          end = next + 2;
          break;
        }
        pos = next;
      }
      if (end == std::string::npos) {
        if (c->in.size() > MAX_HEAD) {
          protocol_error(c, "response head too long");
          return false;
        }
        return true;
      }
      std::string err;
      if (!parse_head(c, end, err)) {
        protocol_error(c, err);
        return false;
      }
      c->in.erase(0, end);
      if (c->status >= 100 && c->status < 200) {
        c->headers.clear();
        continue;
      }
      if (c->head_request || c->status == 204 || c->status == 304) {
        return deliver(c);
      }
      std::string te, cl;
      bool have_cl = false;
      for (size_t i = 0; i < c->headers.size(); ++i) {
        std::string n = lower(c->headers[i].first);
        if (n == "transfer-encoding") {
          te += ",";
          te += c->headers[i].second;
        } else if (n == "content-length") {
          std::vector<std::string> v = items(c->headers[i].second);
          if (v.empty()) {
            protocol_error(c, "empty Content-Length");
            return false;
          }
          for (size_t k = 0; k < v.size(); ++k) {
            if (!all_digits(v[k]) || v[k].size() > 15 || (have_cl && v[k] != cl)) {
              protocol_error(c, "invalid Content-Length");
              return false;
            }
            cl = v[k];
            have_cl = true;
          }
        }
      }
      std::vector<std::string> codings = items(te);
      if (!codings.empty()) {
        c->phase = lower(codings.back()) == "chunked" ? P_CHUNK_SIZE : P_CLOSE;
      } else if (have_cl) {
        c->remaining = strtoull(cl.c_str(), NULL, 10);
        if (c->remaining > MAX_BODY) {
          too_big(c, "a body of " + cl + " octets announced, more than the "
                   "bound of " + std::to_string(MAX_BODY) + " octets");
          return false;
        }
        c->phase = P_LENGTH;
      } else {
        c->phase = P_CLOSE;
      }
      continue;
    }
    case P_LENGTH: {
      size_t take = c->in.size() < c->remaining ? c->in.size() : (size_t)c->remaining;
      c->body.append(c->in, 0, take);
      c->in.erase(0, take);
      c->remaining -= take;
      if (c->remaining == 0) {
        return deliver(c);
      }
      return true;
    }
    case P_CHUNK_SIZE:
    case P_TRAILER: {
      size_t nl = c->in.find('\n');
      if (nl == std::string::npos) {
        if (c->in.size() > MAX_HEAD) {
          protocol_error(c, "chunk line too long");
          return false;
        }
        return true;
      }
      std::string line = c->in.substr(0, nl);
      c->in.erase(0, nl + 1);
      if (!line.empty() && line[line.size() - 1] == '\r')
        line.erase(line.size() - 1);
      if (c->phase == P_TRAILER) {
        if (line.empty()) {
          return deliver(c);
        }
        continue;
      }
      size_t semi = line.find(';');
      std::string hex = trim(line.substr(0, semi));
      if (hex.empty() || hex.size() > 12 ||
          hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        protocol_error(c, "invalid chunk size");
        return false;
      }
      c->remaining = strtoull(hex.c_str(), NULL, 16);
      if (c->remaining > MAX_BODY - c->body.size()) {
        too_big(c, "a chunk of " + std::to_string(c->remaining) + " octets (" +
                   hex + " hex) announced after " + std::to_string(c->body.size()) +
                   " body octets would pass the bound of " +
                   std::to_string(MAX_BODY) + " octets");
        return false;
      }
      c->phase = c->remaining == 0 ? P_TRAILER : P_CHUNK_DATA;
      continue;
    }
    case P_CHUNK_DATA: {
      size_t take = c->in.size() < c->remaining ? c->in.size() : (size_t)c->remaining;
      c->body.append(c->in, 0, take);
      c->in.erase(0, take);
      c->remaining -= take;
      if (c->remaining > 0)
        return true;
      c->phase = P_CHUNK_END;
      continue;
    }
    case P_CHUNK_END: {
      if (c->in.empty())
        return true;
      if (c->in[0] == '\n') {
        c->in.erase(0, 1);
      } else if (c->in[0] == '\r') {
        if (c->in.size() < 2)
          return true;
        if (c->in[1] != '\n') {
          protocol_error(c, "chunk not followed by CRLF");
          return false;
        }
        c->in.erase(0, 2);
      } else {
        protocol_error(c, "chunk not followed by CRLF");
        return false;
      }
      c->phase = P_CHUNK_SIZE;
      continue;
    }
    case P_CLOSE:
      if (c->in.size() > MAX_BODY - c->body.size()) {
        too_big(c, "more body octets received than the bound of " +
                   std::to_string(MAX_BODY) + " octets");
        return false;
      }
      c->body += c->in;
      c->in.clear();
      return true;
    }
  }
}

// Status line and header fields of the head in c->in[0, head_len).
bool HTTPmsg__PT::parse_head(Conn *c, size_t head_len, std::string &err)
{
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < head_len) {
    size_t nl = c->in.find('\n', pos);
    if (nl == std::string::npos || nl >= head_len)
      nl = head_len;
    std::string line = c->in.substr(pos, nl - pos);
    if (!line.empty() && line[line.size() - 1] == '\r')
      line.erase(line.size() - 1);
    pos = nl + 1;
    if (line.empty())
      break;
    lines.push_back(line);
  }
  if (lines.empty()) {
    err = "empty response head";
    return false;
  }
  const std::string &sl = lines[0];
  // "HTTP/" major "." minor SP 3-digit status [SP text]
  size_t p = 5;
  if (sl.compare(0, 5, "HTTP/") != 0) {
    err = "malformed status line";
    return false;
  }
  size_t dot = sl.find('.', p);
  size_t sp = sl.find(' ', p);
  if (dot == std::string::npos || sp == std::string::npos || dot > sp ||
      !all_digits(sl.substr(p, dot - p)) || !all_digits(sl.substr(dot + 1, sp - dot - 1)) ||
      dot - p > 3 || sp - dot - 1 > 3) {
    err = "malformed status line";
    return false;
  }
  std::string code = sl.substr(sp + 1, 3);
  if (code.size() != 3 || !all_digits(code) ||
      (sl.size() > sp + 4 && sl[sp + 4] != ' ')) {
    err = "malformed status line";
    return false;
  }
  c->v_major = atoi(sl.substr(p, dot - p).c_str());
  c->v_minor = atoi(sl.substr(dot + 1, sp - dot - 1).c_str());
  c->status = atoi(code.c_str());
  c->status_text = sl.size() > sp + 5 ? sl.substr(sp + 5) : std::string();
  c->headers.clear();
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string &l = lines[i];
    if (l[0] == ' ' || l[0] == '\t') {
      // Obsolete line folding: continues the previous value.
      if (c->headers.empty()) {
        err = "malformed header line";
        return false;
      }
      c->headers.back().second += " " + trim(l);
      continue;
    }
    size_t colon = l.find(':');
    if (colon == std::string::npos || colon == 0) {
      err = "malformed header line";
      return false;
    }
    c->headers.push_back(std::make_pair(l.substr(0, colon), trim(l.substr(colon + 1))));
  }
  return true;
}

bool HTTPmsg__PT::deliver(Conn *c)
{
  HeaderLines hl(NULL_VALUE);
  for (size_t i = 0; i < c->headers.size(); ++i)
    hl[(int)i] = HeaderLine(
        CHARSTRING(c->headers[i].first.size(), c->headers[i].first.data()),
        CHARSTRING(c->headers[i].second.size(), c->headers[i].second.data()));
  bool binary = false;
  for (size_t i = 0; i < c->body.size(); ++i)
    if ((unsigned char)c->body[i] >= 0x80) {
      binary = true;
      break;
    }
  CHARSTRING text(c->status_text.size(), c->status_text.data());
  int id = c->id;
  HTTPMessage msg;
  if (binary)
    msg.response__binary() = HTTPResponse__binary__body(
        id, c->v_major, c->v_minor, c->status, text, hl,
        OCTETSTRING(c->body.size(), (const unsigned char *)c->body.data()));
  else
    msg.response() = HTTPResponse(id, c->v_major, c->v_minor, c->status, text, hl,
                                  CHARSTRING(c->body.size(), c->body.data()));
  c->awaiting = false;
  c->answered = true;
  c->phase = P_HEAD;
  c->body.clear();
  c->headers.clear();
  incoming_message(msg);
  if (c->in.empty())
    return true;
  unasked(c, c->in.size());
  return false;
}

void HTTPmsg__PT::unasked(Conn *c, size_t octets)
{
  int id = c->id;
  bool answered = c->answered;
  TTCN_warning("HTTP port %s: connection %d: %lu octets received with no "
               "request outstanding; connection closed", get_name(), id,
               (unsigned long)octets);
  close_conn(c);
  if (notify && !answered)
    incoming_message(Peer__closed(id));
}

void HTTPmsg__PT::protocol_error(Conn *c, const std::string &what)
{
  std::string m = "invalid HTTP response: " + what;
  TTCN_warning("HTTP port %s: connection %d: %s; connection closed", get_name(),
               c->id, m.c_str());
  HTTPMessage msg;
  msg.erronous__msg() = HTTPErrorMessage(c->id, CHARSTRING(m.size(), m.data()));
  close_conn(c);
  incoming_message(msg);
}

void HTTPmsg__PT::too_big(Conn *c, const std::string &what)
{
  TTCN_warning("HTTP port %s: connection %d: response too large (%s); "
               "connection closed, nothing delivered", get_name(), c->id,
               what.c_str());
  close_conn(c);
}

void HTTPmsg__PT::peer_gone(Conn *c, const char *why)
{
  int id = c->id;
  if (notify)
    TTCN_Logger::log(TTCN_Logger::DEBUG_TESTPORT,
                     "HTTP port %s: connection %d: %s before a complete response",
                     get_name(), id, why);
  else
    TTCN_warning("HTTP port %s: connection %d: %s before a complete response",
                 get_name(), id, why);
  close_conn(c);
  if (notify)
    incoming_message(Peer__closed(id));
}

void HTTPmsg__PT::close_conn(Conn *c)
{
  if (c->fd >= 0) {
    if (c->read_watched || c->write_watched)
      Handler_Remove_Fd(c->fd);
    by_fd.erase(c->fd);
    ::close(c->fd);
  }
  conns.erase(c->id);
  delete c;
}

void HTTPmsg__PT::close_all()
{
  while (!conns.empty())
    close_conn(conns.begin()->second);
}

} // namespace HTTPmsg__PortType
