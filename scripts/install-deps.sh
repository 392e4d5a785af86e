#!/bin/sh
# Installs the Debian packages the build, the tests and the reference fixtures
# need, when any is missing. Uses sudo only when not root.
set -eu

PKGS="eclipse-titan expect asn1c cmake ninja-build g++ make python3 valgrind libpcap-dev libxml2-dev libssl-dev libcpp-httplib-dev nlohmann-json3-dev pkgconf zlib1g-dev libbrotli-dev pcscd libpcsclite-dev vsmartcard-vpcd util-linux"

missing=""
for p in $PKGS; do
	if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
		missing="$missing $p"
	fi
done
[ -z "$missing" ] && exit 0

SUDO=""
if [ "$(id -u)" != 0 ]; then
	SUDO="sudo"
fi
echo "Installing:$missing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
