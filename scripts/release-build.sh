#!/usr/bin/env bash
# What a user gets from a Release build: the whole tree, benchmarks included
# (preset bench, into build/bench), built, and every benchmark run once,
# briefly, to show that it runs. No figure is judged here: on a loaded
# machine any timing would fail at random. scripts/bench.sh takes the
# figures.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh libbenchmark-dev

cmake --preset bench
cmake --build build/bench

temp_dir="${TMPDIR:-/tmp}"
scratch=$(mktemp -d "$temp_dir/hook_chain-bench-smoke.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
TMPDIR="$scratch" HOOK_CHAIN_BENCH_SMOKE=1 build/bench/bench/bench --benchmark_format=console
