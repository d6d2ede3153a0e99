#!/usr/bin/env bash
# Kept for existing notes: the same as bench/run_bench.sh soft [arguments...] (m, n, banded half-width).
exec "$(dirname "$0")/run_bench.sh" soft "$@"
