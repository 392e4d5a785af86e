// Child-process test port.
//
// One child at a time. The command line is split at white space and run
// with execvp (no shell). The child gets its own process group, fresh signal
// dispositions and only the three pipes as descriptors. Parent ends are
// non-blocking and served by the executor's fd handlers; a pidfd reports the
// child's exit, so nothing ever waits on the child outside unmap.
//
// Background run: each line of stdout/stderr becomes one ASP_PStdout or
// ASP_PStderr (without its newline; a last unterminated line is delivered
// when the stream ends); each ASP_PStdin is written followed by a newline.
// Synchronous run: the stdin text is written and stdin closed; when the child
// has ended one ASP_PResult carries all of stdout and stderr (one final
// newline removed from each) and the exit status (128 + signal number for a
// child killed by a signal).
//
// Each read event takes at most one chunk from a pipe, so a child that
// writes without pause cannot keep the executor from its timers. The output
// kept (what is buffered and the lines queued that the test has not taken
// yet, each charged with its queue overhead) is bounded by MAX_KEPT: at the
// bound the port stops reading the child's pipes, so the child blocks, and
// warns once per child. A background child is read again once the test has
// taken enough of its lines; a synchronous run stays blocked (its output is
// only delivered at its end).
//
// Unmap closes stdin, sends SIGTERM to the child's process group, waits a
// short grace, then SIGKILLs whatever is left and reaps the child.

#include "PIPEasp_PT.hh"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace PIPEasp__PortType {

