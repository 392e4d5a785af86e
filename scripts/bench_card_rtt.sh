#!/bin/sh
# Round trip of one APDU from a PC/SC call (SCardTransmit, as the SIM-bank
# daemon makes it) through pcscd and the virtual reader driver to the card
# played by VPCD_Bench, and back. Runs in a network namespace and with a
# /run of its own (netns_run.py): pcscd with the virtual reader, the card
# (zavik_tests under ttcn3_start), then pcsc_rtt; prints pcsc_rtt's median,
# 95th percentile, minimum and maximum.
#
#   bench_card_rtt.sh [--build DIR] [--workdir DIR] [--count N] [--warmup N] [--port N]
set -eu

here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
if [ -z "${ZAVIK_BENCH_INNER:-}" ]; then
	export ZAVIK_BENCH_INNER=1
	exec python3 "$here/netns_run.py" --private-run -- sh "$here/bench_card_rtt.sh" "$@"
fi

build=$top/build
workdir=
count=1000
warmup=50
port=35963
fail() { echo "bench_card_rtt.sh: $*" >&2; exit 2; }
while [ $# -gt 0 ]; do
	case $1 in
	--build|--workdir|--count|--warmup|--port) [ $# -ge 2 ] || fail "$1 needs a value" ;;
	*) fail "unknown option $1 (options: --build DIR --workdir DIR --count N --warmup N --port N)" ;;
	esac
	case $1 in
	--build) build=$2 ;;
	--workdir) workdir=$2 ;;
	--count) count=$2 ;;
	--warmup) warmup=$2 ;;
	--port) port=$2 ;;
	esac
	shift 2
done
# whole numbers: a count of at least 1, a warm-up of 0 or more, a port
whole() {
	case $2 in
	'' | *[!0-9]* | ??????????*) fail "--$1 takes a whole number, not '$2'" ;;
	esac
	[ "$2" -ge "$3" ] || fail "--$1 takes a whole number of at least $3, not '$2'"
}
whole count "$count" 1
whole warmup "$warmup" 0
whole port "$port" 1
[ "$port" -le 65535 ] || fail "--port takes a port number, not '$port'"
make_build="make BUILD=$build build"
[ "$build" != "$top/build" ] || make_build="make build"
for f in bin/zavik_tests bin/pcsc_rtt; do
	[ -x "$build/$f" ] || { echo "bench_card_rtt.sh: build tree $build has no $f; $make_build makes it" >&2; exit 1; }
done
[ -n "$workdir" ] || workdir=$build/bench/card-rtt
mkdir -p "$workdir"
rm -f "$workdir"/*.log
build=$(cd "$build" && pwd)
workdir=$(cd "$workdir" && pwd)

cfg=$workdir/card.cfg
{
	cat "$top/tests/bench/VPCD_Bench.cfg"
	printf '\n[MODULE_PARAMETERS]\nVPCD_Link.mp_vpcd_port := %s\n' "$port"
} >"$cfg"

pcscd="sh $here/pcscd.sh"
card_pid=
rtt_pid=
cleanup() {
	[ -z "$rtt_pid" ] || kill "$rtt_pid" 2>/dev/null || true
	$pcscd stop --pidfile "$workdir/pcscd.pid" >/dev/null 2>&1 || true
	[ -z "$card_pid" ] || kill "$card_pid" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

$pcscd start --pidfile "$workdir/pcscd.pid" --port "$port" >/dev/null
python3 "$here/ttcn_run.py" --exe "$build/bin/zavik_tests" --cfg "$cfg" \
	--workdir "$workdir" --timeout 150 >"$workdir/card.out" 2>&1 &
card_pid=$!

status=0
# in the background, so that a stop signal's trap runs at once (the shell
# runs a trap only once its foreground command has ended; `wait` it cuts short)
"$build/bin/pcsc_rtt" --count "$count" --warmup "$warmup" --wait 30 \
	>"$workdir/rtt.out" 2>&1 &
rtt_pid=$!
wait "$rtt_pid" || status=1
rtt_pid=
# the reader closes the card's connection when pcscd ends: the card's end
$pcscd stop --pidfile "$workdir/pcscd.pid" >/dev/null
wait "$card_pid" || { status=1; echo "bench_card_rtt.sh: the card's run failed:" >&2; cat "$workdir/card.out" >&2; }
card_pid=
cat "$workdir/rtt.out"
exit $status
