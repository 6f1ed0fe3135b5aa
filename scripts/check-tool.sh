#!/usr/bin/env bash
# Checks another pelk with both suites, as its developer runs them: builds
# hook_chain and hook_contract against the tool (-DPELK_EXE, so nothing of
# the bundled pelk is compiled), runs both even when the first fails, and
# writes each one's JUnit XML. Exits 0 when both pass, 1 when a test failed,
# 2 on a wrong argument.
#
# CHECK_TOOL_BUILD: the build directory (default build/check-tool); the XML
# goes to its results/.
set -euo pipefail

usage() {
  cat >&2 <<'EOF'
usage: bash scripts/check-tool.sh /absolute/path/to/pelk

Builds hook_chain and hook_contract against that executable and runs both.
The path must be absolute (it is compiled into the suites and never looked
up again); a relative one is refused, not resolved.
CHECK_TOOL_BUILD=dir sets the build directory (default build/check-tool).
EOF
  exit 2
}
[ $# -eq 1 ] || usage
tool="$1"
case "$tool" in
  /*) ;;
  *) echo "check-tool: not an absolute path: $tool (try \"\$PWD/$tool\")" >&2; usage ;;
esac
if [ ! -f "$tool" ] || [ ! -x "$tool" ]; then
  echo "check-tool: no executable file at $tool" >&2
  usage
fi

cd "$(dirname "$0")/.."
build="${CHECK_TOOL_BUILD:-build/check-tool}"
suites=(hook_chain hook_contract)

# python3 reads the XML below.
bash scripts/install-deps.sh python3
# Configuring an existing build again only takes the new PELK_EXE, and the
# build then recompiles what names the tool: a rerun stays quick.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELK_EXE="$tool"
cmake --build "$build" --target "${suites[@]}"

results="$(realpath -m "$build/results")"
mkdir -p "$results"
declare -A status
for suite in "${suites[@]}"; do
  # An old XML must not stand in for a run that wrote none (a crash).
  rm -f "$results/$suite.xml"
  status[$suite]=0
  "$build/tests/$suite" --gtest_output="xml:$results/$suite.xml" || status[$suite]=$?
done

echo
echo "check-tool: JUnit XML in $results/ (${suites[*]/%/.xml}), against $tool"
failed=0
for suite in "${suites[@]}"; do
  # A suite that exits non-zero fails even when its XML shows no failure.
  python3 - "$suite" "$results/$suite.xml" "${status[$suite]}" <<'EOF' || failed=1
import sys
import xml.etree.ElementTree as ET

suite, path, status = sys.argv[1], sys.argv[2], int(sys.argv[3])
try:
    root = ET.parse(path).getroot()
except (OSError, ET.ParseError) as e:
    print(f"{suite}: no results (exit status {status}; {e}), see its output above")
    sys.exit(1)
tests = int(root.get("tests", 0))
failures = int(root.get("failures", 0)) + int(root.get("errors", 0))
names = [f"{case.get('classname')}.{case.get('name')}"
         for case in root.iter("testcase")
         if case.find("failure") is not None or case.find("error") is not None]
skipped = sum(1 for case in root.iter("testcase")
              if case.get("result") == "skipped" or case.get("status") == "notrun")
line = f"{suite}: {tests} tests, {tests - failures - skipped} passed, {failures} failed"
if names:
    line += f" ({', '.join(names)})"
if skipped:
    line += f", {skipped} skipped"
if status != 0 and failures == 0:
    line += f", but exit status {status}"
print(line)
sys.exit(1 if failures or status != 0 else 0)
EOF
done
exit "$failed"
