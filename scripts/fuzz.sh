#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (preset fuzz, into
# build/fuzz) and runs each for FUZZ_SECONDS (default 20) on a copy of its
# seed corpus, so the tree's corpus stays as it is. Prints the executions of
# every target and fails when a target finds a crash.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-20}"
targets=(hook_event_fuzzer message_file_fuzzer reply_fuzzer)

bash scripts/install-deps.sh clang libclang-rt-14-dev

# The preset instruments everything for coverage, so the fuzzers are guided
# through pelk_core and the platform layer as well; libFuzzer itself is
# linked into the fuzz targets only. It builds exactly the targets above.
cmake --preset fuzz
cmake --build --preset fuzz

for target in "${targets[@]}"; do
  corpus="build/fuzz/corpus/$target"
  rm -rf "$corpus"
  mkdir -p "$corpus"
  cp fuzz/corpus/"$target"/* "$corpus"/
  log="build/fuzz/$target.log"
  # Crash files go beside the log, not into the working directory.
  if ! "build/fuzz/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="build/fuzz/$target-" "$corpus" >"$log" 2>&1; then
    tail -n 40 "$log"
    echo "$target: FAILED, see $log"
    exit 1
  fi
  echo "$target: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') executions"
done
