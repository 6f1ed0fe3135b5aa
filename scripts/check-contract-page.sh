#!/usr/bin/env bash
# Fails when the page on what the kit checks (docs/contract.md) and the
# tests part ways, so that the page keeps up with them:
#
# - the tests of hook_contract: the page must name each, and no test that is
#   gone. This needs the built suite, which lists its tests.
# - the tool's files: the page's section "The tool's files" must say what
#   tests/fixture/tool_files.h, the one definition that the tests use, says
#   of them: the spool's create statement and each column's type, NOT NULL
#   and default; the sentinels; the inbox file's extension and header; the
#   session cache's name; and info.json's members in their order. This
#   reads the definition's source text and needs no build.
#
#   bash scripts/check-contract-page.sh [--definition FILE] HOOK_CONTRACT_EXE [PAGE]
#   bash scripts/check-contract-page.sh --files-only [--definition FILE] [PAGE]
#
# PAGE is docs/contract.md and FILE tests/fixture/tool_files.h unless named.
# The test names are those that HOOK_CONTRACT_EXE --gtest_list_tests prints:
# a parameterized suite ("hook_contract/<test>", listed with a trailing dot)
# stands for all of its cases and is named once, by that suite name; any
# other test is named "<suite>.<test>". The page names a test by writing it
# in backquotes.
# Exit status: 0 the page and the tests agree, 1 they differ (each
# difference is listed), 2 a wrong argument, a suite that does not list its
# tests, or a definition or page whose parts cannot be found.
set -euo pipefail
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
  # The comment at the top of this script is its help.
  echo "usage: bash scripts/check-contract-page.sh HOOK_CONTRACT_EXE [PAGE]"
  sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"
  exit 0
fi

usage() {
  echo "usage: bash scripts/check-contract-page.sh [--definition FILE] HOOK_CONTRACT_EXE [PAGE]" >&2
  echo "       bash scripts/check-contract-page.sh --files-only [--definition FILE] [PAGE]" >&2
  exit 2
}

root="$(cd "$(dirname "$0")/.." && pwd)"
files_only=false
definition="$root/tests/fixture/tool_files.h"
while [ $# -gt 0 ]; do
  case $1 in
  -h | --help)
    sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
    exit 0
    ;;
  --files-only) files_only=true; shift ;;
  --definition)
    [ $# -ge 2 ] || usage
    definition=$2
    shift 2
    ;;
  --definition=*) definition=${1#--definition=}; shift ;;
  --) shift; break ;;
  -*) usage ;;
  *) break ;;
  esac
