#!/usr/bin/env bash
# Checks another pelk with the suites, as its developer runs them. First a
# smoke check: the tool runs once in an empty temporary home, so that a tool
# that cannot start gets one message with its likely cause instead of every
# test failing. Then the suites run, the second also when the first fails;
# each one's summary line is printed as it ends, and their JUnit XML and a
# Markdown summary (summary.md) are written. The exit statuses are in the
# usage text below.
#
# It works in two places. Beside a built hook_contract (an unpacked kit,
# where this script is installed as check-tool) it builds nothing and runs
# that hook_contract with --tool. In a clone of hook_chain it builds
# hook_contract's kit once, for any tool, and hook_chain against the tool
# (-DPELK_EXE), and runs both. hook_chain cannot run from a kit: the path of
# the tool it checks is compiled into it.
#
# CHECK_TOOL_BUILD: the build directory in a clone (default build/check-tool).
#
# Written for bash 3.2 as well, the one a Mac has: no associative arrays,
# and no "${array[@]}" of an array that may be empty (set -u takes that for
# an unbound variable before bash 4.4). Git Bash runs it on Windows, so the
# commands it uses are those all three systems have.
set -euo pipefail

# --- Where it runs

# This script's folder, through any symbolic links to it (a link in ~/bin
# to the check-tool of an unpacked kit, or npm's in node_modules/.bin). On
# Windows npm's shim names it as C:\x\check-tool, which Git Bash's dirname
# does not split.
script_path="$0"
if command -v cygpath >/dev/null 2>&1; then script_path="$(cygpath -u "$script_path")"; fi
while [ -L "$script_path" ]; do
  link="$(readlink "$script_path")"
  case "$link" in
    /*) script_path="$link" ;;
    *) script_path="$(dirname "$script_path")/$link" ;;
  esac
done
script_dir="$(cd "$(dirname "$script_path")" && pwd -P)"

# A hook_contract beside the script: a kit, which needs no build.
kit_binary=""
for name in hook_contract hook_contract.exe; do
  if [ -f "$script_dir/$name" ]; then
    kit_binary="$script_dir/$name"
    break
  fi
done
if [ -n "$kit_binary" ]; then
  program="check-tool" tool_word="TOOL"
else
  program="bash scripts/check-tool.sh" tool_word="/absolute/path/to/pelk"
fi

usage_line() {
  echo "usage: $program [--expected-failures FILE] [--keep] [--jobs N] [--results DIR] $tool_word"
}
usage_text() {
  usage_line
  cat <<'EOF'

Checks TOOL, a pelk of your own. First the smoke check: TOOL runs once as
"hook-check" in an empty temporary home, at most 20 s, so that a tool that
cannot start gets one message with its likely cause. Then the suites run,
each one's summary line printed as it ends, and the run ends with a verdict.

Beside a built hook_contract (an unpacked kit: hook_contract, or
hook_contract.exe on Windows, in this script's folder) nothing is built or
installed: that hook_contract runs with --tool TOOL. TOOL may be relative
to the current directory. hook_chain does not run there, since its tool
path is fixed when it is built: run scripts/check-tool.sh in a clone of
hook_chain, with a compiler, to run it. Needs bash (Git Bash on Windows)
and Python 3 (python3, python or py -3), which reads the results.

In a clone of hook_chain it installs what the build lacks (where apt-get
is), builds hook_contract's kit once (it takes the tool at run time, so
another tool costs no rebuild) and hook_chain against TOOL (-DPELK_EXE),
and runs both, the second also when the first fails. TOOL must be an
absolute path there: it is compiled into hook_chain and never looked up
again, so a relative one is refused, not resolved.

  --expected-failures FILE
      FILE names the cases known to fail, one full test name a line, as in
      the JUnit XML: hook_chain.hook_idle_sets_idle_ready, or a case of a
      table test, hook_contract/deliver_refuses_and_writes_nothing.case/unknown_agent.
      Blank lines and # comments are ignored. A listed case that fails is
      reported as known and does not fail the run, and the JUnit XML has it
      as skipped (<skipped message="known failure"/>), so a run that passes
      has failures="0" there too. A listed case that passes is stale, and
      so is an entry that names no test: either fails the run, so the file
      shrinks as the tool is fixed. Entries for a suite that did not run
      (hook_chain, from a kit) are left unchecked.
  --keep
      hook_contract keeps the isolated home of each case that failed
      (--keep-failed-homes) and names it in its report; remove them when
      done. hook_chain removes its homes either way.
  --jobs N
      hook_contract runs its cases in N shards side by side (default: the
      number of processors, at most 4). Each case has a home of its own,
      so the shards cannot meet; their output is shown when all have ended.
      --jobs 1 runs it as one process, with its progress lines as they come.
  --results DIR
      where the JUnit XML of each suite (hook_contract.xml, hook_chain.xml),
      the shards' logs and summary.md (the summary lines and the failed
      cases, in Markdown for a CI job's summary page) go; a relative DIR is
      taken from the current directory. Default: ./check-tool-results
      beside a built hook_contract, the build directory's results/ in a
      clone.
  -h, --help
      this text.

CHECK_TOOL_BUILD=dir sets the build directory in a clone (default
build/check-tool, in the clone). The tool runs with this script's
environment, so variables you set reach it.

Exit status:
  0  every test passed, or every failure is listed in FILE
  1  the tool failed: a failure not in FILE, a stale entry of FILE, a suite
     that crashed or wrote no results, or the smoke check (the tool cannot
     start, does not exit, or exits non-zero on an empty home)
  2  nothing was checked: a wrong argument, no Python 3, a script with
     neither a hook_contract beside it nor a clone around it, a machine
     without apt-get that lacks a tool or library the build needs (the
     message names each one and how to install it), or a build that failed
EOF
}
# A wrong argument: the message says which; the whole text is one option away.
usage() {
  {
    usage_line
    echo "($program --help: the options and the exit statuses)"
  } >&2
  exit 2
}

have() { command -v "$1" >/dev/null 2>&1; }

# A path as a native Windows program (hook_contract.exe, python.exe) takes
# it, C:/x/y, under Git Bash, where cygpath is; elsewhere the path itself.
native() {
  if have cygpath; then cygpath -m "$1"; else printf '%s\n' "$1"; fi
}

# Whether $1 is absolute: /x, or C:/x where no cygpath made it /c/x.
absolute() {
  case "$1" in
    /* | [A-Za-z]:[\\/]*) return 0 ;;
    *) return 1 ;;
  esac
}

# The Python 3 that reads the results: python3, python (what Windows
# usually has; its python3 may be the store's stub, which only prints how
# to install it) or the py launcher. It is run by its own path from then
# on: a version manager's shim (pyenv's) costs a second or more a start.
python=()
find_python() {
  local candidate found
  for candidate in python3 python "py -3"; do
    have "${candidate%% *}" || continue
    # shellcheck disable=SC2086  # "py -3" is a command and its argument
    found="$($candidate -c 'import sys; assert sys.version_info >= (3, 7); print(sys.executable)' 2>/dev/null)" ||
      continue
    found="$(printf '%s' "$found" | tr -d '\r')"
    if [ -n "$found" ] && have cygpath; then found="$(cygpath -u "$found")"; fi
    if [ -n "$found" ] && [ -x "$found" ]; then
      python=("$found")
    else
      # shellcheck disable=SC2206  # the same words
      python=($candidate)
    fi
    return 0
  done
  echo "check-tool: found no Python 3.7 or newer (python3, python or py -3), which reads the suites' results: install one. Nothing was checked." >&2
  exit 2
}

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

# --- The arguments

expected="" keep=0 jobs="" tool="" results=""
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help)
      usage_text
      exit 0
      ;;
    --keep) keep=1 ;;
    --expected-failures)
      [ $# -ge 2 ] || { echo "check-tool: --expected-failures needs a file" >&2; usage; }
      expected="$2"
      shift
      ;;
    --expected-failures=*) expected="${1#*=}" ;;
    --jobs)
      [ $# -ge 2 ] || { echo "check-tool: --jobs needs a number" >&2; usage; }
      jobs="$2"
      shift
      ;;
    --jobs=*) jobs="${1#*=}" ;;
    --results)
      [ $# -ge 2 ] || { echo "check-tool: --results needs a folder" >&2; usage; }
      results="$2"
      shift
      ;;
    --results=*) results="${1#*=}" ;;
    -*) echo "check-tool: unknown option: $1" >&2; usage ;;
    *)
      [ -z "$tool" ] || { echo "check-tool: one tool at a time: $tool, $1" >&2; usage; }
      tool="$1"
      ;;
  esac
  shift
done
[ -n "$tool" ] || usage
# Under Git Bash a path may come as C:\x\pelk.exe or .\pelk.exe; the script
# takes the form of its own (/c/x/pelk.exe), and hands the native programs
# theirs (native).
if have cygpath; then
  tool="$(cygpath -u "$tool")"
  [ -z "$expected" ] || expected="$(cygpath -u "$expected")"
  [ -z "$results" ] || results="$(cygpath -u "$results")"
fi
case "$jobs" in
  "") ;;
  *[!0-9]* | 0*) echo "check-tool: --jobs takes a whole number from 1 up, got: $jobs" >&2; usage ;;
esac
if ! absolute "$tool"; then
  if [ -z "$kit_binary" ]; then
    echo "check-tool: not an absolute path: $tool (try \"\$PWD/$tool\")" >&2
    usage
  fi
  # From a kit, the tool is looked up here, now; the smoke check and the
  # summary name it by the path that was checked.
  if dir="$(cd "$(dirname "$tool")" 2>/dev/null && pwd)"; then
    tool="${dir%/}/$(basename "$tool")"
  else
    tool="$PWD/$tool"
  fi
fi
if [ ! -f "$tool" ]; then
  echo "check-tool: no file at $tool" >&2
  usage
fi
if [ ! -x "$tool" ]; then
  echo "check-tool: $tool is not executable (chmod +x \"$tool\")" >&2
  usage
fi
# Named from where the script was started, before a clone's run changes
# directory.
if [ -n "$expected" ]; then
  absolute "$expected" || expected="$PWD/$expected"
  if [ ! -f "$expected" ] || [ ! -r "$expected" ]; then
    echo "check-tool: no readable file at $expected (--expected-failures)" >&2
    usage
  fi
fi
if [ -n "$results" ]; then
  absolute "$results" || results="$PWD/$results"
elif [ -n "$kit_binary" ]; then
  results="$PWD/check-tool-results"
fi
if [ -z "$kit_binary" ] && { [ ! -f "$script_dir/../CMakeLists.txt" ] || [ ! -d "$script_dir/../tests" ]; }; then
  {
    echo "check-tool: $script_dir holds no hook_contract (an unpacked kit has one beside"
    echo "  check-tool) and is not the scripts folder of a clone of hook_chain, so there is"
    echo "  nothing to check the tool with. Nothing was checked."
  } >&2
  exit 2
fi

# --- The smoke check

# The smoke check's temporary directory, removed however the script ends.
smoke_dir=""
remove_smoke_dir() {
  if [ -n "$smoke_dir" ]; then rm -rf "$smoke_dir"; fi
  smoke_dir=""
}
# The shards of a suite that are still running (run_shards), and the smoke
# check's run and its watchdog where there is no timeout command; the
# progress lines' loop beside the shards (stop_progress) ends too.
shard_pids="" smoke_group="" smoke_watchdog="" progress_pid=""
stop_progress() {
  if [ -n "$progress_pid" ]; then
    kill "$progress_pid" 2>/dev/null || true
    wait "$progress_pid" 2>/dev/null || true
  fi
  progress_pid=""
}
on_exit() {
  # shellcheck disable=SC2086  # process ids
  if [ -n "$shard_pids" ]; then kill $shard_pids 2>/dev/null || true; fi
  stop_progress
  stop_smoke_run
  remove_smoke_dir
}
trap on_exit EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

smoke_payload='{"session_id":"smoke-session","hook_event_name":"PostToolUse"}'
smoke_limit=20
# What the smoke check found, for the final report: the tool's exit status
# and the first line of its standard error.
smoke_status=0 smoke_line="" smoke_seconds=""

# The command that repeats the smoke check by hand, in a home of its own.
smoke_command() {
  printf '%s' "h=\$(mktemp -d) && mkdir \"\$h/.qor\" && (cd \"\$h\" && printf '%s' '$smoke_payload' |"
  # shellcheck disable=SC2016  # $h and $? are the reader's, not ours
  printf ' HOME="$h" USERPROFILE="$h" QOR_HOME="$h/.qor" %q hook-check); echo "exit status $?"; rm -rf "$h"\n' "$tool"
}

# Prints what most likely keeps the tool from starting, from its first bytes
# and what the system said ($1: the file holding its standard error).
start_failure_cause() {
  local errors="$1" line interpreter argument
  if [ "$(head -c 2 "$tool")" = '#!' ]; then
    line="$(head -n 1 "$tool" | cut -c 3-200)"
    case "$line" in
      *$'\r'*)
        echo "its interpreter line ends in a carriage return (the file has Windows line ends), so the system looks for a program whose name ends in one: save it with Unix line ends"
        return
        ;;
    esac
    # The interpreter and its argument, as the system splits them.
    set -f
    # shellcheck disable=SC2086
    set -- $line
    set +f
    interpreter="${1:-}" argument="${2:-}"
    if [ -z "$interpreter" ]; then
      echo "its interpreter line \"#!$line\" names no interpreter"
      return
    fi
    if [ ! -f "$interpreter" ] || [ ! -x "$interpreter" ]; then
      local name
      name="$(basename "$interpreter")"
      if have "$name"; then
        echo "its interpreter line \"#!$line\" names $interpreter, which is no program on this machine; there is a $name at $(command -v "$name"), which \"#!/usr/bin/env $name\" would find"
      else
        echo "its interpreter line \"#!$line\" names $interpreter, which is no program on this machine, and there is no $name on PATH either"
      fi
      return
    fi
    if [ "$(basename "$interpreter")" = env ] && [ -n "$argument" ] && ! have "$argument"; then
      echo "its interpreter line \"#!$line\" runs $argument through env, and there is no $argument on PATH ($PATH)"
      return
    fi
  fi
  if grep -qiE 'error while loading shared libraries|library not loaded|image not found' "$errors"; then
    echo "a library it needs is missing: $(grep -iE -m 1 'error while loading shared libraries|library not loaded|image not found' "$errors")"
  elif grep -qiE 'exec format error|cannot execute binary' "$errors"; then
    echo "it is built for another kind of machine or system"
  elif grep -qi 'permission denied' "$errors"; then
    echo "the system would not run it (permission denied): is it on a file system mounted noexec, or is its interpreter not executable?"
  else
    echo "it could not be started (exit status $smoke_status)"
  fi
}

# Stops the run: the tool cannot be checked ($1 says why, $2 is what is wrong).
smoke_fails() {
  {
    echo "check-tool: $1, so no suite was run."
    echo "  likely cause: $2"
    echo "  exit status $smoke_status; standard error:"
    if [ -s "$smoke_dir/stderr" ]; then sed -e 's/^/    | /' "$smoke_dir/stderr" | head -n 20; else echo "    (empty)"; fi
    echo "  reproduce with:"
    echo "    $(smoke_command)"
  } >&2
  exit 1
}

# Says so when the smoke check's one run took long: a host pays it at every
# tool call, and the suites start the tool some 300 times. The usual cause
# is a version manager's shim on the interpreter line (pyenv's python3 is a
# shell script that costs 0.4 s a start), which naming the interpreter's
# own path avoids.
slow_start_note() {
  case "$smoke_seconds" in
    0.[01]* | "") return 0 ;;
  esac
  local interpreter=""
  if [ "$(head -c 2 "$tool")" = '#!' ]; then interpreter="$(head -n 1 "$tool" | cut -c 3-200)"; fi
  echo "check-tool: note: that one run took $smoke_seconds s. A host pays it at every tool call, and"
  echo "  the suites start the tool some 300 times, so they will take long."
  case "$interpreter" in
    *env\ *)
      local name resolved
      name="${interpreter##* }"
      resolved="$(command -v "$name" 2>/dev/null || true)"
      case "$resolved" in
        *shims*)
          echo "  Its interpreter line \"#!$interpreter\" finds $resolved, a version manager's"
          echo "  shim; an interpreter line that names the interpreter itself starts far sooner."
          ;;
      esac
      ;;
  esac
}

# The suites put no time limit on a tool run: a tool that hangs here would
# hang them. timeout stops it, with its whole process group; a Mac without
# GNU coreutils has none, and a watchdog of our own does the same.
limiter=""
if have timeout; then limiter=timeout; elif have gtimeout; then limiter=gtimeout; fi

# Runs the tool once in home $1, its standard streams in smoke_dir, at most
# smoke_limit seconds; sets smoke_status, 124 when it was stopped (as
# timeout has it).
smoke_run() {
  smoke_status=0
  if [ -n "$limiter" ]; then
    (cd "$1" && exec env HOME="$1" USERPROFILE="$1" QOR_HOME="$1/.qor" \
      "$limiter" "$smoke_limit" "$tool" hook-check) \
      <"$smoke_dir/payload" >"$smoke_dir/stdout" 2>"$smoke_dir/stderr" || smoke_status=$?
    return 0
  fi
  # With job control on, the run gets a process group of its own, so the
  # watchdog stops whatever the tool started too.
  set -m
  (cd "$1" && exec env HOME="$1" USERPROFILE="$1" QOR_HOME="$1/.qor" "$tool" hook-check) \
    <"$smoke_dir/payload" >"$smoke_dir/stdout" 2>"$smoke_dir/stderr" &
  smoke_group=$!
  set +m
  (
    sleeper=""
    trap 'kill "$sleeper" 2>/dev/null; exit 0' TERM
    sleep "$smoke_limit" &
    sleeper=$!
    wait "$sleeper"
    kill -KILL -- "-$smoke_group" 2>/dev/null && : >"$smoke_dir/stopped"
  ) &
  smoke_watchdog=$!
  wait "$smoke_group" || smoke_status=$?
  smoke_group=""
  stop_smoke_run
  if [ -f "$smoke_dir/stopped" ]; then smoke_status=124; fi
}

# Stops the smoke check's run and its watchdog, if either still runs.
stop_smoke_run() {
  if [ -n "$smoke_group" ]; then kill -KILL -- "-$smoke_group" 2>/dev/null || true; fi
  if [ -n "$smoke_watchdog" ]; then
    kill "$smoke_watchdog" 2>/dev/null || true
    wait "$smoke_watchdog" 2>/dev/null || true
  fi
  smoke_group="" smoke_watchdog=""
}

# Runs "$tool hook-check" once with a PostToolUse payload of a session that is
# no agent's, in an empty home, as every test of the suites runs it.
smoke_check() {
  smoke_dir="$(mktemp -d "${TMPDIR:-/tmp}/check-tool-smoke.XXXXXX")"
  local home="$smoke_dir/home"
  mkdir -p "$home/.qor"
  printf '%s' "$smoke_payload" >"$smoke_dir/payload"

  # The suites start the tool with posix_spawn, which runs no file without an
  # interpreter line or a binary's header; the shell's exec below would
  # still hand it to /bin/sh.
  case "$(head -c 4 "$tool" | od -An -tx1 | tr -d ' \n')" in
    2321* | 7f454c46 | 4d5a* | cffaedfe | cefaedfe | feedfacf | feedface | cafebabe) ;;
    *)
      {
        echo "check-tool: the tool cannot start, so no suite was run."
        echo "  likely cause: $tool starts with neither an interpreter line (such as"
        echo "  #!/usr/bin/env python3) nor a program's header: the suites start it with"
        echo "  posix_spawn, which refuses it (exec format error), and the host's shell"
        echo "  would run it as a shell script."
        echo "  Its first line: $(head -n 1 "$tool" | cut -c 1-100)"
      } >&2
      exit 1
      ;;
  esac

  smoke_status=0
  # bash's own time, in seconds with three decimals, into its own file.
  local TIMEFORMAT=%3R
  { time smoke_run "$home"; } 2>"$smoke_dir/time"
  smoke_seconds="$(tail -n 1 "$smoke_dir/time")"
  smoke_line="$(head -n 1 "$smoke_dir/stderr" | cut -c 1-200)"

  if [ "$smoke_status" -eq 124 ]; then
    smoke_fails "the tool did not exit within $smoke_limit s" \
      "it waits for more than its payload (which ends without a line feed, and standard input closes after it) or for a lock; the suites would wait for it forever"
  fi
  if [ "$smoke_status" -eq 126 ] || [ "$smoke_status" -eq 127 ] ||
    { [ "$smoke_status" -ne 0 ] &&
      grep -qiE 'bad interpreter|cannot execute|exec format error|command not found|: not found$|error while loading shared libraries|library not loaded' "$smoke_dir/stderr"; }; then
    smoke_fails "the tool cannot start" "$(start_failure_cause "$smoke_dir/stderr")"
  fi
  if [ "$smoke_status" -ne 0 ]; then
    {
      echo "check-tool: on an empty home, \"$tool hook-check\" exited with status $smoke_status."
      echo "  A hook must fail open: exit 0 and say what is wrong on standard error, since the host"
      echo "  shows the user every other status, at every tool call. Standard error:"
      if [ -s "$smoke_dir/stderr" ]; then sed -e 's/^/    | /' "$smoke_dir/stderr" | head -n 20; else echo "    (empty)"; fi
      echo "  reproduce with:"
      echo "    $(smoke_command)"
      echo "  The suites run anyway; this fails the run as check-tool.hook_check_on_an_empty_home."
    } >&2
  else
    echo "check-tool: smoke check passed: \"$tool hook-check\" exited 0 on an empty home in $smoke_seconds s"
    slow_start_note
  fi
  remove_smoke_dir
}

# --- The report

# Reads the JUnit XML of the suites and the expected failures.
#   report merge RESULTS SUITE SHARDS
#     merges the shards' RESULTS/SUITE.shard-N.xml into RESULTS/SUITE.xml
#   report line RESULTS EXPECTED SUITE STATUS
#     prints SUITE's summary line
#   report final RESULTS EXPECTED TOOL SMOKE_STATUS SMOKE_LINE SUITE STATUS...
#     prints every summary line and the known, new and stale failures,
#     writes RESULTS/summary.md, turns the known failures of each suite's
#     XML into skipped cases, and exits 1 when the run fails; the STATUS of
#     a suite that did not run is "notrun"
# EXPECTED is empty without --expected-failures. Paths reach Python in the
# form it takes on Windows too (native).
report() {
  "${python[@]}" - "$@" <<'EOF'
import os
import sys
import xml.etree.ElementTree as ET

SMOKE = "check-tool.hook_check_on_an_empty_home"
# Why a suite did not run, by its name: only hook_chain, from a kit.
NOT_RUN = {"hook_chain": "its tool path is fixed when it is built: run scripts/check-tool.sh "
                         "in a clone of hook_chain, with a compiler, to run it"}

# A test's own words may hold any character; a console that cannot show one
# gets a stand-in rather than a traceback (Windows' code pages).
if hasattr(sys.stdout, "reconfigure"):
    sys.stdout.reconfigure(errors="replace")


def read_expected(path):
    names = []
    if not path:
        return names
    with open(path, encoding="utf-8", errors="replace") as f:
        for raw in f:
            name = raw.split("#", 1)[0].strip()
            if name and name not in names:
                names.append(name)
    return names


# The lines of gtest's own that come before what the test says broke.
GTEST_WORDS = ("Expected equality of these values:", "Expected:", "Value of:",
               "Actual:", "Which is:", "Failed")


def first_line(message):
    # gtest's message is the failure's file:line, then its own account of
    # the check (indented values), then the test's words, then the scoped
    # traces; the test's first line is what a reader of a summary needs.
    lines = message.split("\n")
    where = lines[0].strip()
    if where.startswith(os.getcwd() + os.sep):
        where = where[len(os.getcwd()) + 1:]
    elif os.path.isabs(where):
        # A file of the machine the suite was built on (a kit's): its name
        # and line are what a reader can look up.
        where = os.path.basename(where)
    body, trace = lines[1:], []
    if "Google Test trace:" in body:
        at = body.index("Google Test trace:")
        body, trace = body[:at], body[at + 1:]
    text = next((line.strip() for line in body
                 if line.strip() and not line.startswith(" ")
                 and not line.strip().startswith(GTEST_WORDS)), None)
    if text is None:
        text = " ".join(" ".join(body).split())
    if trace and ": " in trace[0]:
        # The innermost SCOPED_TRACE names the case of a table.
        text += f" (at: {trace[0].split(': ', 1)[1].strip()})"
    return f"{where}: {text}" if where else text


class Suite:
    def __init__(self, name, path, status):
        # status: the suite's exit status, None when it did not run
        self.name, self.status = name, status
        self.error = None
        self.cases = {}  # full name -> "passed", "skipped" or the failure's first line
        if status is None:
            return
        try:
            root = ET.parse(path).getroot()
        except (OSError, ET.ParseError) as e:
            self.error = str(e)
            return
        for case in root.iter("testcase"):
            full = f"{case.get('classname')}.{case.get('name')}"
            failure = case.find("failure")
            if failure is None:
                failure = case.find("error")
            if failure is not None:
                self.cases[full] = first_line(failure.get("message") or failure.text or "")
            elif case.get("result") == "skipped" or case.get("status") == "notrun":
                self.cases[full] = "skipped"
            else:
                self.cases[full] = "passed"

    def failed(self):
        return [n for n, r in self.cases.items() if r not in ("passed", "skipped")]

    def owns(self, entry):
        # hook_chain.x, or hook_contract/<test>.case/<case> of a table test
        return entry.split(".", 1)[0].split("/", 1)[0] == self.name

    def judge(self, expected):
        if self.status is None:
            return [], [], [], []
        failed = self.failed()
        mine = [e for e in expected if self.owns(e)]
        known = [n for n in failed if n in expected]
        new = [n for n in failed if n not in expected]
        stale = [e for e in mine if self.cases.get(e) == "passed"]
        unknown = [e for e in mine if e not in self.cases] if self.error is None else []
        return known, new, stale, unknown

    def line(self, expected, with_expected):
        if self.status is None:
            return f"{self.name}: not run ({NOT_RUN.get(self.name, 'not asked for')})"
        if self.error is not None:
            return f"{self.name}: no results (exit status {self.status}; {self.error}), see its output above"
        known, new, stale, unknown = self.judge(expected)
        tests = len(self.cases)
        skipped = sum(1 for r in self.cases.values() if r == "skipped")
        failed = len(known) + len(new)
        line = f"{self.name}: {tests} tests, {tests - failed - skipped} passed, {failed} failed"
        if with_expected:
            if failed:
                parts = []
                if new:
                    parts.append(f"{len(new)} new: {', '.join(new)}")
                if known:
                    parts.append(f"{len(known)} known")
                line += f" ({'; '.join(parts)})"
        elif failed:
            line += f" ({', '.join(known + new)})"
        if skipped:
            line += f", {skipped} skipped"
        if stale:
            line += f", {len(stale)} stale (passed): {', '.join(stale)}"
        if unknown:
            line += f", {len(unknown)} listed that name no test: {', '.join(unknown)}"
        if self.status not in (0, 1) or (self.status != 0 and not failed):
            line += f", but exit status {self.status}"
        return line

    def broken(self):
        # A suite that exits non-zero fails even when its XML shows no failure.
        if self.status is None:
            return False
        return self.error is not None or self.status not in (0, 1) or (
            self.status != 0 and not self.failed())


def mark_known(path, known):
    # A known failure does not fail the run, so CI's test report should not
    # count it either: it becomes a skipped case, and the counts of its
    # testsuite and of the file move from failures to skipped.
    root = ET.parse(path).getroot()
    for part in root.iter("testsuite"):
        moved = 0
        for case in part.findall("testcase"):
            if f"{case.get('classname')}.{case.get('name')}" not in known:
                continue
            bad = [c for c in case if c.tag in ("failure", "error")]
            if not bad:
                continue
            skipped = ET.Element("skipped", message="known failure")
            skipped.tail = bad[-1].tail
            at = list(case).index(bad[0])
            for c in bad:
                case.remove(c)
            case.insert(at, skipped)
            case.set("result", "skipped")
            moved += 1
        if moved:
            part.set("failures", str(max(0, int(part.get("failures", "0")) - moved)))
            part.set("skipped", str(int(part.get("skipped", "0")) + moved))
    if root.tag == "testsuites":
        for key in ("failures", "skipped"):
            root.set(key, str(sum(int(p.get(key, "0")) for p in root.findall("testsuite"))))
    # As gtest writes an empty element, without ElementTree's space before "/>".
    text = ET.tostring(root, encoding="unicode").replace(
        '<skipped message="known failure" />', '<skipped message="known failure"/>')
    with open(path, "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n' + text + "\n")


def cell(text):
    text = text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
    text = text.replace("|", "\\|").replace("`", "'")
    return text if len(text) <= 200 else text[:199] + "…"


def final(results, expected_path, tool, smoke_status, smoke_line, pairs):
    expected = read_expected(expected_path)
    suites = [Suite(pairs[i], os.path.join(results, pairs[i] + ".xml"),
                    None if pairs[i + 1] == "notrun" else int(pairs[i + 1]))
              for i in range(0, len(pairs), 2)]
    with_expected = bool(expected_path)
    lines, rows = [], []
    known_all, new_all, stale_all, unknown_all = [], [], [], []

    if smoke_status == 0:
        lines.append("smoke check: passed (hook-check exited 0 on an empty home)")
        if SMOKE in expected:
            stale_all.append(SMOKE)
    else:
        state = "known" if SMOKE in expected else "new"
        (known_all if state == "known" else new_all).append(SMOKE)
        lines.append(f"smoke check: hook-check exited {smoke_status} on an empty home ({state})")
        rows.append((SMOKE, state, f"exit status {smoke_status} on an empty home"
                     + (f": {smoke_line}" if smoke_line else "")))

    for suite in suites:
        lines.append(suite.line(expected, with_expected))
        if suite.error is not None:
            continue
        known, new, stale, unknown = suite.judge(expected)
        known_all += known
        new_all += new
        stale_all += stale
        unknown_all += unknown
        for name in suite.failed():
            rows.append((name, "known" if name in expected else "new", suite.cases[name]))
    # An entry that belongs to no suite of the run cannot name a test; one
    # of a suite that did not run is left as it is.
    unknown_all += [e for e in expected if e != SMOKE and not any(s.owns(e) for s in suites)]
    unchecked = [e for e in expected
                 if any(s.owns(e) and s.status is None for s in suites)]
    broken = [s.name for s in suites if s.broken()]

    problems = []
    if new_all:
        problems.append(f"{len(new_all)} new failure{'s' if len(new_all) > 1 else ''}")
    if stale_all:
        problems.append(f"{len(stale_all)} stale entr{'ies' if len(stale_all) > 1 else 'y'}")
    if unknown_all:
        problems.append(f"{len(unknown_all)} entr{'ies' if len(unknown_all) > 1 else 'y'} naming no test")
    if broken:
        problems.append(f"no whole results from {', '.join(broken)}")
    verdict = "FAIL: " + ", ".join(problems) if problems else "PASS"
    if known_all:
        verdict += f" ({len(known_all)} known failure{'s' if len(known_all) > 1 else ''})"

    out = ["", f"check-tool: JUnit XML and summary.md in {results}/, against {tool}"]
    out += lines
    if with_expected:
        listing = os.path.basename(expected_path)
        for title, names in (
                ("new failures, not in " + listing, new_all),
                ("known failures, listed in " + listing, known_all),
                ("stale entries of " + listing + ": these pass now, remove them", stale_all),
                ("entries of " + listing + " that name no test (a typo, or a test renamed)", unknown_all)):
            out.append(f"{title}: {len(names)}")
            out += [f"  {n}" for n in names]
        if unchecked:
            out.append(f"entries of {listing} for a suite that did not run, not checked: {len(unchecked)}")
    out.append(f"check-tool: {verdict}")
    print("\n".join(out))

    md = [f"## check-tool: {verdict}", "", f"Tool: `{tool}`", "", "```text"] + lines + ["```", ""]
    if rows:
        md += ["| failed case | known? | first line of the failure |", "|---|---|---|"]
        md += [f"| `{n}` | {state} | {cell(text)} |" for n, state, text in rows]
        md.append("")
    else:
        md += ["No case failed.", ""]
    if stale_all:
        md += ["Stale entries of the expected failures (they pass now, remove them):", ""]
        md += [f"- `{n}`" for n in stale_all] + [""]
    if unknown_all:
        md += ["Entries of the expected failures that name no test:", ""]
        md += [f"- `{cell(n)}`" for n in unknown_all] + [""]
    if unchecked:
        md += [f"{len(unchecked)} entr{'ies' if len(unchecked) > 1 else 'y'} of the expected "
               "failures for a suite that did not run, not checked.", ""]
    with open(os.path.join(results, "summary.md"), "w", encoding="utf-8") as f:
        f.write("\n".join(md))
    for suite in suites:
        known = [n for n in suite.failed() if n in expected]
        if known and suite.error is None:
            mark_known(os.path.join(results, suite.name + ".xml"), known)
    sys.exit(1 if problems else 0)


def merge(results, suite, shards):
    # One JUnit XML of the shards' testsuites, as one run would have written.
    merged = ET.Element("testsuites", name="AllTests")
    counts = ("tests", "failures", "disabled", "skipped", "errors")
    by_name = {}
    for i in range(shards):
        path = os.path.join(results, f"{suite}.shard-{i}.xml")
        try:
            root = ET.parse(path).getroot()
        except (OSError, ET.ParseError) as e:
            print(f"check-tool: shard {i + 1} of {suite} wrote no whole results: {e}", file=sys.stderr)
            sys.exit(1)
        for part in root.findall("testsuite"):
            name = part.get("name")
            if name not in by_name:
                by_name[name] = part
                merged.append(part)
                continue
            whole = by_name[name]
            whole.extend(list(part))
            for key in counts:
                whole.set(key, str(int(whole.get(key, "0")) + int(part.get(key, "0"))))
    for key in counts:
        merged.set(key, str(sum(int(p.get(key, "0")) for p in by_name.values())))
    ET.ElementTree(merged).write(os.path.join(results, suite + ".xml"),
                                 encoding="utf-8", xml_declaration=True)
    # A CI job that reads every XML of the folder would count each case twice.
    for i in range(shards):
        os.remove(os.path.join(results, f"{suite}.shard-{i}.xml"))


mode = sys.argv[1]
if mode == "merge":
    merge(sys.argv[2], sys.argv[3], int(sys.argv[4]))
elif mode == "line":
    results, expected_path, suite, status = sys.argv[2:6]
    print(Suite(suite, os.path.join(results, suite + ".xml"),
                None if status == "notrun" else int(status))
          .line(read_expected(expected_path), bool(expected_path)))
else:
    results, expected_path, tool, smoke_status, smoke_line = sys.argv[2:7]
    final(results, expected_path, tool, int(smoke_status), smoke_line, sys.argv[7:])
EOF
}

# --- The run

# The suites to run, and how hook_contract is started: its binary, and
# whether it takes the tool with --tool (the kit does; a hook_contract
# built with -DPELK_EXE has it compiled in).
suites="" contract="" contract_takes_tool=0

if [ -n "$kit_binary" ]; then
  find_python
  smoke_check
  suites="hook_contract" contract="$kit_binary" contract_takes_tool=1
  echo "check-tool: $kit_binary checks the tool; nothing is built"
  report line "$(native "$results")" "" hook_chain notrun
else
  smoke_check
  cd "$script_dir/.."
  build="${CHECK_TOOL_BUILD:-build/check-tool}"
  ensure_dependencies
  find_python
  # Configuring an existing build again only takes the new PELK_EXE, and the
  # build then re-links what names the tool: hook_chain. hook_contract's kit
  # takes the tool at run time, so it is built once for every tool; a tree
  # without the kit builds hook_contract against the tool, as hook_chain.
  if cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELK_EXE="$tool"; then
    if cmake --build "$build" --target help 2>/dev/null | grep -q '^hook_contract_kit:'; then
      contract_target=hook_contract_kit contract="$build/kit/hook_contract" contract_takes_tool=1
    else
      contract_target=hook_contract contract="$build/tests/hook_contract"
    fi
    cmake --build "$build" --target hook_chain "$contract_target" || contract=""
  else
    contract=""
  fi
  if [ -z "$contract" ]; then
    echo "check-tool: the suites did not build (see above), so nothing was checked" >&2
    exit 2
  fi
  suites="hook_chain hook_contract"
  [ -n "$results" ] || results="$build/results"
fi

mkdir -p "$results"
results="$(cd "$results" && pwd -P)"
results_native="$(native "$results")"
rm -f "$results/summary.md"

if [ -z "$jobs" ]; then
  jobs="$(getconf _NPROCESSORS_ONLN 2>/dev/null || sysctl -n hw.ncpu 2>/dev/null ||
    nproc 2>/dev/null || echo "${NUMBER_OF_PROCESSORS:-1}")"
  case "$jobs" in "" | *[!0-9]* | 0*) jobs=1 ;; esac
  [ "$jobs" -le 4 ] || jobs=4
fi

# The worse of two exit statuses of a gtest program: one that is neither 0
# nor 1 (a crash) before a failure (1), before a pass (0).
worse() {
  if [ "$1" -gt 1 ]; then echo "$1"; elif [ "$2" -gt 1 ]; then echo "$2";
  elif [ "$1" -eq 1 ] || [ "$2" -eq 1 ]; then echo 1; else echo 0; fi
}

# Prints, every 5 s, how many cases of suite $1 have ended, so that a slow
# tool's run does not look like a hang. It runs beside the shards and ends
# when it is sent TERM, with the sleep it waits for.
shard_progress() {
  local seconds=0 sleeper="" total done_now
  trap 'kill "$sleeper" 2>/dev/null; exit 0' TERM
  while :; do
    sleep 5 &
    sleeper=$!
    wait "$sleeper"
    seconds=$((seconds + 5))
    # gtest's own lines: "Running N tests" once a shard, "[       OK ]" or
    # "[  FAILED  ]" as each case ends.
    total="$(cat "$results/$1".shard-*.log | sed -n 's/^\[==========\] Running \([0-9]*\) tests.*/\1/p' |
      awk '{ n += $1 } END { print n + 0 }')"
    done_now="$(cat "$results/$1".shard-*.log | grep -c -E '^\[ +(OK|FAILED) +\] [^ ]+ \(' || true)"
    echo "check-tool: $1: $done_now of $total cases ended after $seconds s"
  done
}

