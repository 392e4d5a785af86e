#!/bin/sh
# Child program for the child-process port tests; the first argument picks
# the behaviour.
mode=$1
shift
case $mode in
echo)
  # Echoes each input line on both streams; "exit N" ends with status N
  # after an unterminated last line.
  while IFS= read -r line; do
    case $line in
    "exit "*) printf 'last'; exit "${line#exit }" ;;
    *) printf 'out:%s\n' "$line"; printf 'err:%s\n' "$line" >&2 ;;
    esac
  done
  ;;
args)
  for a in "$@"; do printf '[%s]\n' "$a"; done
  ;;
report)
  printf 'o1\no2\n'
  printf 'e1\n' >&2
  exit "$1"
  ;;
noeol)
  printf 'a\nb'
  printf 'e' >&2
  ;;
crlf)
  printf 'a\r\n'
  ;;
sleep)
  sleep "$1"
  echo done
  ;;
selfkill)
  kill -KILL $$
  ;;
tree)
  # Announces itself and a child, then waits; with "stubborn" both ignore
  # SIGTERM. With a file name the pids go there instead of stdout.
  [ "$1" = stubborn ] && { trap '' TERM; shift; }
  sleep 1000 &
  if [ -n "$1" ]; then echo "$$ $!" > "$1"; else echo "pid $$"; echo "child $!"; fi
  wait
  ;;
pid)
  echo "pid $$"
  ;;
withpid)
  # Announces its pid, then behaves as the mode that follows, in the same
  # process.
  echo "pid $$"
  exec "$0" "$@"
  ;;
orphan)
  # Leaves a process behind in its group and ends.
  sleep 300 >/dev/null 2>&1 &
  echo "child $!"
  ;;
leftover)
  # Leaves a process in its group that ignores SIGTERM (with "flood" it
  # writes lines y without pause), announces it and ends at its first input
  # line, without "flood" after an unterminated last line.
  trap '' TERM
  if [ "$1" = flood ]; then yes & else sleep 300 & fi
  echo "child $!"
  read -r line
  [ "$1" = flood ] || printf last
  ;;
lines)
  # Pairs COUNT LENGTH: COUNT lines of LENGTH octets x, then a line "end";
  # COUNT 0: LENGTH octets without a newline, and nothing after them.
  while [ $# -ge 2 ]; do
    if [ "$1" -le 1 ]; then
      head -c "$2" /dev/zero | tr '\0' x
      [ "$1" = 0 ] && exit 0
      echo
    else
      yes "$(head -c "$2" /dev/zero | tr '\0' x)" | head -n "$1"
    fi
    shift 2
  done
  echo end
  ;;
gone|gonefile)
  # Status 0 when none of the pids (given, or read from the file) runs or
  # is a zombie of our parent (the executor); orphaned zombies are init's.
  if [ "$mode" = gonefile ]; then
    [ -f "$1" ] || { echo "no file $1"; exit 3; }
    set -- $(cat "$1")
  fi
  rc=0
  for p in "$@"; do
    st=$(sed 's/.*) //' "/proc/$p/stat" 2>/dev/null) || continue
    state=${st%% *}
    rest=${st#* }
    ppid=${rest%% *}
    if [ "$state" != Z ]; then echo "alive $p"; rc=1
    elif [ "$ppid" = "$PPID" ]; then echo "zombie $p"; rc=1
    fi
  done
  exit $rc
  ;;
*)
  echo "unknown mode $mode" >&2
  exit 2
  ;;
esac
