// Child-process test port: one program at a time, started without a shell,
// its standard streams carried as messages (line mode). Driven by the
// executor's fd handlers and timer; the child's exit is watched through a
// pidfd.
#ifndef PIPEasp__PT_HH
#define PIPEasp__PT_HH

#include <deque>
#include <string>
#include <sys/types.h>

#include "PIPEasp_PortType.hh"

namespace PIPEasp__PortType {

class PIPEasp__PT : public PIPEasp__PT_BASE {
public:
  PIPEasp__PT(const char *par_port_name = NULL);
  ~PIPEasp__PT();

  void set_parameter(const char *parameter_name, const char *parameter_value);

private:
  void Handle_Fd_Event(int fd, boolean is_readable, boolean is_writable,
                       boolean is_error);
  void Handle_Timeout(double time_since_last_call);

  // One output pipe of the child and what was read from it.
  struct Stream {
    int fd;
    bool watched;     // fd has a read handler
    bool is_err;
    std::string buf;  // read, not yet handed over
    size_t clean;     // leading octets of buf known to hold no newline
    bool cutting;     // dropping the rest of a line cut at MAX_LINE
    bool more;        // complete lines left for a later event
  };

  bool start_child(const char *command, bool sync);
  // Reads one chunk: its size, 0 at the end of the stream, -1 for nothing.
  ssize_t read_stream(Stream &s);
  void drain_stream(Stream &s);
  void emit_lines(Stream &s, size_t &budget);
  void emit_batch();
  void queue_line(const char *data, size_t len, bool is_err);
  void note_queued(unsigned int tail_before, size_t octets);
  size_t kept();
  void check_bound();
  void check_resume();
  void update_handlers();
  void watch(int fd, bool &on, bool want);
  void close_stream(Stream &s);
  void flush_stdin();
  void close_stdin();
  void child_exited();
  void begin_end();
  bool end_step();
  void wait_group_end();
  void reap_and_finish();
  void finish(int status);
  void terminate_child();
  void close_pidfd();
  void reset_streams();

  pid_t pid;
  int pidfd;
  int fd_in;
  Stream out, err;
  bool sync_run;
  bool mapped;
  bool started;    // between start and stop (or halt) of the port
  bool close_in_after_flush;
  bool in_watched;    // fd_in has a write handler
  bool pidfd_watched; // pidfd has a read handler
  bool paused;     // reading stopped: the output kept reached its bound
  bool warned;     // the bound was reported for this child
  // Ending the child's process group: SIGTERM sent (grace running), SIGKILL
  // sent, or nothing of the group left while the port could not deliver
  // the child's end.
  enum { END_NONE, END_TERM, END_KILL, END_DONE } end_phase;
  double end_deadline; // CLOCK_MONOTONIC seconds at which the phase is over
  double end_poll;     // wait before the next look at the group
  double timer_s;  // interval of the periodic timer, 0 when off
  std::string in_buf;
  // Messages of the current child queued by the port and not yet taken by
  // the test: the number each got in the queue, and the memory charged for
  // it.
  struct Queued {
    unsigned int seq;
    size_t cost;
  };
  std::deque<Queued> queued;
  size_t queued_cost;

protected:
  void user_map(const char *system_port, Map_Params &params);
  void user_unmap(const char *system_port, Map_Params &params);
  void user_start();
  void user_stop();

  void outgoing_send(const PIPEasp__Types::ASP__PExecute &send_par);
  void outgoing_send(const PIPEasp__Types::ASP__PExecuteBackground &send_par);
  void outgoing_send(const PIPEasp__Types::ASP__PStdin &send_par);
};

} // namespace PIPEasp__PortType

#endif
