#!/bin/sh
# Runs pcscd in the foreground (no systemd), in the background of the caller,
# with only the vsmartcard virtual reader, whose card port is --port.
#
#   pcscd.sh start [--pidfile F] [--log F] [--port N] [--wait SEC]
#   pcscd.sh stop  [--pidfile F] [--wait SEC]
#
# start returns once pcscd answers on its socket and the reader listens for
# the card; stop sends SIGTERM to the recorded pid and waits for it to end
# (SIGKILL after --wait seconds) and for the reader's port to be free.
set -eu
# Debian installs pcscd in /usr/sbin, which a user's PATH leaves out
PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin

cmd=${1:-}
[ $# -gt 0 ] && shift
pidfile=${TMPDIR:-/tmp}/zavik-pcscd.pid
log=
port=35963
wait_s=10
fail() { echo "pcscd.sh: $*" >&2; exit 2; }
while [ $# -gt 0 ]; do
	case $1 in
	--pidfile | --log | --port | --wait) [ $# -ge 2 ] || fail "$1 needs a value" ;;
	esac
	case $1 in
	--pidfile) pidfile=$2; shift 2 ;;
	--pidfile=*) pidfile=${1#*=}; shift ;;
	--log) log=$2; shift 2 ;;
	--log=*) log=${1#*=}; shift ;;
	--port) port=$2; shift 2 ;;
	--port=*) port=${1#*=}; shift ;;
	--wait) wait_s=$2; shift 2 ;;
	--wait=*) wait_s=${1#*=}; shift ;;
	*) echo "pcscd.sh: unknown argument $1" >&2; exit 2 ;;
	esac
done
# whole numbers: a port, seconds to wait of at least 1
whole() {
	case $2 in
	'' | *[!0-9]* | ??????*) fail "--$1 takes a whole number, not '$2'" ;;
	esac
}
whole port "$port"
whole wait "$wait_s"
[ "$port" -ge 1 ] && [ "$port" -le 65535 ] || fail "--port takes a port number, not '$port'"
[ "$wait_s" -ge 1 ] || fail "--wait takes a whole number of seconds of at least 1, not '$wait_s'"
base=${pidfile%.pid}
[ -n "$log" ] || log=$base.log
confdir=$base.conf.d
driver=/usr/lib/pcsc/drivers/serial/libifdvpcd.so
sock=/run/pcscd/pcscd.comm

# True while pid $1 is a live pcscd. A zombie counts as ended once its other
# threads have gone too: until then they hold its sockets (the reader's port).
is_pcscd() {
	[ -r "/proc/$1/stat" ] || return 1
	st=$(sed -n 's/^[0-9]* (\(.*\)) \([A-Za-z]\).*/\1 \2/p' "/proc/$1/stat" 2>/dev/null) || return 1
	case $st in
	"pcscd Z" | "pcscd X") [ "$(ls "/proc/$1/task" 2>/dev/null | wc -l)" -gt 1 ] ;;
	pcscd\ *) return 0 ;;
	*) return 1 ;;
	esac
}

# True while something listens on TCP port $1 (IPv4 or IPv6).
listening() {
	hex=$(printf '%04X' "$1")
	cat /proc/net/tcp /proc/net/tcp6 2>/dev/null |
		awk -v p=":$hex" 'NR > 1 && $4 == "0A" && substr($2, length($2) - 4) == p { f = 1 } END { exit !f }'
}

case $cmd in
start)
	command -v pcscd >/dev/null || { echo "pcscd.sh: pcscd is not installed (Debian package pcscd)" >&2; exit 1; }
	[ -e "$driver" ] || { echo "pcscd.sh: $driver missing (Debian package vsmartcard-vpcd)" >&2; exit 1; }
	if [ -r /run/pcscd/pcscd.pid ]; then
		other=$(cat /run/pcscd/pcscd.pid 2>/dev/null || true)
		if [ -n "$other" ] && is_pcscd "$other"; then
			echo "pcscd.sh: a pcscd is already running (pid $other); stop it first" >&2
			exit 1
		fi
	fi
	if listening "$port"; then
		echo "pcscd.sh: TCP port $port is already in use" >&2
		exit 1
	fi
	for f in "$log" "$pidfile"; do
		(: >>"$f") 2>/dev/null || { echo "pcscd.sh: cannot write $f" >&2; exit 1; }
	done
	mkdir -p "$confdir"
	cat >"$confdir/vpcd" <<CONF
FRIENDLYNAME "Virtual PCD"
DEVICENAME   /dev/null:$port
LIBPATH      $driver
CHANNELID    $port
CONF
	pcscd --foreground --config "$confdir" >"$log" 2>&1 &
	pid=$!
	echo "$pid" >"$pidfile"
	# stopped or failing while it starts: the pcscd started goes too
	gone() { kill "$pid" 2>/dev/null || true; rm -f "$pidfile"; }
	trap 'gone; exit 130' INT
	trap 'gone; exit 143' TERM
	n=0
	while :; do
		if ! kill -0 "$pid" 2>/dev/null; then
			echo "pcscd.sh: pcscd ended at start-up; its log ($log):" >&2
			cat "$log" >&2
			rm -f "$pidfile"
			exit 1
		fi
		[ -S "$sock" ] && listening "$port" && break
		n=$((n + 1))
		if [ $n -gt $((wait_s * 20)) ]; then
			echo "pcscd.sh: pcscd not ready after $wait_s s; its log ($log):" >&2
			cat "$log" >&2
			gone
			exit 1
		fi
		sleep 0.05
	done
	trap - INT TERM
	echo "pcscd.sh: pcscd running (pid $pid), virtual reader on port $port"
	;;
stop)
	[ -r "$pidfile" ] || { echo "pcscd.sh: no pid file $pidfile" >&2; exit 0; }
	pid=$(cat "$pidfile")
	rm -f "$pidfile"
	if ! is_pcscd "$pid"; then
		echo "pcscd.sh: pid $pid is not a running pcscd" >&2
		exit 0
	fi
	kill -TERM "$pid" 2>/dev/null || true
	n=0
	while is_pcscd "$pid"; do
		n=$((n + 1))
		if [ $n -gt $((wait_s * 20)) ]; then
			kill -KILL "$pid" 2>/dev/null || true
			break
		fi
		sleep 0.05
	done
	# a pcscd started next may take the reader's port
	port=$(sed -n 's/^CHANNELID *//p' "$confdir/vpcd" 2>/dev/null || true)
	n=0
	while [ -n "$port" ] && listening "$port" && [ $n -lt $((wait_s * 20)) ]; do
		n=$((n + 1))
		sleep 0.05
	done
	echo "pcscd.sh: pcscd (pid $pid) stopped"
	;;
*)
	sed -n '2,11s/^# \{0,1\}//p' "$0" >&2
	exit 2
	;;
esac