namespace {

const double TERM_GRACE_S = 0.5;
const double KILL_WAIT_S = 2.0;
const size_t READ_CHUNK = 65536;
const size_t MAX_KEPT = 64 * 1024 * 1024;
// Memory of one queued line besides its text: queue item, message, string.
const size_t MSG_OVERHEAD = 128;
const double POLL_S = 0.05;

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

// Waits up to `seconds` for the child to end (without reaping it).
bool wait_exit(pid_t pid, int pidfd, double seconds)
{
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    double left = seconds - (now.tv_sec - start.tv_sec) -
                  (now.tv_nsec - start.tv_nsec) / 1e9;
    if (left <= 0)
      return false;
    if (pidfd >= 0) {
      struct pollfd p = {pidfd, POLLIN, 0};
      int r = poll(&p, 1, (int)(left * 1000) + 1);
      if (r > 0)
        return true;
      if (r < 0 && errno != EINTR)
        return false;
    } else {
      siginfo_t si;
      memset(&si, 0, sizeof si);
      if (waitid(P_PID, pid, &si, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          si.si_pid == pid)
        return true;
      struct timespec ts = {0, 10 * 1000 * 1000};
      nanosleep(&ts, NULL);
    }
  }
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

// Waits up to `seconds` until no process of group `pgid` runs.
void wait_group_gone(pid_t pgid, double seconds)
{
  struct timespec ts = {0, 5 * 1000 * 1000};
  for (int i = 0; i < (int)(seconds * 200); ++i) {
    if (!group_running(pgid))
      return;
    nanosleep(&ts, NULL);
  }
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

} // namespace

PIPEasp__PT::PIPEasp__PT(const char *par_port_name)
  : PIPEasp__PT_BASE(par_port_name), pid(-1), pidfd(-1), fd_in(-1),
    fd_out(-1), fd_err(-1), sync_run(false), mapped(false),
    close_in_after_flush(false), in_watched(false), reading(false),
    paused(false), warned(false), polling(false), queued_cost(0)
{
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
}

void PIPEasp__PT::user_unmap(const char * /*system_port*/, Map_Params &)
{
  terminate_child();
  mapped = false;
  polling = false;
}

void PIPEasp__PT::user_start() {}

void PIPEasp__PT::user_stop()
{
  // Stopping the port clears its queue.
  queued.clear();
  queued_cost = 0;
}

// Closes stdout or stderr of the child.
void PIPEasp__PT::close_stream(int &fd)
{
  if (fd < 0)
    return;
  if (mapped && reading)
    Handler_Remove_Fd_Read(fd);
  close(fd);
  fd = -1;
}

// Closes the pidfd.
void PIPEasp__PT::close_fd(int &fd)
{
  if (fd < 0)
    return;
  if (mapped)
    Handler_Remove_Fd_Read(fd);
  close(fd);
  fd = -1;
}

bool PIPEasp__PT::start_child(const char *command, bool sync)
{
  if (pid > 0) // it may have ended before its exit event was handled
    child_exited();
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

  int p_in[2], p_out[2], p_err[2];
  if (pipe2(p_in, O_CLOEXEC) < 0)
    goto fail0;
  if (pipe2(p_out, O_CLOEXEC) < 0)
    goto fail1;
  if (pipe2(p_err, O_CLOEXEC) < 0)
    goto fail2;

  pid = fork();
  if (pid < 0)
    goto fail3;
  if (pid == 0) {
    // Child: async-signal-safe calls only.
    setpgid(0, 0);
    dup2(p_in[0], 0);
    dup2(p_out[1], 1);
    dup2(p_err[1], 2);
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0)
#endif
    {
      long maxfd = sysconf(_SC_OPEN_MAX);
      for (long fd = 3; fd < (maxfd > 0 ? maxfd : 1024); ++fd)
        close((int)fd);
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
      sigaction(sig, &sa, NULL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    execvp(argv[0], argv.data());
    const char *err = strerror(errno);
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
  fd_in = p_in[1];
  fd_out = p_out[0];
  fd_err = p_err[0];
  set_nonblock(fd_in);
  set_nonblock(fd_out);
  set_nonblock(fd_err);
  sync_run = sync;
  close_in_after_flush = false;
  in_watched = false;
  reading = true;
  paused = false;
  warned = false;
  in_buf.clear();
  out_buf.clear();
  err_buf.clear();
#ifdef SYS_pidfd_open
  pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
#else
  pidfd = -1;
#endif
  Handler_Add_Fd_Read(fd_out);
  Handler_Add_Fd_Read(fd_err);
  if (pidfd >= 0)
    Handler_Add_Fd_Read(pidfd);
  update_poll();
  TTCN_Logger::log(TTCN_Logger::DEBUG_TESTPORT,
                   "PIPEasp port %s: started pid %d (%s): %s", get_name(),
                   (int)pid, sync ? "synchronous" : "background", command);
  return true;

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

void PIPEasp__PT::emit_lines(std::string &buf, bool is_err, bool at_end)
{
  size_t start = 0, nl;
  while ((nl = buf.find('\n', start)) != std::string::npos) {
    queue_line(CHARSTRING((int)(nl - start), buf.data() + start), is_err);
    start = nl + 1;
  }
  buf.erase(0, start);
  if (at_end && !buf.empty()) {
    CHARSTRING line((int)buf.size(), buf.data());
    buf.clear();
    queue_line(line, is_err);
  }
}

void PIPEasp__PT::queue_line(const CHARSTRING &line, bool is_err)
{
  unsigned int before = msg_tail_count;
  if (is_err)
    incoming_message(PIPEasp__Types::ASP__PStderr(line));
  else
    incoming_message(PIPEasp__Types::ASP__PStdout(line));
  note_queued(before, (size_t)line.lengthof());
}

// Charges a message that incoming_message queued (a halted port drops it).
void PIPEasp__PT::note_queued(unsigned int tail_before, size_t octets)
{
  if (msg_tail_count == tail_before)
    return;
  Queued q = {msg_tail_count, octets + MSG_OVERHEAD};
  queued.push_back(q);
  queued_cost += q.cost;
}

// Output kept: buffered octets and the messages still in the queue. The
// test takes messages from the head only, so the count of messages taken
// tells which of ours have gone.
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
  return queued_cost + out_buf.size() + err_buf.size();
}

void PIPEasp__PT::set_reading(bool on)
{
  if (reading == on)
    return;
  reading = on;
  if (!mapped)
    return;
  for (int fd : {fd_out, fd_err}) {
    if (fd < 0)
      continue;
    if (on)
      Handler_Add_Fd_Read(fd);
    else
      Handler_Remove_Fd_Read(fd);
  }
}

void PIPEasp__PT::check_bound()
{
  if (paused || pid <= 0 || (fd_out < 0 && fd_err < 0))
    return;
  size_t k = kept();
  if (k < MAX_KEPT)
    return;
  paused = true;
  set_reading(false);
  if (!warned) {
    warned = true;
    TTCN_warning("PIPEasp port %s: %lu octets of output of pid %d kept (%s); "
                 "its pipes are not read %s, so it blocks", get_name(),
                 (unsigned long)k, (int)pid,
                 sync_run ? "a synchronous run" : "lines not yet received",
                 sync_run ? "any more" : "until the test takes its lines");
  }
  update_poll();
}

void PIPEasp__PT::check_resume()
{
  if (!paused || sync_run || kept() >= MAX_KEPT / 2)
    return;
  paused = false;
  set_reading(true);
  TTCN_Logger::log(TTCN_Logger::DEBUG_TESTPORT,
                   "PIPEasp port %s: reading the output of pid %d again",
                   get_name(), (int)pid);
  update_poll();
}

// The periodic timer serves the exit check where there is no pidfd, and
// a paused background child.
void PIPEasp__PT::update_poll()
{
  bool need = mapped && pid > 0 && (pidfd < 0 || (paused && !sync_run));
  if (need == polling)
    return;
  polling = need;
  if (need)
    Handler_Set_Timer(POLL_S, FALSE, TRUE, TRUE);
  else if (mapped)
    Handler_Set_Timer(0.0);
}

ssize_t PIPEasp__PT::read_stream(int &fd, std::string &buf, bool is_err)
{
  char chunk[READ_CHUNK];
  ssize_t n;
  do {
    n = read(fd, chunk, sizeof chunk);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    buf.append(chunk, (size_t)n);
    if (!sync_run)
      emit_lines(buf, is_err, false);
    return n;
  }
  if (n < 0 && errno == EAGAIN)
    return -1;
  // End of stream (or a read error, treated alike).
  close_stream(fd);
  if (!sync_run)
    emit_lines(buf, is_err, true);
  return 0;
}

// Takes what the ended child left in a pipe: at most the pipe's capacity,
// so that a leftover grandchild that keeps writing cannot hold us here.
void PIPEasp__PT::drain_stream(int &fd, std::string &buf, bool is_err)
{
  if (fd < 0)
    return;
  int cap = fcntl(fd, F_GETPIPE_SZ);
  size_t left = cap > 0 ? (size_t)cap : READ_CHUNK;
  while (fd >= 0) {
    ssize_t n = read_stream(fd, buf, is_err);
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
  } else if (fd == fd_out) {
    read_stream(fd_out, out_buf, false);
    check_bound();
  } else if (fd == fd_err) {
    read_stream(fd_err, err_buf, true);
    check_bound();
  } else if (fd == fd_in) {
    flush_stdin();
  }
  (void)is_readable;
  (void)is_writable;
  (void)is_error;
}

void PIPEasp__PT::Handle_Timeout(double)
{
  if (pid > 0 && pidfd < 0)
    child_exited();
  check_resume();
}

void PIPEasp__PT::child_exited()
{
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0)
    return;
  if (r < 0) {
    TTCN_warning("PIPEasp port %s: exit status of pid %d lost: %s", get_name(),
                 (int)pid, strerror(errno));
    status = -1;
  }
  finish(status);
}

void PIPEasp__PT::finish(int status)
{
  // The child has ended: everything it wrote is in the pipes now. Take what
  // is there without waiting for an end of stream that a leftover grandchild
  // might hold back.
  drain_stream(fd_out, out_buf, false);
  drain_stream(fd_err, err_buf, true);
  close_stream(fd_out);
  close_stream(fd_err);
  close_stdin();
  close_fd(pidfd);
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
  update_poll();
  in_buf.clear();
  if (was_sync) {
    if (!out_buf.empty() && out_buf[out_buf.size() - 1] == '\n')
      out_buf.erase(out_buf.size() - 1);
    if (!err_buf.empty() && err_buf[err_buf.size() - 1] == '\n')
      err_buf.erase(err_buf.size() - 1);
    PIPEasp__Types::ASP__PResult res(
      CHARSTRING((int)out_buf.size(), out_buf.data()),
      CHARSTRING((int)err_buf.size(), err_buf.data()), INTEGER(code));
    size_t octets = out_buf.size() + err_buf.size();
    out_buf.clear();
    err_buf.clear();
    unsigned int before = msg_tail_count;
    incoming_message(res);
    note_queued(before, octets);
  } else {
    emit_lines(out_buf, false, true);
    emit_lines(err_buf, true, true);
  }
}

void PIPEasp__PT::terminate_child()
{
  close_stdin();
  close_stream(fd_out);
  close_stream(fd_err);
  if (pid > 0) {
    pid_t r;
    int status;
    do {
      r = waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
      kill(-pid, SIGTERM);
      kill(pid, SIGTERM);
      wait_exit(pid, pidfd, TERM_GRACE_S);
      // The unreaped child still holds its pid, so the group id cannot
      // have been reused: take down whatever is left of the group.
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      wait_exit(pid, pidfd, KILL_WAIT_S);
      do {
        r = waitpid(pid, &status, WNOHANG);
      } while (r < 0 && errno == EINTR);
      if (r == 0)
        TTCN_warning("PIPEasp port %s: pid %d did not end after SIGKILL",
                     get_name(), (int)pid);
      else
        wait_group_gone(pid, KILL_WAIT_S);
    }
    TTCN_Logger::log(TTCN_Logger::DEBUG_TESTPORT,
                     "PIPEasp port %s: pid %d terminated", get_name(),
                     (int)pid);
  }
  close_fd(pidfd);
  pid = -1;
  sync_run = false;
  paused = false;
  update_poll();
  close_in_after_flush = false;
  in_buf.clear();
  out_buf.clear();
  err_buf.clear();
}

} // namespace PIPEasp__PortType
