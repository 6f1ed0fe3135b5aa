#!/usr/bin/env bash
# Builds both suites and their self-test against an already built pelk, as the
# developer of another pelk does (-DPELK_EXE), and proves that no source of
# the bundled tool (src/pelk) was compiled for it. Then runs both.
#
# REFERENCE_BUILD: the build whose pelk is used (default build/default, what
# scripts/test-all.sh builds). STANDALONE_BUILD: the fresh build directory
# (default build/standalone); it is emptied first.
set -euo pipefail
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
  # The comment at the top of this script is its help.
  echo "usage: bash scripts/check-suite-standalone.sh"
  sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"
  exit 0
fi
cd "$(dirname "$0")/.."

reference="${REFERENCE_BUILD:-build/default}"
build="${STANDALONE_BUILD:-build/standalone}"
targets=(hook_chain hook_contract hook_contract_kit hook_chain_kit faulty_pelk hook_chain_faulty
  hook_contract_faulty self_test)

if [ ! -f "$reference/build.ninja" ]; then
  echo "check-suite-standalone: no Ninja build in $reference; run scripts/test-all.sh first" >&2
  exit 1
fi
cmake --build "$reference" --target pelk
# The phony target pelk names the executable as its input, wherever the
# layout of the reference build puts it.
tool_in_build="$(ninja -C "$reference" -t query pelk | awk '/^  input:/ { getline; print $1; exit }')"
tool="$(cd "$reference" && realpath -e "$tool_in_build")" || {
  echo "check-suite-standalone: no pelk at $reference/$tool_in_build" >&2
  exit 1
}

rm -rf "$build"
# The preset that scripts/check-tool.sh configures another tool's build with.
cmake --preset another-tool -B "$build" -DPELK_EXE="$tool"
cmake --build "$build" --target "${targets[@]}"

# Two proofs: no compile of a source under src/pelk is in the build graph of
# the targets, and no output under src/pelk was built (.ninja_log lists
# every output that this fresh build made, in its fourth column).
compiles_of_pelk() { ninja -C "$build" -t commands "${targets[@]}" | grep -E -- " -c [^ ]*/src/pelk/"; }
outputs_of_pelk() { awk -F '\t' '$4 ~ /^src\/pelk\//' "$build/.ninja_log"; }
if compiles_of_pelk >&2 || [ -n "$(outputs_of_pelk)" ]; then
  outputs_of_pelk >&2
  echo "check-suite-standalone: building against $tool still compiles src/pelk (above)" >&2
  exit 1
fi
objects="$(awk -F '\t' '$4 ~ /\.o(bj)?$/' "$build/.ninja_log" | wc -l)"
echo "check-suite-standalone: $objects objects compiled, none under src/pelk"

# Every test of the three, side by side as in the default build. The
# executables that this build leaves out stand in ctest as *_NOT_BUILT.
ctest --test-dir "$build" -j2 --output-on-failure -E '_NOT_BUILT$'
