#!/usr/bin/env bash
# Checks another pelk with both suites, as its developer runs them: builds
# hook_chain and hook_contract against the tool (-DPELK_EXE, so nothing of
# the bundled pelk is compiled), runs both even when the first fails, and
# writes each one's JUnit XML. Exits 0 when both pass, 1 when a test failed,
# 2 on a wrong argument or, without apt-get, a missing dependency.
#
# CHECK_TOOL_BUILD: the build directory (default build/check-tool); the XML
# goes to its results/.
#
# Written for bash 3.2 as well, the one a Mac has: no associative arrays,
# and no "${array[@]}" of an array that may be empty (set -u takes that for
# an unbound variable before bash 4.4).
set -euo pipefail

usage() {
  cat >&2 <<'EOF'
usage: bash scripts/check-tool.sh /absolute/path/to/pelk

Builds hook_chain and hook_contract against that executable and runs both.
The path must be absolute (it is compiled into the suites and never looked
up again); a relative one is refused, not resolved.
CHECK_TOOL_BUILD=dir sets the build directory (default build/check-tool).

Exit status: 0 when both suites pass, 1 when a test failed, 2 on a wrong
argument, or when a machine without apt-get lacks a tool or library that
the build needs (the message names each one and how to install it).
EOF
  exit 2
}

have() { command -v "$1" >/dev/null 2>&1; }

# The prefixes where we look for a library's header: those CMake searches by
# default, Homebrew's, MacPorts', the macOS SDK's (which has SQLite) and
# CMAKE_PREFIX_PATH's. A header is what each of these packages installs,
# wherever it goes; asking CMake itself would take a throw-away project and
# a working compiler before we could name anything else that is missing.
header_prefixes() {
  if have brew; then brew --prefix 2>/dev/null || true; fi
  echo /usr /usr/local /opt/homebrew /opt/local
  if xcode-select -p >/dev/null 2>&1; then echo "$(xcrun --show-sdk-path 2>/dev/null)/usr"; fi
  echo "${CMAKE_PREFIX_PATH:-}" | tr ':' ' '
}

prefixes=""  # header_prefixes, once ensure_dependencies looks
have_header() {
  local prefix
  for prefix in $prefixes; do [ -f "$prefix/include/$1" ] && return 0; done
  return 1
}
# Notes that the build lacks $1, which Homebrew's formula $2 (if any) installs.
missing="" formulas=""
lack() { missing="$missing, $1"; formulas="$formulas${2:+ $2}"; }

# Where apt-get is (Debian, Ubuntu), scripts/install-deps.sh installs what is
# missing. Anywhere else we only look, and name everything that is missing
# in one message, rather than let the build stop at the first of them.
ensure_dependencies() {
  if have apt-get; then
    bash scripts/install-deps.sh python3  # python3 reads the XML below
    return
  fi
  local version
  if have cmake; then
    version="$(cmake --version | sed -n 's/^cmake version \([0-9]*\)\.\([0-9]*\).*/\1 \2/p')"
    # shellcheck disable=SC2086  # two words: major and minor
    set -- ${version:-0 0}
    if [ "$1" -lt 3 ] || { [ "$1" -eq 3 ] && [ "$2" -lt 25 ]; }; then
      lack "cmake 3.25 or newer (this one is $1.$2)" cmake
    fi
  else
    lack "cmake (3.25 or newer)" cmake
  fi
  have ninja || lack ninja ninja
  have python3 || lack python3 python3
  if [ "$(uname -s)" = Darwin ] && ! xcode-select -p >/dev/null 2>&1; then
    # Every Mac has /usr/bin/c++ and python3, which only offer to install the
    # Command Line Tools until they are there.
    lack "a C++ compiler (the Command Line Tools)"
  elif ! { have "${CXX:-c++}" || have g++ || have clang++; }; then
    lack "a C++ compiler (c++, g++ or clang++)"
  fi
  prefixes="$(header_prefixes)"
  have_header gtest/gtest.h || lack GoogleTest googletest
  have_header sqlite3.h || lack "SQLite 3" sqlite
  have_header nlohmann/json.hpp || lack nlohmann-json nlohmann-json
  [ -n "$missing" ] || return 0

  {
    echo "check-tool: this machine has no apt-get, and the build needs what it lacks:"
    echo "  ${missing#, }"
    if [ "$(uname -s)" = Darwin ] || have brew; then
      local them=them
      case "$missing" in
        *"Command Line Tools"*) echo "Install the compiler with: xcode-select --install"; them="the rest" ;;
      esac
      [ -z "$formulas" ] || echo "Install $them with Homebrew: brew install$formulas"
    else
      echo "Install them with your system's package manager."
    fi
  } >&2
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

ensure_dependencies
# Configuring an existing build again only takes the new PELK_EXE, and the
# build then recompiles what names the tool: a rerun stays quick.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELK_EXE="$tool"
cmake --build "$build" --target "${suites[@]}"

mkdir -p "$build/results"
results="$(cd "$build/results" && pwd -P)"
# status[i] is the exit status of suites[i].
status=()
for i in "${!suites[@]}"; do
  suite="${suites[$i]}"
  # An old XML must not stand in for a run that wrote none (a crash).
  rm -f "$results/$suite.xml"
  status[i]=0
  "$build/tests/$suite" --gtest_output="xml:$results/$suite.xml" || status[i]=$?
done

echo
echo "check-tool: JUnit XML in $results/ (${suites[*]/%/.xml}), against $tool"
failed=0
for i in "${!suites[@]}"; do
  # A suite that exits non-zero fails even when its XML shows no failure.
  python3 - "${suites[$i]}" "$results/${suites[$i]}.xml" "${status[$i]}" <<'EOF' || failed=1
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
