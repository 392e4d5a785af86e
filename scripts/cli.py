"""What the command-line scripts share: a wrong call or a wrong state ends
with one line, never a traceback; Ctrl-C ends with status 130, a closed
standard output quietly (status 141); a line that cannot be written (the
terminal has gone) never cuts short the steps after it."""
import argparse
import os
import select
import signal
import stat
import sys
import threading

PIPE_CLOSED = 128 + signal.SIGPIPE
_closed = threading.Event()


class Parser(argparse.ArgumentParser):
    """An argument parser whose errors are one line: "prog: message"."""

    def error(self, message):
        self.exit(2, "%s: %s\n" % (self.prog, message))


def positive(text):
    """argparse type: a whole number of at least 1."""
    try:
        n = int(text)
    except ValueError:
        n = 0
    if n < 1:
        raise argparse.ArgumentTypeError("not a whole number of at least 1: %r" % text)
    return n


def make_build(build):
    """The make command that builds build tree `build` of this checkout."""
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if os.path.realpath(build) == os.path.realpath(os.path.join(top, "build")):
        return "make build"
    return "make BUILD=%s build" % build


def need_built(build, *files):
    """Ends the script with one line unless each of files (relative to the
    build tree build) is there."""
    for f in files:
        if not os.path.exists(os.path.join(build, f)):
            sys.exit("%s: build tree %s has no %s; %s makes it"
                     % (os.path.basename(sys.argv[0]), build, f, make_build(build)))


def _to_null(fd):
    null = os.open(os.devnull, os.O_WRONLY)
    os.dup2(null, fd)
    os.close(null)


def say(*args):
    """print(*args) to stderr; where stderr has gone (EIO, EPIPE), it is
    pointed at /dev/null and the caller goes on."""
    try:
        print(*args, file=sys.stderr, flush=True)
    except OSError:
        _to_null(sys.stderr.fileno())


def watch_stdout():
    """Where stdout is a pipe: once its reader has gone, this process gets
    SIGTERM (and stdout_closed() is true), so that what runs is stopped at
    once, not at the next line written."""
    try:
        if not stat.S_ISFIFO(os.fstat(1).st_mode):
            return
    except OSError:
        return

    def watch():
        p = select.poll()
        p.register(1, 0)  # POLLERR: the reader has gone
        p.poll()
        _closed.set()
        os.kill(os.getpid(), signal.SIGTERM)
    threading.Thread(target=watch, daemon=True).start()


def stdout_closed():
    return _closed.is_set()


def run(main):
    """Exits with main()'s status; Ctrl-C (KeyboardInterrupt) ends with 130,
    a closed stdout (EPIPE) quietly with 141."""
    try:
        code = main()
    except KeyboardInterrupt:
        code = 128 + signal.SIGINT
    except BrokenPipeError:
        code = PIPE_CLOSED
    try:
        sys.stdout.flush()
    except OSError:
        code = code or PIPE_CLOSED
    if code == PIPE_CLOSED:
        _to_null(sys.stdout.fileno())  # nothing is left to flush at exit
    sys.exit(code)
