#!/bin/sh
# Installs the build into a scratch prefix, then builds the README example
# against it twice (pkg-config and find_package) and runs both on the
# simulated bench. Usage: install_check.sh BUILD_DIR SOURCE_DIR LAUNCHER BENCH
set -eu
build="$1"; src="$2"; launcher="$3"; bench="$4"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir="$(dirname "$(find "$prefix" -name 'libPelbin_Driver.so.1' | head -n1)")"
[ -n "$libdir" ] || { echo "library not installed"; exit 1; }
[ -f "$prefix/include/pelbin/ControlI2C.h" ] || { echo "headers not installed"; exit 1; }

PKG_CONFIG_PATH="$libdir/pkgconfig" cc -std=c99 -Wall -Werror "$src/tests/abi/readme_example.c" \
    $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs pelbin) -o "$work/app_pc"
cmake -S "$src/tests/abi/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null

for app in "$work/app_pc" "$work/consumer/consumer"; do
    out="$(LD_LIBRARY_PATH="$libdir" "$launcher" --bench "$bench" -- "$app")"
    [ "$out" = "de ad be ef" ] || { echo "$app printed: $out"; exit 1; }
done
echo "installed library works through pkg-config and find_package"
