#!/usr/bin/env bash
# Every script of the project's scripts/ answers --help and -h with its
# usage and exit status 0, and does nothing of its job: each runs from a
# copy of scripts/, src/ and tests/ (what a script may read before it looks
# at its arguments) without the project's CMake files, so that none could
# build there, and the copy must be as it was afterwards (no build
# directory, no dist/, no file written).
#
#   bash tests/scripts/answer_help.sh PROJECT_DIR
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: bash tests/scripts/answer_help.sh PROJECT_DIR" >&2; exit 2; }
source_dir="$(cd "$1" && pwd -P)"
work="$(mktemp -d "${TMPDIR:-/tmp}/answer-help.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir "$work/tree"
for folder in scripts src tests; do cp -R "$source_dir/$folder" "$work/tree/$folder"; done
listing() { (cd "$work/tree" && find . -print | LC_ALL=C sort && find . -type f -exec cksum {} +); }
before="$(listing)"

failed=0
checked=0
for script in "$work"/tree/scripts/*.sh "$work"/tree/scripts/*.py; do
  name="$(basename "$script")"
  case "$name" in *.py) runner=python3 ;; *) runner=bash ;; esac
  for flag in --help -h; do
    checked=$((checked + 1))
    status=0
    # From a directory of its own: a script that did its job might write
    # into the current one too.
    (cd "$work" && "$runner" "$script" "$flag" </dev/null >"$work/out" 2>"$work/err") || status=$?
    if [ "$status" -ne 0 ]; then
      echo "$name $flag: exit status $status, not 0; standard error:" >&2
      sed -e 's/^/  | /' "$work/err" | head -n 10 >&2
      failed=1
    elif ! grep -q -i 'usage' "$work/out" || ! grep -q -F "${name%.*}" "$work/out"; then
      echo "$name $flag: its standard output has no usage that names it:" >&2
      sed -e 's/^/  | /' "$work/out" | head -n 10 >&2
      failed=1
    fi
    rm -f "$work/out" "$work/err"
    after="$(listing)"
    if [ "$after" != "$before" ]; then
      echo "$name $flag changed the tree it ran from:" >&2
      diff <(printf '%s\n' "$before") <(printf '%s\n' "$after") | head -n 20 >&2 || true
      failed=1
      before="$after"
    fi
  done
done
[ "$checked" -gt 0 ] || { echo "no script in $source_dir/scripts" >&2; exit 1; }
[ "$failed" -eq 0 ] && echo "$checked answers to --help and -h, each with its usage, none with a change"
exit "$failed"
