#!/usr/bin/env bash
# Mutation run over the suites (scripts/mutate-suite.py): every check of
# tests/hook_chain.cpp, and of tests/hook_contract.cpp and its fixture (the
# kit), must be needed by some row of the self-test.
#
#   bash scripts/mutate-suite.sh                 # the whole run
#   bash scripts/mutate-suite.sh --list          # the mutants, without building
#   bash scripts/mutate-suite.sh --if-changed    # what CI does: skip the run when
#       nothing it measures changed since the score in scripts/mutate-suite.record
#
# A whole run that kills every mutant of hook_chain.cpp writes
# scripts/mutate-suite.record: the scores, the date and a hash of what the
# run measured, and scripts/mutate-suite.survivors: the kit's mutants that
# no row kills yet. Committed with the change, they go wherever the tree
# goes, as a git tag does not.
set -euo pipefail
cd "$(dirname "$0")/.."

# What the score depends on: the suites and what is compiled into their
# copies (the kit's fixture, the failure report, whose lines the rows match,
# and the platform layer),
# how tests/CMakeLists.txt builds them, the self-test, faulty_pelk with the
# fixture texts that it checks the suite's files against, and the runner
# with its list of equivalents. Not the bundled pelk: the faults come
# from faulty_pelk, and a change of pelk that changed what a row sees would
# fail the unmutated self-test, which ctest runs in every CI.
measured=(tests/hook_chain.cpp tests/hook_contract.cpp tests/failure_report.h tests/failure_report.cpp
          tests/CMakeLists.txt src/platform tests/self_test.cpp tests/faulty_pelk tests/fixture
          scripts/mutate-suite.py scripts/mutate-suite.equivalent)
record=scripts/mutate-suite.record

# The hash of the measured files' names and contents as they are in the
# tree, sorted by name: no git history goes into it, so it is the same in a
# clone, a copy or a tarball of the same files.
measured_hash() {
  find "${measured[@]}" -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum |
    sha256sum | cut -d' ' -f1
}
recorded() { sed -n "s/^$1: //p" "$record"; }

hash="$(measured_hash)"
if [ "${1:-}" = "--if-changed" ]; then
  shift
  if [ -f "$record" ] && [ "$(recorded measured)" = "$hash" ]; then
    echo "mutate-suite: nothing it measures changed since the recorded score" \
         "($(recorded score); $(recorded "kit score"); $(recorded date)); skipped"
    exit 0
  fi
  echo "mutate-suite: what it measures changed since $record was written, or there is" \
       "none: running (a whole run of bash scripts/mutate-suite.sh writes the new record)"
  # A kit mutant that survived the last whole run is listed in
  # scripts/mutate-suite.survivors; here only a new survivor fails.
  set -- --known-survivors "$@"
fi

# clang compiles the mutants faster; the runner falls back to the default compiler.
bash scripts/install-deps.sh python3 clang

# Only a whole run records its score. Anything but these options (--list,
# --help, or a prefix of them, which argparse takes too) is no whole run.
for arg in "$@"; do
  case "$arg" in
    --keep | --jobs | --jobs=* | [1-9] | [1-9][0-9] | --known-survivors) ;;
    *) exec python3 scripts/mutate-suite.py "$@" ;;
  esac
done

# The mutants of the suites as they are now, when the runner copies them: a
# run that exits 0 killed every one that is not equivalent. A listing that
# fails leaves the counts empty, and nothing runs.
listing="$(python3 scripts/mutate-suite.py --list)" || listing=""
# "tests/hook_chain.cpp: 205 mutants, 7 listed as equivalent", then the kit's
counts() { sed -n "s|^$1: \([0-9]*\) mutants, \([0-9]*\) listed as equivalent\$|\1 \2|p" <<<"$listing"; }
read -r total equivalent <<<"$(counts tests/hook_chain.cpp)"
read -r kit_total kit_equivalent <<<"$(counts "the kit")"
case "${total:-x}${equivalent:-x}${kit_total:-x}${kit_equivalent:-x}" in
  *[!0-9]*) echo "mutate-suite: cannot read the mutant counts from: $listing" >&2; exit 2 ;;
esac
start=$SECONDS
# Not exec, since the record comes after the run; an interrupt still reaches
# the runner, which is in our process group, and it removes its copies.
# A whole run by hand writes the kit's survivors down, in
# scripts/mutate-suite.survivors, beside the score.
case " $* " in *" --known-survivors "*) ;; *) set -- --write-survivors "$@" ;; esac
status=0
python3 scripts/mutate-suite.py "$@" || status=$?
[ "$status" -eq 0 ] || exit "$status"
survivors=$(grep -c -v -e '^#' -e '^$' scripts/mutate-suite.survivors 2>/dev/null || true)
survivors=${survivors:-0}

cat >"$record" <<EOF
# Written by scripts/mutate-suite.sh after a whole run that killed every
# mutant of hook_chain.cpp. --if-changed skips the run while "measured" is the hash of what the
# run measures (measured_hash there).
score: $((total - equivalent))/$((total - equivalent)) killed, $equivalent equivalent, of $total mutants of tests/hook_chain.cpp
kit score: $((kit_total - kit_equivalent - survivors))/$((kit_total - kit_equivalent)) killed, $survivors listed in scripts/mutate-suite.survivors, $kit_equivalent equivalent, of $kit_total mutants of tests/hook_contract.cpp and its fixture
date: $(date -u +%Y-%m-%d), in $((SECONDS - start)) s
measured: $hash
EOF
echo "mutate-suite: wrote $record ($(recorded score); $(recorded "kit score")); commit it" \
     "with your change, so that the next CI skips the run"