# Runs suite $1 from binary $2 (more arguments go to it) in $jobs shards
# side by side (gtest's GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX), each with
# its own log and XML in results. When all have ended it shows the logs in
# order, merges the XML into results/$1.xml, and sets status to the worst
# shard's.
run_shards() {
  local suite="$1" binary="$2" i=0 pid shard_status statuses=""
  shift 2
  while [ "$i" -lt "$jobs" ]; do
    GTEST_TOTAL_SHARDS="$jobs" GTEST_SHARD_INDEX="$i" "$binary" "$@" \
      --gtest_output="xml:$results_native/$suite.shard-$i.xml" >"$results/$suite.shard-$i.log" 2>&1 &
    shard_pids="$shard_pids $!"
    i=$((i + 1))
  done
  echo "check-tool: $suite runs in $jobs shards side by side (--jobs); their output follows when all have ended"
  shard_progress "$suite" &
  progress_pid=$!
  for pid in $shard_pids; do
    shard_status=0
    wait "$pid" || shard_status=$?
    statuses="$statuses $shard_status"
  done
  shard_pids=""
  stop_progress
  i=0
  for shard_status in $statuses; do
    status="$(worse "$status" "$shard_status")"
    echo "--- $suite, shard $((i + 1)) of $jobs (exit status $shard_status; also in $results/$suite.shard-$i.log)"
    cat "$results/$suite.shard-$i.log"
    i=$((i + 1))
  done
  report merge "$results_native" "$suite" "$jobs" || status="$(worse "$status" 2)"
}

