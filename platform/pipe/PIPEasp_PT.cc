// Child-process test port.
//
// One child at a time. The command line is split at white space and run
// with execvp (no shell). The child gets its own process group, fresh signal
// dispositions and only the three pipes as descriptors. When execvp fails,
// the child writes "<program>: <error>" to its stderr and exits with 127, as
// a shell would. The port learns the error through a close-on-exec pipe that
// it reads right after fork (end of file there: the program runs), warns,
// naming program and error, and closes the child's stdin. Parent ends are
// non-blocking and served by the executor's fd handlers; a pidfd reports the
// child's exit and the port's timer drives the end of its group, so nothing
// waits on the child outside unmap, a start that comes while its group is
// being ended, and each start until the child has called execvp.
//
// Background run: each line of stdout/stderr becomes one ASP_PStdout or
// ASP_PStderr (without its newline; a last unterminated line is delivered
// when the stream ends); each ASP_PStdin is written followed by a newline.
// A line longer than MAX_LINE octets is cut there, with one warning: its
// first MAX_LINE octets arrive as a line, the rest of it is dropped.
// Synchronous run: the stdin text is written and stdin closed; when the child
// has ended one ASP_PResult carries all of stdout and stderr (one final
// newline removed from each) and the exit status (128 + signal number for a
// child killed by a signal).
//
// Each read event takes at most one chunk from a pipe and hands over at most
// LINES_PER_EVENT lines; complete lines left over go out on later timer
// events, and the pipes are not read until they have. So a child that writes
// without pause cannot keep the executor from its timers, however much the
// queue logs. The output kept of a child (what is buffered and its messages
// queued that the test has not taken yet, each charged with its queue
// overhead; what earlier children left queued is not charged to it) is
// bounded by MAX_KEPT: at the bound the port stops reading the child's
// pipes, so the child blocks, and warns once per child. A background child
// is read again once the test has taken lines enough that less than half
// the bound is queued; a line being collected never holds that up, as it is
// cut at MAX_LINE. A synchronous run stays blocked (its output is only
// delivered at its end).
//
// A stopped or halted port reads nothing from its child and does not look
// at its exit (the child blocks on its pipes); start reads again. So no
// message is ever handed to a port that is not started.
//
// When the child has ended, whatever is left of its process group is ended
// too (SIGTERM, a grace of TERM_GRACE_S, then SIGKILL and a wait of at most
// KILL_WAIT_S, both by the clock) before the child is reaped, so the group
// id cannot name another group yet. That runs on the port's timer, also
// while the port is stopped, so the component's timers keep their time;
// meanwhile the pipes are not read, and the child's end (its last lines or
// its result) is delivered once the group has ended and the port is
// started. A start of another program meanwhile waits here until the group
// has ended. Unmap closes stdin and ends the child and its group the same
// way, waiting here.

#include "PIPEasp_PT.hh"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace PIPEasp__PortType {

