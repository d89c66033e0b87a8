#!/bin/sh
# Installs the Debian packages needed to build and test the project.
# Skips the installation when every package is already present.
set -eu
PACKAGES="build-essential cmake pkg-config libusb-dev libtomlplusplus-dev libcli11-dev libfmt-dev
libgtest-dev libgmock-dev libbenchmark-dev libsrecord-dev libboost-dev libgcrypt20-dev libgpg-error-dev"
missing=""
for p in $PACKAGES; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
echo "Installing:$missing"
$SUDO apt-get update -qq
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
