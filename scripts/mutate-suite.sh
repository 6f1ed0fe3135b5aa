#!/usr/bin/env bash
# Mutation run over the suite (scripts/mutate_suite.py): every check of
# tests/hook_chain.cpp must be needed by some row of the self-test.
#
#   bash scripts/mutate-suite.sh                 # the whole run
#   bash scripts/mutate-suite.sh --list          # the mutants, without building
#   bash scripts/mutate-suite.sh --if-changed    # what CI does: skip the run when
#       nothing it measures changed since the commit tagged mutation-score
set -euo pipefail
cd "$(dirname "$0")/.."

# What the score depends on: the suite, its self-test and the runner.
measured=(tests/hook_chain.cpp tests/self_test.cpp tests/faulty_pelk
          scripts/mutate_suite.py scripts/mutate-suite.equivalent)
tag=mutation-score

if [ "${1:-}" = "--if-changed" ]; then
  shift
  if git rev-parse -q --verify "refs/tags/$tag" >/dev/null &&
     git diff --quiet "$tag" -- "${measured[@]}"; then
    echo "mutate-suite: nothing it measures changed since $tag ($(git rev-parse --short "$tag^{commit}")); skipped"
    exit 0
  fi
  echo "mutate-suite: ${measured[*]} changed since $tag, or there is no such tag: running"
fi

# clang compiles the mutants faster; the runner falls back to the default compiler.
bash scripts/install-deps.sh python3 clang
exec python3 scripts/mutate_suite.py "$@"
