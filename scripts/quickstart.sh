#!/bin/sh
# Installs what is needed, builds, and lists the adapters of the default
# simulated bench with the command-line tool.
set -eu
cd "$(dirname "$0")/.."
./scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
exec ./build/sim/pelbin-sim --bench sim/benches/default.toml -- ./build/tools/pelbin list
