#!/usr/bin/env bash
# Each race fault of faulty_pelk must fail on every run, whatever runs
# beside it: its self-test row (the fault, the case that must fail, and the
# message that must name it) holds on RUNS runs of RUNS in one process and
# beside 16 busy processes, and check-tool, from the kit, with its default
# shards, fails the row's case on RUNS runs of RUNS. Exits 1, naming the
# fault and the setting, when any run passes a fault; 2 on a wrong argument.
#
#   bash scripts/race-verdicts.sh BUILD_DIR [RUNS]
#
# BUILD_DIR is a built tree of the default preset (build/default): its
# self_test, faulty_pelk and kit. RUNS is 5 unless given.
set -euo pipefail
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
  # The comment at the top of this script is its help.
  echo "usage: bash scripts/race-verdicts.sh BUILD_DIR [RUNS]"
  sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"
  exit 0
fi

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: bash scripts/race-verdicts.sh BUILD_DIR [RUNS]" >&2
  exit 2
fi
build="$(cd "$1" && pwd -P)"
runs="${2:-5}"
self_test="$build/tests/self_test"
faulty="$build/tests/faulty_pelk"
for program in "$self_test" "$faulty" "$build/kit/hook_contract"; do
  if [ ! -x "$program" ]; then
    echo "race-verdicts: no $program: build the default preset first" >&2
    exit 2
  fi
done

# The faults whose case makes a race happen: two checks, a check and a
# reader, a check and a late host, senders at one instant, a sender and a
# check, a check and a program that writes an inbox file in place.
race_faults="drain-reads-then-marks reply-before-exclusive-lock relists-inbox-after-commit
reply-exits-early inbox-names-by-millisecond deliver-numbers-its-row deliver-streams-into-inbox
moves-headerless-at-once shows-inbox-files-as-found"

work="$(mktemp -d "${TMPDIR:-/tmp}/race-verdicts.XXXXXX")"
busy_pids=""
stop_busy() {
  # Only the loops this script started, by their ids.
  if [ -n "$busy_pids" ]; then
    # shellcheck disable=SC2086  # a list of process ids
    kill $busy_pids 2>/dev/null || true
    # shellcheck disable=SC2086
    wait $busy_pids 2>/dev/null || true
  fi
  busy_pids=""
}
cleanup() {
  stop_busy
  rm -rf "$work"
}
trap cleanup EXIT
cmake --install "$build" --component kit --prefix "$work/kit" >/dev/null

failed=0
miss() {
  echo "race-verdicts: FAIL: $1" >&2
  failed=1
}

# The self-test row of fault $1: its gtest name, as self_test lists it.
row_of() {
  local prefix
  prefix="$(printf '%s' "$1" | tr - _)__"
  "$self_test" --gtest_list_tests "--gtest_filter=ContractRows/*/${prefix}*" |
    sed -n "s/^  ReportsTheFault\/\(${prefix}[A-Za-z0-9_]*\).*/\1/p" | head -n 1
}

# Runs fault $1's row RUNS times in one process; $2 names the setting.
rows_hold() {
  local fault="$1" setting="$2" row log passed
  row="$(row_of "$fault")"
  log="$work/$fault.$setting.log"
  if [ -z "$row" ]; then
    miss "$fault has no self-test row"
    return
  fi
  "$self_test" "--gtest_filter=ContractRows/*.ReportsTheFault/$row" "--gtest_repeat=$runs" >"$log" 2>&1 || true
  passed="$(grep -c '^\[       OK \] ContractRows/' "$log" || true)"
  echo "race-verdicts: $fault, $setting: $passed of $runs runs caught it as its row expects"
  [ "$passed" -eq "$runs" ] || miss "$fault, $setting: caught on $passed runs of $runs (see the row's output below)
$(grep -v '^\[ *\(RUN\|OK\) ' "$log" | head -n 60)"
}

start=$SECONDS
for fault in $race_faults; do rows_hold "$fault" "one process"; done
echo "race-verdicts: one process took $((SECONDS - start)) s"

# check-tool from the kit, its shards as it picks them.
start=$SECONDS
for fault in $race_faults; do
  row="$(row_of "$fault")"
  # A test of its own, hook_contract.<test>, or a case of a table,
  # hook_contract/<test>.case/<case>.
  case_name="hook_contract[./]${row#*__}(\.case/[A-Za-z0-9_]*)?"
  caught=0
  i=0
  while [ "$i" -lt "$runs" ]; do
    i=$((i + 1))
    status=0
    PELK_FAULT="$fault" "$work/kit/bin/check-tool" --results "$work/results" "$faulty" \
      >"$work/check-tool.log" 2>&1 || status=$?
    # summary.md's table names every failed case; the console line only the first few.
    if [ "$status" -eq 1 ] && grep -Eq "^\| \`${case_name}\` \| new \|" "$work/results/summary.md"; then
      caught=$((caught + 1))
    fi
  done
  echo "race-verdicts: $fault, check-tool: $caught of $runs runs failed $case_name"
  [ "$caught" -eq "$runs" ] || miss "$fault, check-tool: $case_name failed on $caught runs of $runs
$(tail -n 20 "$work/check-tool.log")"
done

echo "race-verdicts: check-tool took $((SECONDS - start)) s"

# Beside 16 processes that never wait.
start=$SECONDS
for _ in $(seq 16); do
  (while :; do :; done) &
  busy_pids="$busy_pids $!"
done
for fault in $race_faults; do rows_hold "$fault" "beside 16 busy processes"; done
stop_busy
echo "race-verdicts: beside 16 busy processes took $((SECONDS - start)) s"

if [ "$failed" -ne 0 ]; then exit 1; fi
echo "race-verdicts: every race fault was caught on every run, in every setting"
