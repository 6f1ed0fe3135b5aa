#!/usr/bin/env bash
# What a user gets from a Release build: the whole tree, benchmarks included,
# built, and every benchmark run once, briefly, to show that it runs. No
# figure is judged here: on a loaded machine any timing would fail at
# random; scripts/bench.sh takes the figures.
#
# The default preset is a Release build already, and CI has built it by now
# (scripts/test-all.sh): the benchmarks are added to that build, so that
# only they are compiled. On a fresh clone it builds everything.
set -euo pipefail
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
  # The comment at the top of this script is its help.
  echo "usage: bash scripts/release-build.sh"
  sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"
  exit 0
fi
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh libbenchmark-dev

cmake --preset default -DHOOK_CHAIN_BENCH=ON
cmake --build --preset default

scratch=$(mktemp -d "${TMPDIR:-/tmp}/hook_chain-bench-smoke.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
TMPDIR="$scratch" HOOK_CHAIN_BENCH_SMOKE=1 build/default/bench/bench --benchmark_format=console
