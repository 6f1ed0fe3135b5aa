#!/usr/bin/env bash
# Builds the benchmarks in Release (preset bench, into build/bench), runs
# them, and regenerates BENCHMARKS.md. A few minutes on two cores.
# Arguments go to the benchmark program (--benchmark_filter=..., say).
# HOOK_CHAIN_BENCH_BASELINE='LABEL=/path/to/another/pelk;...' adds rows that
# time each such build against this one in the same run (baseline/LABEL/...):
# what another form of the session cache wins or loses against this one's.
set -euo pipefail
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
  # The comment at the top of this script is its help.
  echo "usage: bash scripts/bench.sh [BENCHMARK_FLAG...]"
  sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"
  exit 0
fi
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh libbenchmark-dev

build=build/bench
cmake --preset bench
cmake --build --preset bench

report="$build/report"
mkdir -p "$report"
compiler=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build/CMakeCache.txt")
temp_dir=$(python3 -c 'import tempfile; print(tempfile.gettempdir())')
{
  echo "CPU: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1), $(nproc) cores"
  echo "memory: $(awk '/^MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo)"
  echo "kernel: $(uname -sr)"
  echo "compiler: $("$compiler" --version | head -1)"
  echo "temporary directory's file system: $(findmnt -n -o FSTYPE,OPTIONS -T "$temp_dir")"
  echo "load average when the run started: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
} > "$report/machine.txt"

# The homes go to a scratch directory on the same file system as the
# system's temporary directory, which this script removes however the run
# ends: an interrupted benchmark cannot clean up after itself.
scratch=$(mktemp -d "$temp_dir/hook_chain-bench-run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# Random interleaving spreads each benchmark's repetitions over the run, so
# a slow spell of the machine does not land on one figure only.
TMPDIR="$scratch" "$build/bench/bench" \
  --benchmark_enable_random_interleaving=true \
  --benchmark_display_aggregates_only=true \
  --benchmark_out="$report/results.json" \
  --benchmark_out_format=json \
  "$@"

echo "load average when the run ended: $(cut -d' ' -f1-3 /proc/loadavg)" >> "$report/machine.txt"
python3 bench/report.py "$report/results.json" "$report/machine.txt" BENCHMARKS.md
echo "wrote BENCHMARKS.md"
