#!/usr/bin/env bash
# Fails when the page on what the kit checks leaves out a test of
# hook_contract, or names one that is gone, so that the page keeps up with
# the suite as tests are added and renamed.
#
#   bash scripts/check-contract-page.sh HOOK_CONTRACT_EXE [PAGE]
#
# PAGE is docs/contract.md unless named. The names are those that
# HOOK_CONTRACT_EXE --gtest_list_tests prints: a parameterized suite
# ("hook_contract/<test>", listed with a trailing dot) stands for all of its
# cases and is named once, by that suite name; any other test is named
# "<suite>.<test>". The page names a test by writing it in backquotes.
# Exit status: 0 every test is named, 1 the page misses one or names one
# that is gone (each is listed), 2 a wrong argument or a suite that does not
# list its tests.
set -euo pipefail
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
  # The comment at the top of this script is its help.
  echo "usage: bash scripts/check-contract-page.sh HOOK_CONTRACT_EXE [PAGE]"
  sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"
  exit 0
fi

usage() {
  echo "usage: bash scripts/check-contract-page.sh HOOK_CONTRACT_EXE [PAGE]" >&2
  exit 2
}
if [ $# -lt 1 ] || [ $# -gt 2 ]; then usage; fi
exe=$1
page=${2:-"$(cd "$(dirname "$0")/.." && pwd)/docs/contract.md"}
if [ ! -f "$exe" ] || [ ! -x "$exe" ]; then
  echo "check-contract-page: \"$exe\" is not an executable file" >&2
  exit 2
fi
if [ ! -f "$page" ] || [ ! -r "$page" ]; then
  echo "check-contract-page: cannot read the page \"$page\"" >&2
  exit 2
fi

# The filter on the command line wins over a GTEST_FILTER in the
# environment, which would otherwise hide tests from the listing.
if ! listing=$("$exe" --gtest_list_tests '--gtest_filter=*'); then
  echo "check-contract-page: \"$exe\" --gtest_list_tests failed" >&2
  exit 2
fi

# A suite line starts in the first column and ends in a dot; its tests
# follow, indented, each maybe followed by "# GetParam() = ...". A carriage
# return is dropped, as a Windows build ends its lines with one.
tests=$(printf '%s\n' "$listing" | tr -d '\r' | awk '
  /^[^ ]/ { suite = $1; sub(/\.$/, "", suite); if (index(suite, "/")) print suite; next }
  /^ / && suite != "" && !index(suite, "/") { print suite "." $1 }' | sort -u)
if [ -z "$tests" ]; then
  echo "check-contract-page: \"$exe\" listed no tests" >&2
  exit 2
fi

# Names on the page: a backquoted suite name and test name, nothing after.
suites=$(printf '%s\n' "$tests" | sed 's/[./].*//' | sort -u)
named=$(for suite in $suites; do
  grep -o "\`${suite}[./][A-Za-z0-9_]*\`" "$page" || true
done | tr -d '`' | sort -u)

missing=$(comm -23 <(printf '%s\n' "$tests") <(printf '%s\n' "$named" | sed '/^$/d'))
gone=$(comm -13 <(printf '%s\n' "$tests") <(printf '%s\n' "$named" | sed '/^$/d'))
status=0
for name in $missing; do
  echo "check-contract-page: $page does not name $name" >&2
  status=1
done
for name in $gone; do
  echo "check-contract-page: $page names $name, which is no test of \"$exe\"" >&2
  status=1
done
[ $status -eq 0 ] &&
  echo "check-contract-page: $page names all $(printf '%s\n' "$tests" | wc -l) tests of \"$exe\""
exit $status
