#!/bin/sh
# Runs a command in network and mount namespaces of its own: a private
# loopback and a private /run, so that the pcscd it starts (whose socket path
# under /run/pcscd is fixed) and its virtual reader's port meet nothing else
# on the host. Without the rights for that, the command runs as it is (the
# card tests hold the CTest resource lock "vpcd" for that case).
set -eu
if [ "${ZAVIK_ISOLATED:-}" != 1 ] && unshare --net --mount --propagation private true 2>/dev/null; then
	exec env ZAVIK_ISOLATED=1 unshare --net --mount --propagation private sh "$0" "$@"
fi
if [ "${ZAVIK_ISOLATED:-}" = 1 ]; then
	ip link set lo up
	mount -t tmpfs -o mode=755 tmpfs /run
fi
exec "$@"
