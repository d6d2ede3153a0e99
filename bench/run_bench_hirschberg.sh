#!/usr/bin/env bash
# Kept for existing notes: the same as bench/run_bench.sh hirschberg [arguments...].
exec "$(dirname "$0")/run_bench.sh" hirschberg "$@"
