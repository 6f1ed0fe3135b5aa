#!/usr/bin/env bash
# check-tool's options, as a kit runs it: -j with --filter runs only the
# cases the filter names (the alone ones still alone, a suite with none of
# them not at all) and names each failure as the shards meet it; a filter
# that names no case checks nothing; an expected failure that the filter
# leaves out is no stale entry; flags after -- reach the suites; --version
# and a --help of one screen.
#
#   bash tests/scripts/check_tool_options.sh SCRIPTS_DIR HOOK_CONTRACT HOOK_CHAIN PELK
set -euo pipefail
[ $# -eq 4 ] || {
  echo "usage: bash tests/scripts/check_tool_options.sh SCRIPTS_DIR HOOK_CONTRACT HOOK_CHAIN PELK" >&2
  exit 2
}
scripts="$(cd "$1" && pwd -P)" contract="$2" chain="$3" pelk="$4"
work="$(mktemp -d "${TMPDIR:-/tmp}/check-tool-options.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# The kit's layout: check-tool beside its report script and both suites.
kit="$work/kit"
mkdir "$kit"
cp "$scripts/check-tool.sh" "$kit/check-tool"
cp "$scripts/check-tool-report.py" "$kit/"
chmod +x "$kit/check-tool"
ln -s "$contract" "$kit/hook_contract"
ln -s "$chain" "$kit/hook_chain"
# A tool whose every hook does nothing, which the cap's cases fail.
printf '#!/bin/sh\nexit 0\n' >"$work/silent"
chmod +x "$work/silent"

failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
# Runs check-tool in its own folder with results in $1; its output in $1.log.
run() {
  local results="$1"
  shift
  status=0
  (cd "$work" && "$kit/check-tool" --results "$results" "$@") >"$results.log" 2>&1 || status=$?
}
# The names of the test cases of JUnit XML $1, suite.name, a line each.
cases_of() {
  tr '>' '\n' <"$1" | sed -n 's/.*<testcase name="\([^"]*\)".* classname="\([^"]*\)".*/\2.\1/p' | sort
}

alone_case=hook_contract.senders_at_the_same_instant_lose_no_message
run "$work/filtered" -j 2 --filter "*cap*:$alone_case" "$pelk"
[ "$status" -eq 0 ] || fail "-j 2 --filter against pelk exited $status: $(tail -n 5 "$work/filtered.log")"
got="$(cases_of "$work/filtered/hook_contract.xml" 2>/dev/null || true)"
[ "$(printf '%s\n' "$got" | wc -l)" -eq 7 ] || fail "hook_contract.xml has these cases, not the 7 named: $got"
printf '%s\n' "$got" | grep -v -q -E 'cap|senders_at_the_same_instant' &&
  fail "hook_contract.xml has cases the filter does not name: $got"
[ ! -f "$work/filtered/hook_chain.xml" ] || fail "hook_chain ran, though the filter names none of its cases"
grep -q "names no case of hook_chain" "$work/filtered.log" || fail "the run does not say that hook_chain has no case"
grep -q "^\[       OK \] $alone_case " "$work/filtered/hook_contract.alone.log" ||
  fail "$alone_case did not run alone"
if grep -q "^\[ RUN      \] $alone_case" "$work/filtered/hook_contract.shard-0.log" "$work/filtered/hook_contract.shard-1.log"; then
  fail "$alone_case ran in a shard"
fi

# Each failure is named before the shards' whole output is shown.
run "$work/failing" -j 2 --filter '*cap*' "$work/silent"
[ "$status" -eq 1 ] || fail "the silent tool's run exited $status, not 1"
first_failure="$(grep -n -m 1 '^check-tool: hook_contract: \[  FAILED  \] hook_contract/context_stays_within_the_cap' "$work/failing.log" | cut -d: -f1)"
first_shard="$(grep -n -m 1 '^--- hook_contract, shard 1 of 2' "$work/failing.log" | cut -d: -f1)"
if [ -z "$first_failure" ] || [ -z "$first_shard" ] || [ "$first_failure" -gt "$first_shard" ]; then
  fail "no failure was named before the shards' output (lines ${first_failure:-none}, ${first_shard:-none})"
fi
named="$(grep -c '^check-tool: hook_contract: \[  FAILED  \]' "$work/failing.log" || true)"
[ "$named" -eq 6 ] || fail "$named failures were named as they came, not the 6 cases"

run "$work/nothing" --filter 'no_such_case*' "$pelk"
[ "$status" -eq 2 ] || fail "a filter that names no case exited $status, not 2"
grep -q "names no case of either suite, so nothing was checked" "$work/nothing.log" ||
  fail "a filter that names no case does not say so: $(tail -n 3 "$work/nothing.log")"

# A case the filter leaves out is not run: its entry is not stale.
printf 'hook_chain.hook_idle_sets_idle_ready\n' >"$work/known"
run "$work/known-results" -j 1 --filter '*cap*' --expected-failures "$work/known" "$pelk"
[ "$status" -eq 0 ] || fail "an expected failure outside the filter failed the run: $(tail -n 5 "$work/known-results.log")"

run "$work/repeat" -j 1 --filter hook_chain.hook_idle_sets_idle_ready "$pelk" -- --gtest_repeat=2
[ "$status" -eq 0 ] || fail "-- --gtest_repeat=2 exited $status"
grep -q "Repeating all tests (iteration 2)" "$work/repeat.log" || fail "the flag after -- did not reach the suite"

version="$("$kit/check-tool" --version)"
[ "$version" = "$("$contract" --version | sed 's/^hook_contract /check-tool /')" ] ||
  fail "--version printed $version"
lines="$("$kit/check-tool" --help | wc -l)"
[ "$lines" -le 24 ] || fail "the kit's --help has $lines lines, more than a screen's 24"

[ "$failed" -eq 0 ] && echo "check-tool's options hold"
exit "$failed"
