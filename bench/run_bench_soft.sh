#!/usr/bin/env bash
# Builds the core library (Release, -O3 -ffp-contract=off as the project always builds) and
# the soft-pass benchmark, then runs it.  Arguments are passed on (m, n, banded half-width).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build="$root/build/bench_soft"
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
cmake -S "$root" -B "$build" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target vireon_core -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
"${CXX:-c++}" -std=c++20 -O3 -DNDEBUG -ffp-contract=off -I "$root/src" \
  "$root/bench/bench_soft.cpp" "$build/libvireon_core.a" -lpthread \
  -o "$build/bench_soft"
exec "$build/bench_soft" "$@"