# An old XML must not stand in for a run that wrote none (a crash), nor
# one of a suite that does not run now, nor old shards' logs for this run's.
rm -f "$results/hook_chain.xml" "$results/hook_contract.xml" "$results"/hook_contract.shard-*
expected_native=""
[ -z "$expected" ] || expected_native="$(native "$expected")"
# The final report's arguments: each suite's name and exit status.
if [ -n "$kit_binary" ]; then outcomes="hook_chain notrun"; else outcomes=""; fi
for suite in $suites; do
  status=0
  if [ "$suite" = hook_contract ]; then
    set --
    if [ "$contract_takes_tool" -eq 1 ]; then set -- --tool "$(native "$tool")"; fi
    # Only hook_contract keeps homes; hook_chain's seven cases are few and quick.
    if [ "$keep" -eq 1 ]; then set -- "$@" --keep-failed-homes; fi
    if [ "$jobs" -gt 1 ]; then
      run_shards "$suite" "$contract" "$@"
    else
      "$contract" "$@" --gtest_output="xml:$results_native/$suite.xml" || status=$?
    fi
  else
    "$build/tests/$suite" --gtest_output="xml:$results_native/$suite.xml" || status=$?
  fi
  echo
  report line "$results_native" "$expected_native" "$suite" "$status"
  outcomes="$outcomes $suite $status"
done

# shellcheck disable=SC2086  # pairs of words without spaces
report final "$results_native" "$expected_native" "$tool" "$smoke_status" "$smoke_line" $outcomes
