#!/usr/bin/env bash
# scripts/check-contract-page.sh must see the tool's files change on one
# side only: each change below, made to a copy of the definition
# (tests/fixture/tool_files.h) or of the page (docs/contract.md), must make
# the check fail with status 1, and the copies as they are must pass. A
# change that no longer matches its text fails too, so that this test is
# rewritten with the definition, not passed by a change that changed nothing.
#
#   bash tests/contract_page_drift.sh
set -euo pipefail

if [ $# -gt 0 ]; then
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'
  [ "$1" = --help ] || [ "$1" = -h ]
  exit
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
check="$root/scripts/check-contract-page.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Which copy, what changes, and the sed program that changes it.
changes=(
  "definition|a column renamed|s/ created_at INTEGER NOT NULL,/ created INTEGER NOT NULL,/"
  "definition|a column's type|s/ body TEXT NOT NULL,/ body BLOB NOT NULL,/"
  "definition|a column's NOT NULL dropped|s/ created_at INTEGER NOT NULL,/ created_at INTEGER,/"
  "definition|a column's default|s/ ttl_seconds INTEGER NOT NULL DEFAULT 0,/ ttl_seconds INTEGER NOT NULL DEFAULT 60,/"
  "definition|a column added|s/^\( *\"\)\( *delivered INTEGER\)/\1            priority INTEGER,\\\\n\"\n\1\2/"
  "definition|a sentinel renamed|s/ kIdleReady = \".idle-ready\";/ kIdleReady = \".idle\";/"
  "definition|a sentinel added|s/^inline constexpr std::string_view kIdleReady = .*/&\ninline constexpr std::string_view kBusy = \".busy\";/"
  "definition|the inbox header|s/ kReplyToHeader = \"__REPLY_TO__:\";/ kReplyToHeader = \"__FROM__:\";/"
  "definition|the inbox file's extension|s/ kMessageExtension = \".msg\";/ kMessageExtension = \".message\";/"
  "definition|the session cache's name|s/ kSessionCache = \".session-cache\";/ kSessionCache = \".sessions\";/"
  "definition|an info.json member renamed|s/info\[\"mode\"\]/info[\"role\"]/"
  "page|a sentinel left out|/^| \`.has-messages\` |/d"
  "page|a column's default|s/^\(| \`delivered\` | INTEGER | yes | \)0 /\11 /"
)

cp "$root/tests/fixture/tool_files.h" "$work/definition"
cp "$root/docs/contract.md" "$work/page"
if ! bash "$check" --files-only --definition "$work/definition" "$work/page" >"$work/out" 2>&1; then
  echo "contract_page_drift: the check fails on the page and the definition as they are:" >&2
  cat "$work/out" >&2
  exit 1
fi

failed=0
for change in "${changes[@]}"; do
  IFS='|' read -r side what program <<<"$change"
  cp "$root/tests/fixture/tool_files.h" "$work/definition"
  cp "$root/docs/contract.md" "$work/page"
  sed "$program" "$work/$side" >"$work/changed"
  if cmp -s "$work/$side" "$work/changed"; then
    echo "contract_page_drift: $what: the sed program changes nothing in the $side; rewrite it" >&2
    failed=1
    continue
  fi
  mv "$work/changed" "$work/$side"
  result=0
  bash "$check" --files-only --definition "$work/definition" "$work/page" >"$work/out" 2>&1 || result=$?
  if [ "$result" -ne 1 ]; then
    echo "contract_page_drift: $what, changed in the $side only: the check exited $result, not 1:" >&2
    cat "$work/out" >&2
    failed=1
  else
    echo "caught: $what ($side): $(grep -m1 'check-contract-page' "$work/out")"
  fi
done
exit $failed
