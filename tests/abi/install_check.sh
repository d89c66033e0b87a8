#!/bin/sh
# Installs the build into a scratch prefix outside the system paths and
# checks that the installed tree works from there without LD_LIBRARY_PATH:
# the installed pelbin runs directly and under the installed launcher, and
# the C example of the README builds against the installed library as the
# README says (pkg-config with PKG_CONFIG_PATH, then -Wl,-rpath or
# LD_LIBRARY_PATH for the loader) and through find_package, and runs on the
# simulated bench.
# Usage: install_check.sh BUILD_DIR SOURCE_DIR BENCH
set -eu
build="$1"; src="$2"; bench="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
unset LD_LIBRARY_PATH
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir="$(dirname "$(find "$prefix" -name 'libPelbin_Driver.so.1' | head -n1)")"
[ -n "$libdir" ] || { echo "library not installed"; exit 1; }
[ -f "$prefix/include/pelbin/ControlI2C.h" ] || { echo "headers not installed"; exit 1; }
pelbin="$prefix/bin/pelbin"
launcher="$prefix/bin/pelbin-sim"

# The installed programs find the library relative to themselves only, never
# through a path into the build tree.
for program in "$pelbin" "$launcher"; do
    runpath="$(readelf -d "$program" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]$/\1/p')"
    case "$runpath" in
        '$ORIGIN/'*) ;;
        *) echo "$program: RUNPATH '$runpath' is not relative to \$ORIGIN"; exit 1 ;;
    esac
    case "$runpath" in
        *:*) echo "$program: RUNPATH '$runpath' has more than one entry"; exit 1 ;;
    esac
done

# Without the simulator the tool reaches real USB, where there may be no
# adapter; either way it must have loaded the library and run.
status=0
out="$("$pelbin" list 2>&1)" || status=$?
case "$status:$out" in
    "0:BOARD"* | "1:pelbin: list: no adapters found") ;;
    *) echo "installed pelbin list exited $status: $out"; exit 1 ;;
esac
out="$("$launcher" --bench "$bench" -- "$pelbin" list)"
case "$out" in
    *PB2026A00001*) ;;
    *) echo "installed pelbin list under the installed launcher printed: $out"; exit 1 ;;
esac

# The README's C example, built the ways the README describes.
sed -n '/^```c$/,/^```$/p' "$src/README.md" | sed '1d;$d' >"$work/app.c"
grep -q 'main(void)' "$work/app.c" || { echo "no C example found in README.md"; exit 1; }
export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -std=c99 -Wall -Werror "$work/app.c" $(pkg-config --cflags --libs pelbin) -Wl,-rpath,"$libdir" -o "$work/app_rpath"
cc -std=c99 -Wall -Werror "$work/app.c" $(pkg-config --cflags --libs pelbin) -o "$work/app_plain"
unset PKG_CONFIG_PATH
cmake -S "$src/tests/abi/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
    -DEXAMPLE="$work/app.c" >/dev/null
cmake --build "$work/consumer" >/dev/null

check_app() {
    [ "$1" = "de ad be ef" ] || { echo "$2 printed: $1"; exit 1; }
}
for app in "$work/app_rpath" "$work/consumer/consumer"; do
    check_app "$("$launcher" --bench "$bench" -- "$app")" "$app"
done
check_app "$(LD_LIBRARY_PATH="$libdir" "$launcher" --bench "$bench" -- "$work/app_plain")" "$work/app_plain"
echo "installed tree works: pelbin, pelbin-sim, pkg-config with rpath or LD_LIBRARY_PATH, find_package"
