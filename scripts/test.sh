#!/bin/sh
# Builds and runs the whole test suite: a normal build, one under
# AddressSanitizer with UndefinedBehaviorSanitizer, and one under
# ThreadSanitizer. Fails if any fails.
set -eu
cd "$(dirname "$0")/.."
./scripts/deps.sh
jobs="$(nproc)"
run() {
    dir="$1"; type="$2"; shift 2
    echo "== $dir"
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
    cmake --build "$dir" -j"$jobs"
    ctest --test-dir "$dir" -j"$jobs" --output-on-failure --timeout 300
}
run build-test RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run build-asan Debug -DPELBIN_SANITIZE=address,undefined -DPELBIN_BUILD_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1 run build-tsan Debug -DPELBIN_SANITIZE=thread -DPELBIN_BUILD_BENCH=OFF
echo "all tests passed (normal, ASan+UBSan and TSan builds)"
