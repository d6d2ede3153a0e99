#!/usr/bin/env bash
# Kept for existing notes: the same as bench/run_bench.sh sweep_kernels [arguments...].
exec "$(dirname "$0")/run_bench.sh" sweep_kernels "$@"