namespace {

// Ending a process group: the grace after SIGTERM, the wait after SIGKILL
// (both by the clock), and the first and longest wait between two looks at
// the group (each look reads all of /proc).
const double TERM_GRACE_S = 0.5;
const double KILL_WAIT_S = 2.0;
const double END_POLL_MIN_S = 0.001;
const double END_POLL_MAX_S = 0.05;
const size_t READ_CHUNK = 65536;
const size_t MAX_KEPT = 64 * 1024 * 1024;
const size_t MAX_LINE = 16 * 1024 * 1024;
const size_t LINES_PER_EVENT = 256;
// Memory of one queued line besides its text: queue item, message, string.
const size_t MSG_OVERHEAD = 128;
const double POLL_S = 0.05;
// Interval of the timer that hands over left-over lines.
const double BATCH_S = 0.0001;

std::vector<std::string> split_words(const char *s)
{
  std::vector<std::string> words;
  std::string cur;
  for (; *s; ++s) {
    if (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\v' ||
        *s == '\f') {
      if (!cur.empty()) {
        words.push_back(cur);
        cur.clear();
      }
    } else {
      cur += *s;
    }
  }
  if (!cur.empty())
    words.push_back(cur);
  return words;
}

void set_nonblock(int fd)
{
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0)
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// True once `pid`, a child not reaped yet, has ended.
bool leader_exited(pid_t pid)
{
  siginfo_t si;
  memset(&si, 0, sizeof si);
  return waitid(P_PID, pid, &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         si.si_pid == pid;
}

// True while a process of group `pgid` still runs. Members that are already
// zombies count as gone: they are orphans now, left to init to reap.
bool group_running(pid_t pgid)
{
  if (kill(-pgid, 0) < 0 && errno == ESRCH)
    return false;
  DIR *d = opendir("/proc");
  if (d == NULL)
    return true;
  bool running = false;
  struct dirent *e;
  while (!running && (e = readdir(d)) != NULL) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9')
      continue;
    char path[64], buf[512];
    snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      continue;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
      continue;
    buf[n] = '\0';
    const char *p = strrchr(buf, ')');
    char state;
    int ppid, pgrp;
    if (p != NULL && sscanf(p + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 &&
        pgrp == (int)pgid && state != 'Z' && state != 'X')
      running = true;
  }
  closedir(d);
  return running;
}

// True once child `pid` (not reaped yet) has ended and no process of its
// group runs.
bool group_ended(pid_t pid)
{
  return leader_exited(pid) && !group_running(pid);
}

double mono_now()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

// write() that turns a closed reader into EPIPE without raising SIGPIPE.
ssize_t write_nosigpipe(int fd, const char *data, size_t len)
{
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  ssize_t n;
  do {
    n = write(fd, data, len);
  } while (n < 0 && errno == EINTR);
  int saved = errno;
  if (n < 0 && errno == EPIPE && !was_pending) {
    struct timespec zero = {0, 0};
    sigtimedwait(&pipe_set, NULL, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, NULL);
  errno = saved;
  return n;
}

// Closes every descriptor from 3 up but `keep`.
void close_fds_but(int keep)
{
#ifdef SYS_close_range
  if ((keep <= 3 || syscall(SYS_close_range, 3U, (unsigned)keep - 1, 0U) == 0) &&
      syscall(SYS_close_range, (unsigned)keep + 1, ~0U, 0U) == 0)
    return;
#endif
  long maxfd = sysconf(_SC_OPEN_MAX);
  for (long fd = 3; fd < (maxfd > 0 ? maxfd : 1024); ++fd)
    if (fd != keep)
      close((int)fd);
}

// The errno of a failed execvp that the child wrote to `fd`; 0 at the end
// of file, when the program started.
int read_exec_errno(int fd)
{
  int e = 0;
  size_t got = 0;
  while (got < sizeof e) {
    ssize_t n = read(fd, (char *)&e + got, sizeof e - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    got += (size_t)n;
  }
  return got == sizeof e ? e : 0;
}

} // namespace


PIPEasp__PT::PIPEasp__PT(const char *par_port_name)
  : PIPEasp__PT_BASE(par_port_name), pid(-1), pidfd(-1), fd_in(-1),
    sync_run(false), mapped(false), started(false),
    close_in_after_flush(false), in_watched(false), pidfd_watched(false),
    paused(false), warned(false), end_phase(END_NONE), end_deadline(0.0),
    end_poll(0.0), timer_s(0.0), queued_cost(0)
{
  out.is_err = false;
  err.is_err = true;
  out.fd = err.fd = -1;
  out.watched = err.watched = false;
  reset_streams();
}

PIPEasp__PT::~PIPEasp__PT()
{
  // Last resort when the component ends without unmapping.
  mapped = false;
  terminate_child();
}

void PIPEasp__PT::set_parameter(const char *parameter_name,
                                const char * /*parameter_value*/)
{
  TTCN_warning("PIPEasp port %s: unknown parameter %s ignored", get_name(),
               parameter_name);
}

void PIPEasp__PT::user_map(const char * /*system_port*/, Map_Params &)
{
  mapped = true;
  update_handlers();
}

void PIPEasp__PT::user_unmap(const char * /*system_port*/, Map_Params &)
{
  terminate_child();
  mapped = false;
  update_handlers();
}

void PIPEasp__PT::user_start()
{
  started = true;
  update_handlers();
}

void PIPEasp__PT::user_stop()
{
  started = false;
  update_handlers();
}

void PIPEasp__PT::reset_streams()
{
  for (Stream *s : {&out, &err}) {
    s->buf.clear();
    s->clean = 0;
    s->cutting = false;
    s->more = false;
  }
}

// Adds or removes the read handler of fd as wanted.
void PIPEasp__PT::watch(int fd, bool &on, bool want)
{
  if (fd < 0 || !mapped)
    want = false;
  if (on == want)
    return;
  if (want)
    Handler_Add_Fd_Read(fd);
  else if (mapped)
    Handler_Remove_Fd_Read(fd);
  on = want;
}

// Handlers for the state the port is in: the pipes are read while the port
// is started, the output is below its bound, no lines are left over and the
// child has not ended; its exit is watched while the port is started. The
// timer drives the end of the child's group (also while the port is
// stopped) and delivers the child's end once the port is started; else it
// hands over left-over lines, or checks a paused child (and the exit
// without a pidfd).
void PIPEasp__PT::update_handlers()
{
  bool active = mapped && started;
  bool ending = end_phase != END_NONE;
  bool backlog = out.more || err.more;
  bool read = active && !paused && !backlog && !ending;
  watch(out.fd, out.watched, read);
  watch(err.fd, err.watched, read);
  watch(pidfd, pidfd_watched, active && !ending);
  double want = 0.0;
  if (end_phase == END_TERM || end_phase == END_KILL)
    want = end_poll;
  else if (ending)
    want = active ? BATCH_S : 0.0;
  else if (active && backlog)
    want = BATCH_S;
  else if (active && pid > 0 && (pidfd < 0 || (paused && !sync_run)))
    want = POLL_S;
  if (!mapped || want == timer_s)
    return;
  timer_s = want;
  if (want > 0.0)
    Handler_Set_Timer(want, FALSE, TRUE, TRUE);
  else
    Handler_Set_Timer(0.0);
}

void PIPEasp__PT::close_stream(Stream &s)
{
  if (s.fd < 0)
    return;
  watch(s.fd, s.watched, false);
  s.watched = false;
  close(s.fd);
  s.fd = -1;
}

void PIPEasp__PT::close_pidfd()
{
  if (pidfd < 0)
    return;
  watch(pidfd, pidfd_watched, false);
  pidfd_watched = false;
  close(pidfd);
  pidfd = -1;
}

bool PIPEasp__PT::start_child(const char *command, bool sync)
{
  if (pid > 0 && end_phase == END_NONE)
    child_exited(); // it may have ended before its exit event was handled
  if (pid > 0 && end_phase != END_NONE) {
    // Its group is being ended: that is finished first.
    wait_group_end();
    reap_and_finish();
  }
  if (pid > 0) {
    TTCN_warning("PIPEasp port %s: %s (pid %d) is still running; "
                 "request to run \"%s\" refused",
                 get_name(), sync_run ? "a synchronous run" : "a background program",
                 (int)pid, command);
    return false;
  }
  std::vector<std::string> words = split_words(command);
  if (words.empty()) {
    TTCN_warning("PIPEasp port %s: empty command line refused", get_name());
    return false;
  }
  std::vector<char *> argv;
  for (size_t i = 0; i < words.size(); ++i)
    argv.push_back(const_cast<char *>(words[i].c_str()));
  argv.push_back(NULL);

  // Lines the previous child left over go out before any of this one; the
  // new child is charged only with its own output.
  size_t all = (size_t)-1;
  emit_lines(out, all);
  emit_lines(err, all);
  reset_streams();
  queued.clear();
  queued_cost = 0;

  int p_in[2], p_out[2], p_err[2], p_exec[2];
  int exec_errno;
  if (pipe2(p_in, O_CLOEXEC) < 0)
    goto fail0;
  if (pipe2(p_out, O_CLOEXEC) < 0)
    goto fail1;
  if (pipe2(p_err, O_CLOEXEC) < 0)
    goto fail2;
  if (pipe2(p_exec, O_CLOEXEC) < 0)
    goto fail3;

  pid = fork();
  if (pid < 0)
    goto fail4;
  if (pid == 0) {
    // Child: async-signal-safe calls only.
    setpgid(0, 0);
    dup2(p_in[0], 0);
    dup2(p_out[1], 1);
    dup2(p_err[1], 2);
    close_fds_but(p_exec[1]);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
      sigaction(sig, &sa, NULL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    execvp(argv[0], argv.data());
    int e = errno;
    while (write(p_exec[1], &e, sizeof e) < 0 && errno == EINTR) {
    }
    const char *err = strerror(e);
    (void)!write(2, argv[0], strlen(argv[0]));
    (void)!write(2, ": ", 2);
    (void)!write(2, err, strlen(err));
    (void)!write(2, "\n", 1);
    _exit(127);
  }

  setpgid(pid, pid); // also done by the child; whichever comes first
  close(p_in[0]);
  close(p_out[1]);
  close(p_err[1]);
  close(p_exec[1]);
  exec_errno = read_exec_errno(p_exec[0]);
  close(p_exec[0]);
  fd_in = p_in[1];
  out.fd = p_out[0];
  err.fd = p_err[0];
  set_nonblock(fd_in);
  set_nonblock(out.fd);
  set_nonblock(err.fd);
  sync_run = sync;
  close_in_after_flush = false;
  in_watched = false;
  paused = false;
  warned = false;
  in_buf.clear();
#ifdef SYS_pidfd_open
  pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
#else
  pidfd = -1;
#endif
  update_handlers();
  TTCN_Logger::log(TTCN_Logger::DEBUG_TESTPORT,
                   "PIPEasp port %s: started pid %d (%s): %s", get_name(),
                   (int)pid, sync ? "synchronous" : "background", command);
  if (exec_errno != 0) {
    // The child says so on its stderr and ends by itself; nobody reads its
    // input.
    close_stdin();
    TTCN_warning("PIPEasp port %s: cannot start \"%s\": %s: %s", get_name(),
                 command, argv[0], strerror(exec_errno));
  }
  return true;

fail4:
  close(p_exec[0]);
  close(p_exec[1]);
fail3:
  close(p_err[0]);
  close(p_err[1]);
fail2:
  close(p_out[0]);
  close(p_out[1]);
fail1:
  close(p_in[0]);
  close(p_in[1]);
fail0:
  TTCN_warning("PIPEasp port %s: cannot start \"%s\": %s", get_name(), command,
               strerror(errno));
  pid = -1;
  return false;
}

void PIPEasp__PT::outgoing_send(const PIPEasp__Types::ASP__PExecute &send_par)
{
  if (!start_child(send_par.command(), true))
    return;
  in_buf.assign((const char *)send_par.stdin_(), send_par.stdin_().lengthof());
  close_in_after_flush = true;
  flush_stdin();
}

void PIPEasp__PT::outgoing_send(
  const PIPEasp__Types::ASP__PExecuteBackground &send_par)
{
  start_child(send_par.command(), false);
}

void PIPEasp__PT::outgoing_send(const PIPEasp__Types::ASP__PStdin &send_par)
{
  if (pid <= 0 || sync_run || fd_in < 0) {
    TTCN_warning("PIPEasp port %s: no background program reads standard "
                 "input; line dropped",
                 get_name());
    return;
  }
  bool idle = in_buf.empty();
  in_buf.append((const char *)send_par.stdin_(), send_par.stdin_().lengthof());
  in_buf += '\n';
  if (idle)
    flush_stdin();
}

void PIPEasp__PT::flush_stdin()
{
  if (fd_in < 0)
    return;
  while (!in_buf.empty()) {
    ssize_t n = write_nosigpipe(fd_in, in_buf.data(), in_buf.size());
    if (n > 0) {
      in_buf.erase(0, (size_t)n);
      continue;
    }
    if (n < 0 && errno == EAGAIN) {
      if (!in_watched) {
        Handler_Add_Fd_Write(fd_in);
        in_watched = true;
      }
      return;
    }
    TTCN_warning("PIPEasp port %s: child's standard input is closed (%s); "
                 "%lu bytes dropped",
                 get_name(), n < 0 ? strerror(errno) : "short write",
                 (unsigned long)in_buf.size());
    in_buf.clear();
    close_stdin();
    return;
  }
  if (in_watched) {
    Handler_Remove_Fd_Write(fd_in);
    in_watched = false;
  }
  if (close_in_after_flush)
    close_stdin();
}

void PIPEasp__PT::close_stdin()
{
  if (fd_in < 0)
    return;
  if (in_watched && mapped)
    Handler_Remove_Fd_Write(fd_in);
  in_watched = false;
  close(fd_in);
  fd_in = -1;
}

// Hands over up to `budget` lines of s (fewer as the budget runs out); at
// the end of the stream its last unterminated line too.
void PIPEasp__PT::emit_lines(Stream &s, size_t &budget)
{
  const char *d = s.buf.data();
  size_t size = s.buf.size(), start = 0;
  bool partial = false;
  for (;;) {
    if (s.cutting) {
      const void *nl = memchr(d + start, '\n', size - start);
      if (nl == NULL) {
        start = size;
        break;
      }
      start = (const char *)nl - d + 1;
      s.cutting = false;
      continue;
    }
    if (budget == 0 || start == size)
      break;
    size_t from = start == 0 ? s.clean : start;
    const void *p = memchr(d + from, '\n', size - from);
    size_t len = p != NULL ? (size_t)((const char *)p - d) - start : size - start;
    if (len > MAX_LINE) {
      queue_line(d + start, MAX_LINE, s.is_err);
      TTCN_warning("PIPEasp port %s: a line of more than %lu octets on "
                   "standard %s of pid %d cut at that length; the rest of "
                   "the line is dropped", get_name(), (unsigned long)MAX_LINE,
                   s.is_err ? "error" : "output", (int)pid);
      start += MAX_LINE;
      s.cutting = true;
    } else if (p != NULL) {
      queue_line(d + start, len, s.is_err);
      start += len + 1;
    } else if (s.fd < 0) {
      queue_line(d + start, len, s.is_err);
      start = size;
    } else {
      partial = true;
      break;
    }
    --budget;
  }
  s.buf.erase(0, start);
  s.clean = partial ? s.buf.size() : 0;
  s.more = !partial && !s.buf.empty();
}

// Hands over one event's share of lines.
void PIPEasp__PT::emit_batch()
{
  size_t budget = LINES_PER_EVENT;
  emit_lines(out, budget);
  emit_lines(err, budget);
}

void PIPEasp__PT::queue_line(const char *data, size_t len, bool is_err)
{
  CHARSTRING line((int)len, data);
  unsigned int before = msg_tail_count;
  if (is_err)
    incoming_message(PIPEasp__Types::ASP__PStderr(line));
  else
    incoming_message(PIPEasp__Types::ASP__PStdout(line));
  note_queued(before, len);
}

// Charges a message that incoming_message queued.
void PIPEasp__PT::note_queued(unsigned int tail_before, size_t octets)
{
  if (msg_tail_count == tail_before)
    return;
  Queued q = {msg_tail_count, octets + MSG_OVERHEAD};
  queued.push_back(q);
  queued_cost += q.cost;
}

// Output kept: buffered octets and the messages still in the queue. The
// test takes messages from the head only (clearing the queue counts as
// taking them), so the count of messages taken tells which of ours have
// gone.
size_t PIPEasp__PT::kept()
{
  if (!queued.empty() && msg_tail_count < queued.back().seq) {
    // The queue was started anew (a new activation of the port).
    queued.clear();
    queued_cost = 0;
  }
  while (!queued.empty() && msg_head_count >= queued.front().seq) {
    queued_cost -= queued.front().cost;
    queued.pop_front();
  }
  return queued_cost + out.buf.size() + err.buf.size();
}

void PIPEasp__PT::check_bound()
{
  if (paused || pid <= 0 || (out.fd < 0 && err.fd < 0))
    return;
  size_t k = kept();
  if (k < MAX_KEPT)
    return;
  paused = true;
  if (!warned) {
    warned = true;
    TTCN_warning("PIPEasp port %s: %lu octets of output of pid %d kept (%s); "
                 "its pipes are not read %s, so it blocks", get_name(),
                 (unsigned long)k, (int)pid,
                 sync_run ? "a synchronous run" : "lines not yet received",
                 sync_run ? "any more" : "until the test takes its lines");
  }
}

// A paused background child is read again once less than half the bound
// is queued. What is buffered does not count: it holds no complete line
// once the lines left over have gone out, and a line being collected is
// cut at MAX_LINE, so waiting for it could wait for ever.
void PIPEasp__PT::check_resume()
{
  if (!paused || sync_run)
    return;
  kept();
  if (queued_cost >= MAX_KEPT / 2)
    return;
  paused = false;
  TTCN_Logger::log(TTCN_Logger::DEBUG_TESTPORT,
                   "PIPEasp port %s: reading the output of pid %d again",
                   get_name(), (int)pid);
}

ssize_t PIPEasp__PT::read_stream(Stream &s)
{
  char chunk[READ_CHUNK];
  ssize_t n;
  do {
    n = read(s.fd, chunk, sizeof chunk);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    s.buf.append(chunk, (size_t)n);
    return n;
  }
  if (n < 0 && errno == EAGAIN)
    return -1;
  // End of stream (or a read error, treated alike).
  close_stream(s);
  return 0;
}

// Takes what the ended child left in a pipe: at most the pipe's capacity,
// so that a leftover that keeps writing cannot hold us here.
void PIPEasp__PT::drain_stream(Stream &s)
{
  if (s.fd < 0)
    return;
  int cap = fcntl(s.fd, F_GETPIPE_SZ);
  size_t left = cap > 0 ? (size_t)cap : READ_CHUNK;
  while (s.fd >= 0) {
    ssize_t n = read_stream(s);
    if (n <= 0 || (size_t)n >= left)
      return;
    left -= (size_t)n;
  }
}

void PIPEasp__PT::Handle_Fd_Event(int fd, boolean is_readable,
                                  boolean is_writable, boolean is_error)
{
  if (fd < 0)
    return;
  if (fd == pidfd) {
    child_exited();
  } else if (fd == out.fd || fd == err.fd) {
    Stream &s = fd == out.fd ? out : err;
    read_stream(s);
    if (!sync_run) {
      size_t budget = LINES_PER_EVENT;
      emit_lines(s, budget);
    }
    check_bound();
  } else if (fd == fd_in) {
    flush_stdin();
  }
  update_handlers();
  (void)is_readable;
  (void)is_writable;
  (void)is_error;
}

void PIPEasp__PT::Handle_Timeout(double)
{
  if (!mapped)
    return;
  if (end_phase == END_TERM || end_phase == END_KILL) {
    if (end_step())
      end_phase = END_DONE;
  }
  if (end_phase == END_DONE && started) {
    end_phase = END_NONE;
    reap_and_finish();
    return;
  }
  if (end_phase != END_NONE || !started) {
    update_handlers();
    return;
  }
  if (out.more || err.more) {
    emit_batch();
    check_bound();
  } else {
    if (pid > 0 && pidfd < 0)
      child_exited();
    check_resume();
  }
  update_handlers();
}

// Called when the child may have ended. What is left of its group is ended
// before the child is reaped and its end delivered.
void PIPEasp__PT::child_exited()
{
  if (pid <= 0 || end_phase != END_NONE)
    return;
  siginfo_t si;
  memset(&si, 0, sizeof si);
  int r;
  do {
    r = waitid(P_PID, pid, &si, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r == 0 && si.si_pid != pid)
    return; // still running
  if (r < 0) {
    TTCN_warning("PIPEasp port %s: exit status of pid %d lost: %s", get_name(),
                 (int)pid, strerror(errno));
    finish(-1);
  } else if (group_ended(pid)) {
    reap_and_finish();
  } else {
    begin_end();
    update_handlers();
  }
}

// Sends SIGTERM to the child and its group (whose id is the child's pid;
// the child is not reaped yet, so the id cannot name another group).
void PIPEasp__PT::begin_end()
{
  kill(-pid, SIGTERM);
  kill(pid, SIGTERM);
  end_phase = END_TERM;
  end_deadline = mono_now() + TERM_GRACE_S;
  end_poll = END_POLL_MIN_S;
}

// One look at the group being ended; SIGKILL once the grace is over. True
// when nothing of it runs any more, or (with a warning) when the wait after
// SIGKILL is over. Otherwise end_poll is the wait until the next look.
bool PIPEasp__PT::end_step()
{
  if (group_ended(pid))
    return true;
  double now = mono_now();
  if (now >= end_deadline) {
    if (end_phase == END_KILL) {
      if (leader_exited(pid))
        TTCN_warning("PIPEasp port %s: processes of group %d did not end "
                     "after SIGKILL", get_name(), (int)pid);
      else
        TTCN_warning("PIPEasp port %s: pid %d or its group did not end after "
                     "SIGKILL", get_name(), (int)pid);
      return true;
    }
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    end_phase = END_KILL;
    end_deadline = now + KILL_WAIT_S;
    end_poll = END_POLL_MIN_S;
    return false;
  }
  end_poll = end_poll * 2 < END_POLL_MAX_S ? end_poll * 2 : END_POLL_MAX_S;
  if (end_poll > end_deadline - now)
    end_poll = end_deadline - now;
  if (end_poll < END_POLL_MIN_S)
    end_poll = END_POLL_MIN_S;
  return false;
}

// Waits here, without returning to the executor, until the group being
// ended has ended.
void PIPEasp__PT::wait_group_end()
{
  while (end_phase == END_TERM || end_phase == END_KILL) {
    if (end_step())
      break;
    struct timespec ts;
    ts.tv_sec = (time_t)end_poll;
    ts.tv_nsec = (long)((end_poll - (double)ts.tv_sec) * 1e9);
    nanosleep(&ts, NULL);
  }
  end_phase = END_NONE;
}

void PIPEasp__PT::reap_and_finish()
{
  int status = -1;
  pid_t w;
  do {
    w = waitpid(pid, &status, WNOHANG);
  } while (w < 0 && errno == EINTR);
  if (w != pid)
    status = -1;
  finish(status);
}

void PIPEasp__PT::finish(int status)
{
  // The child has ended: everything it wrote is in the pipes now. Take what
  // is there without waiting for an end of stream that a leftover might
  // hold back.
  drain_stream(out);
  drain_stream(err);
  close_stream(out);
  close_stream(err);
  close_stdin();
  close_pidfd();
  int code;
  if (status == -1)
    code = -1;
  else if (WIFEXITED(status))
    code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    code = 128 + WTERMSIG(status);
  else
    code = -1;
  TTCN_Logger::log(TTCN_Logger::DEBUG_TESTPORT,
                   "PIPEasp port %s: pid %d ended, status %d", get_name(),
                   (int)pid, code);
  bool was_sync = sync_run;
  pid = -1;
  sync_run = false;
  paused = false;
  in_buf.clear();
  if (was_sync) {
    std::string &o = out.buf, &e = err.buf;
    if (!o.empty() && o[o.size() - 1] == '\n')
      o.erase(o.size() - 1);
    if (!e.empty() && e[e.size() - 1] == '\n')
      e.erase(e.size() - 1);
    PIPEasp__Types::ASP__PResult res(CHARSTRING((int)o.size(), o.data()),
                                     CHARSTRING((int)e.size(), e.data()),
                                     INTEGER(code));
    size_t octets = o.size() + e.size();
    reset_streams();
    unsigned int before = msg_tail_count;
    incoming_message(res);
    note_queued(before, octets);
  } else {
    emit_batch();
  }
  update_handlers();
}

void PIPEasp__PT::terminate_child()
{
  close_stdin();
  close_stream(out);
  close_stream(err);
  if (pid > 0) {
    if (end_phase == END_NONE && !group_ended(pid))
      begin_end();
    wait_group_end();
    pid_t r;
    int status;
    do {
      r = waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    TTCN_Logger::log(TTCN_Logger::DEBUG_TESTPORT,
                     "PIPEasp port %s: pid %d terminated", get_name(),
                     (int)pid);
  }
  close_pidfd();
  pid = -1;
  sync_run = false;
  paused = false;
  close_in_after_flush = false;
  in_buf.clear();
  reset_streams();
  update_handlers();
}

} // namespace PIPEasp__PortType