done
if $files_only; then
  [ $# -le 1 ] || usage
  exe=
  page=${1:-"$root/docs/contract.md"}
else
  if [ $# -lt 1 ] || [ $# -gt 2 ]; then usage; fi
  exe=$1
  page=${2:-"$root/docs/contract.md"}
  if [ ! -f "$exe" ] || [ ! -x "$exe" ]; then
    echo "check-contract-page: \"$exe\" is not an executable file" >&2
    exit 2
  fi
fi
if [ ! -f "$page" ] || [ ! -r "$page" ]; then
  echo "check-contract-page: cannot read the page \"$page\"" >&2
  exit 2
fi
if [ ! -f "$definition" ] || [ ! -r "$definition" ]; then
  echo "check-contract-page: cannot read the definition \"$definition\"" >&2
  exit 2
fi

status=0
differs() {
  echo "check-contract-page: $*" >&2
  status=1
}
unreadable() {
  echo "check-contract-page: $*" >&2
  exit 2
}

# Both lists, one entry a line, and what the page lacks (-) or has in
# excess (+), where they differ.
compare() {
  local what=$1 expected=$2 found=$3
  if [ "$expected" != "$found" ]; then
    differs "$page and $definition differ in $what (- only in the definition, + only on the page):"
    diff <(printf '%s\n' "$expected") <(printf '%s\n' "$found") | sed -n 's/^</  -/p; s/^>/  +/p' >&2 || true
  fi
}

# ---------------------------------------------------------------------------
# The tool's files

# The page's section, to the next section. A carriage return is dropped, as
# a checkout on Windows may end its lines with one.
page_text=$(tr -d '\r' <"$page")
section=$(awk '/^## The tool.s files$/ { on = 1; next } on && /^## / { exit } on' <<<"$page_text")
[ -n "$section" ] || unreadable "$page has no section \"## The tool's files\""
source_text=$(tr -d '\r' <"$definition")
# The texts go to awk, sed and grep as here-strings, not through a pipe:
# one that stops reading early would end the writer of a pipe with SIGPIPE,
# which pipefail turns into a failed check.

# Rows of the page's table whose header row is $1, as their cells joined by
# "|", trimmed and without backquotes.
table() {
  awk -v header="$1" '
    $0 == header { on = 1; getline; next }
    on && !/^\|/ { exit }
    on {
      row = ""
      n = split($0, cell, "|")
      for (i = 2; i < n; i++) {
        gsub(/^ +| +$|`/, "", cell[i])
        row = row (i > 2 ? "|" : "") cell[i]
      }
      print row
    }' <<<"$section"
}

# The constants of the definition's block that starts with the comment
# "/// $1", to its first empty line: their texts, one a line.
block_texts() {
  awk -v head="/// $1" 'index($0, head) == 1 { on = 1 } on && /^$/ { exit } on' <<<"$source_text" |
    sed -n 's/^inline constexpr std::string_view k[A-Za-z0-9_]* = "\(.*\)";$/\1/p'
}

# The create statement: the string literals of kCreateMessagesTable, joined,
# with each \n a line feed.
statement=$(awk '
  /std::string_view kCreateMessagesTable =/ { on = 1; next }
  on {
    line = $0
    sub(/^ *"/, "", line)
    sub(/";?$/, "", line)
    gsub(/\\n/, "\n", line)
    printf "%s", line
    if ($0 ~ /;$/) exit
  }' <<<"$source_text")
[ -n "$statement" ] || unreadable "$definition has no kCreateMessagesTable"
page_statement=$(awk '/^```sql$/ { on = 1; next } on && /^```$/ { exit } on' <<<"$section")
compare "the spool's create statement" "$statement" "$page_statement"

# Each column line of the statement as name|type|NOT NULL|default, the type
# being every word but NOT NULL and DEFAULT with its value.
columns=$(awk '
  NR == 1 || /^ *\)$/ { next }
  {
    sub(/,$/, "")
    type = ""; not_null = "no"; default_value = "none"
    for (i = 2; i <= NF; i++) {
      if ($i == "NOT" && $(i + 1) == "NULL") { not_null = "yes"; i++ }
      else if ($i == "DEFAULT") { default_value = $(i + 1); i++ }
      else type = type (type == "" ? "" : " ") $i
    }
    print $1 "|" type "|" not_null "|" default_value
  }' <<<"$statement")
page_columns=$(table '| Column | Type | NOT NULL | Default | Meaning |' | cut -d'|' -f1-4)
[ -n "$page_columns" ] || unreadable "$page has no table \"| Column | Type | NOT NULL | Default | Meaning |\""
compare "the spool's columns (name|type|NOT NULL|default)" "$columns" "$page_columns"

sentinels=$(block_texts "Sentinels:" | sort)
[ -n "$sentinels" ] || unreadable "$definition has no block \"/// Sentinels:\""
page_sentinels=$(table '| Sentinel | Created by | Removed by |' | cut -d'|' -f1 | sort)
compare "the sentinels" "$sentinels" "$page_sentinels"

members=$(awk '/^inline std::string identity\(/ { on = 1 } on && /^}/ { exit } on' <<<"$source_text" |
  sed -n 's/^ *info\["\([^"]*\)"\] = .*/\1/p')
[ -n "$members" ] || unreadable "$definition has no identity() that adds members"
compare "info.json's members, in order" "$members" "$(table '| Member | The suites write |' | cut -d'|' -f1)"

# Names and the header, each written in backquotes in the section.
inbox=$(block_texts "Inbox:")
[ -n "$inbox" ] || unreadable "$definition has no block \"/// Inbox:\""
cache=$(sed -n 's/^inline constexpr std::string_view kSessionCache = "\(.*\)";$/\1/p' <<<"$source_text")
[ -n "$cache" ] || unreadable "$definition has no kSessionCache"
while IFS= read -r text; do
  if ! grep -qF "\`$text\`" <<<"$section"; then
    differs "$page does not write \`$text\` of $definition in its section on the tool's files"
  fi
done <<<"$inbox"$'\n'"$cache"
# The example of an inbox file starts with the header.
header=$(sed -n 's/^inline constexpr std::string_view kReplyToHeader = "\(.*\)";$/\1/p' <<<"$source_text")
example=$(awk '/^```text$/ { getline; print; exit }' <<<"$section")
case $example in
"$header"?*) ;;
*) differs "$page's example of an inbox file starts \"$example\", not with the header \"$header\"" ;;
esac

if [ $status -eq 0 ]; then
  echo "check-contract-page: $page says of the tool's files what $definition says"
fi
$files_only && exit $status

# ---------------------------------------------------------------------------
# The tests of hook_contract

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
names_ok=true
for name in $missing; do
  differs "$page does not name $name"
  names_ok=false
done
for name in $gone; do
  differs "$page names $name, which is no test of \"$exe\""
  names_ok=false
done
$names_ok &&
  echo "check-contract-page: $page names all $(printf '%s\n' "$tests" | wc -l) tests of \"$exe\""
exit $status
