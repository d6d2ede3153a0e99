#!/usr/bin/env bash
# Builds and runs one benchmark:
#
#   bench/run_bench.sh <name> [arguments...]     runs bench/bench_<name>.cpp
#   bench/run_bench.sh                           lists the benchmarks
#
# The build (Release, the project's flags) lives in build/bench and is reused; arguments are
# passed on to the benchmark (each benchmark's header says which it takes).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

names=()
for src in "$root"/bench/bench_*.cpp; do
  [ -e "$src" ] || continue
  n=${src##*/bench_}
  names+=("${n%.cpp}")
done

if [ $# -eq 0 ] || [ "$1" = "-h" ] || [ "$1" = "--help" ]; then
  echo "usage: bench/run_bench.sh <name> [arguments...]"
  echo "benchmarks: ${names[*]}"
  exit $([ $# -eq 0 ] && echo 2 || echo 0)
fi
name=$1
shift
if [ ! -f "$root/bench/bench_$name.cpp" ]; then
  echo "unknown benchmark '$name'; benchmarks: ${names[*]}" >&2
  exit 2
fi

build="$root/build/bench"
gen=()
[ -f "$build/CMakeCache.txt" ] || { command -v ninja >/dev/null && gen=(-G Ninja); }
cmake -S "$root" -B "$build" "${gen[@]}" -Wno-deprecated -DCMAKE_BUILD_TYPE=Release \
  -DVIREON_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target "bench_$name" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
exec "$build/bench/bench_$name" "$@"
