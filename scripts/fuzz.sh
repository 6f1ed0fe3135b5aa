#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (preset fuzz, into
# build/fuzz) and runs each for FUZZ_SECONDS (default 20) on a copy of its
# seed corpus, so the tree's corpus stays as it is. Prints the executions of
# every target and fails when a target finds a crash.
set -euo pipefail
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
  # The comment at the top of this script is its help.
  echo "usage: bash scripts/fuzz.sh"
  sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"
  exit 0
fi
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-20}"
targets=(hook_event_fuzzer message_file_fuzzer reply_fuzzer)

bash scripts/install-deps.sh clang libclang-rt-14-dev

# The preset instruments everything for coverage, so the fuzzers are guided
# through pelk_core and the platform layer as well; libFuzzer itself is
# linked into the fuzz targets only. It builds exactly the targets above.
cmake --preset fuzz
cmake --build --preset fuzz

# The targets run side by side, each for FUZZ_SECONDS of processor time:
# on a machine with fewer cores than targets they share the cores, so each
# runs for that much longer by the clock.
cores=$(nproc)
(( cores > ${#targets[@]} )) && cores=${#targets[@]}
wall_seconds=$(( (seconds * ${#targets[@]} + cores - 1) / cores ))
pids=()
# A run that is stopped stops its fuzzers too; the ones that ended are gone.
trap 'kill "${pids[@]}" 2>/dev/null || true' EXIT
for target in "${targets[@]}"; do
  corpus="build/fuzz/corpus/$target"
  rm -rf "$corpus"
  mkdir -p "$corpus"
  cp fuzz/corpus/"$target"/* "$corpus"/
  # Crash files go beside the log, not into the working directory.
  "build/fuzz/fuzz/$target" -max_total_time="$wall_seconds" -print_final_stats=1 \
    -artifact_prefix="build/fuzz/$target-" "$corpus" >"build/fuzz/$target.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  target=${targets[$i]}
  log="build/fuzz/$target.log"
  if ! wait "${pids[$i]}"; then
    tail -n 40 "$log"
    echo "$target: FAILED, see $log"
    failed=1
    continue
  fi
  echo "$target: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') executions"
done
exit "$failed"
