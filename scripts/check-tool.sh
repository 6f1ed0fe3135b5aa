#!/usr/bin/env bash
# Checks another pelk with the suites, as its developer runs them: a smoke
# check, then the suites, then a verdict, with JUnit XML and a Markdown
# summary. What it does for a user, its options and its exit statuses are
# in usage_text below (--help); check-tool-report.py, beside it, reads the
# results. It works in two places: beside a built hook_contract (an unpacked
# kit, where this script is installed as check-tool, with the kit's
# hook_chain) it builds nothing; in a clone of hook_chain it builds the
# kit's two suites first. Both take the tool at run time (--tool).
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
# The kit's hook_chain beside it (hook_chain.exe beside hook_contract.exe).
kit_chain=""
[ -z "$kit_binary" ] || kit_chain="$script_dir/hook_chain${kit_binary##*/hook_contract}"
# What reads the suites' results, in a kit and in a clone's scripts folder.
report_script="$script_dir/check-tool-report.py"
if [ -n "$kit_binary" ]; then
  program="check-tool" tool_word="TOOL"
else
  program="bash scripts/check-tool.sh" tool_word="TOOL"
fi

usage_line() {
  echo "usage: $program [OPTION...] $tool_word [-- SUITE_FLAG...]"
}
# One screen for what a tool's developer needs of it; a clone's build adds
# a section of its own after it.
usage_text() {
  usage_line
  cat <<'EOF'
Checks TOOL, a pelk of your own: a smoke check (TOOL hook-check once, on an
empty home), then the suites hook_chain and hook_contract, then a verdict
(check-tool: PASS, or FAIL: and why). Each failure's first line is printed
as it happens; the results go to DIR: JUnit XML per suite, and summary.md,
which opens with what to fix first: the failures grouped by cause.
  -j, --jobs N        hook_contract in N shards side by side (default: the
                      processors, at most 4); the cases that need the machine
                      to themselves run after them, alone
  --filter PATTERN    only the cases PATTERN names, in both suites (a
                      GoogleTest filter: '*cap*', 'hook_chain.*:-*idle*')
  --expected-failures FILE
                      cases known to fail, one full name a line as summary.md
                      names them (# comments): they fail no run; a listed
                      case that passes, or names no test, fails it
  --keep              keep the home of each failed case of hook_contract
  --results DIR       where the results go (default: ./check-tool-results)
  --version           the kit's version; -h, --help: this text
  -- SUITE_FLAG...    more flags for both suites (--gtest_repeat=3 ...)
Exit status: 0 every case passed or failed as listed in FILE; 1 the tool
failed (a new failure, a stale entry, a crash, the smoke check); 2 nothing
was checked (a wrong argument, no Python 3.7 or newer, a filter that names
no case, a failed build). Needs bash (Git Bash on Windows) and Python 3.7+.
EOF
  [ -n "$kit_binary" ] || cat <<'EOF'

In this clone of hook_chain it first builds the kit's two suites (once: they
take the tool at run time) from the CMake preset another-tool, installing
what the build lacks where apt-get is; the first run takes a few minutes.
CHECK_TOOL_BUILD=DIR names the build directory (default build/check-tool),
whose results/ is the default DIR. The tool runs with this environment.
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

expected="" keep=0 jobs="" tool="" results="" filter="" version=0
# The flags after "--", for both suites, as one string of lines: bash 3.2
# cannot hand on an empty array under set -u.
suite_flags=""
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help)
      usage_text
      exit 0
      ;;
    --version) version=1 ;;
    --keep) keep=1 ;;
    --expected-failures)
      [ $# -ge 2 ] || { echo "check-tool: --expected-failures needs a file" >&2; usage; }
      expected="$2"
      shift
      ;;
    --expected-failures=*) expected="${1#*=}" ;;
    -j | --jobs)
      [ $# -ge 2 ] || { echo "check-tool: $1 needs a number" >&2; usage; }
      jobs="$2"
      shift
      ;;
    --jobs=*) jobs="${1#*=}" ;;
    -j[0-9]*) jobs="${1#-j}" ;;
    --filter)
      [ $# -ge 2 ] || { echo "check-tool: --filter needs a pattern" >&2; usage; }
      filter="$2"
      shift
      ;;
    --filter=*) filter="${1#*=}" ;;
    --results)
      [ $# -ge 2 ] || { echo "check-tool: --results needs a folder" >&2; usage; }
      results="$2"
      shift
      ;;
    --results=*) results="${1#*=}" ;;
    --)
      shift
      for flag in "$@"; do
        case "$flag" in
          # Its own filter would undo the one that keeps the cases that
          # run alone out of the shards.
          --gtest_filter* | -gtest_filter* | /gtest_filter*)
            echo "check-tool: name the cases with --filter PATTERN, before --: it keeps the cases that run alone alone" >&2
            usage
            ;;
          *$'\n'*) echo "check-tool: a suite flag cannot hold a line feed" >&2; usage ;;
        esac
        suite_flags="$suite_flags$flag"$'\n'
      done
      break
      ;;
    -*) echo "check-tool: unknown option: $1" >&2; usage ;;
    *)
      [ -z "$tool" ] || { echo "check-tool: one tool at a time: $tool, $1" >&2; usage; }
      tool="$1"
      ;;
  esac
  shift
done
if [ "$version" -eq 1 ]; then
  # The kit's suites carry its version; a clone's is in its CMakeLists.txt.
  if [ -n "$kit_binary" ]; then
    "$kit_binary" --version | tr -d '\r' | sed 's/^hook_contract /check-tool /'
  else
    echo "check-tool $(sed -n 's/^project(hook_chain VERSION \([0-9][0-9.]*\)[ )].*/\1/p' \
      "$script_dir/../CMakeLists.txt")"
  fi
  exit 0
fi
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
  # The tool is looked up here, now; the smoke check and the summary name
  # it by the path that was checked.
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
if [ ! -f "$report_script" ]; then
  echo "check-tool: no $report_script, which reads the suites' results, beside this script: a kit or clone that lacks it is incomplete. Nothing was checked." >&2
  exit 2
fi
if [ -n "$kit_chain" ] && [ ! -f "$kit_chain" ]; then
  echo "check-tool: no $kit_chain beside this script: a kit that lacks it is incomplete. Nothing was checked." >&2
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
shard_pids="" smoke_group="" smoke_watchdog="" progress_pid="" filter_dir=""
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
  if [ -n "$filter_dir" ]; then rm -rf "$filter_dir"; fi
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

# The suites' JUnit XML and the expected failures are read by
# check-tool-report.py beside this script (its docstring gives its three
# modes: merge, line and final). Paths reach it in the form a native Windows
# Python takes too (native).
report() {
  "${python[@]}" "$(native "$report_script")" "$@"
}

# --- The run

# The suites to run, and how each is started: its binary, and whether it
# takes the tool with --tool (the kit's do; one built with -DPELK_EXE has it
# compiled in).
suites="" contract="" contract_takes_tool=0 chain="" chain_takes_tool=0

if [ -n "$kit_binary" ]; then
  find_python
  smoke_check
  suites="hook_chain hook_contract" contract="$kit_binary" contract_takes_tool=1
  chain="$kit_chain" chain_takes_tool=1
  echo "check-tool: the kit in $script_dir checks the tool; nothing is built"
else
  smoke_check
  cd "$script_dir/.."
  build="${CHECK_TOOL_BUILD:-build/check-tool}"
  ensure_dependencies
  find_python
  # The preset another-tool (CMakePresets.json) is the build for a tool of
  # one's own, in our build directory. Configuring an existing build again
  # only takes the new PELK_EXE, which no kit program names: they take the
  # tool at run time, so they are built once for every tool. A tree without
  # the kit builds both suites against the tool.
  if cmake --preset another-tool -B "$build" -DPELK_EXE="$tool"; then
    if cmake --build "$build" --target help 2>/dev/null | grep -q '^hook_chain_kit:'; then
      contract_target=hook_contract_kit contract="$build/kit/hook_contract" contract_takes_tool=1
      chain_target=hook_chain_kit chain="$build/kit/hook_chain" chain_takes_tool=1
    else
      contract_target=hook_contract contract="$build/tests/hook_contract"
      chain_target=hook_chain chain="$build/tests/hook_chain"
    fi
    cmake --build "$build" --target "$chain_target" "$contract_target" || contract=""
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

# The new failures of suite $1's shard logs, each once, as "[  FAILED  ]
# NAME" and the first line of what it says broke; and every 5 s how many
# cases have ended, so that a slow tool's run does not look like a hang.
# One loop prints it all, a line at a time, so no shard's line cuts into
# another's. It runs beside the shards until it is sent TERM.
shard_progress() {
  local ticks=0 sleeper="" total done_now shown="" i=0
  # How many failures of each shard were shown, a word a shard. The last
  # pass comes when the shards have ended, so that none goes unnamed.
  while [ "$i" -lt "$jobs" ]; do shown="$shown 0" i=$((i + 1)); done
  trap 'kill "$sleeper" 2>/dev/null; show_new_failures "$1"; exit 0' TERM
  while :; do
    sleep 1 &
    sleeper=$!
    wait "$sleeper"
    show_new_failures "$1"
    ticks=$((ticks + 1))
    [ $((ticks % 5)) -eq 0 ] || continue
    # gtest's own lines: "Running N tests" once a shard, "[       OK ]" or
    # "[  FAILED  ]" as each case ends.
    total="$(cat "$results/$1".shard-*.log | sed -n 's/^\[==========\] Running \([0-9]*\) tests*.*/\1/p' |
      awk '{ n += $1 } END { print n + 0 }')"
    done_now="$(cat "$results/$1".shard-*.log | grep -c -E '^\[ +(OK|FAILED) +\] [^ ]+ \(|^\[  FAILED  \] .* \([0-9]+ ms\)' || true)"
    echo "check-tool: $1: $done_now of $total cases ended after $ticks s"
  done
}

# One pass of shard_progress over suite $1's shard logs: prints the
# failures that it has not shown yet, and notes in shown how many it has.
show_new_failures() {
  local seen="" i=0 before log now
  for before in $shown; do
    log="$results/$1.shard-$i.log"
    # A case's lines run from "[ RUN      ] NAME" to "[  FAILED  ] NAME
    # (N ms)", which gtest writes only once the case has ended; the first
    # line after its first "file:line: Failure" (but gtest's bare "Failed")
    # is what it says broke. The pass counts what it has shown itself: a
    # case that ends meanwhile is the next pass's.
    awk -v skip="$before" -v suite="$1" -v count="$results/$1.shard-$i.shown" '
      { sub(/\r$/, "") }
      /^\[ RUN      \] / { first = ""; want = 0; next }
      want && $0 != "Failed" && $0 != "" { first = $0; want = 0 }
      first == "" && /: Failure$/ { want = 1 }
      /^\[  FAILED  \] .* \([0-9]+ ms\)$/ {
        if (++n <= skip) next
        name = $4; sub(/,$/, "", name)
        print "check-tool: " suite ": [  FAILED  ] " name
        if (first != "") print "    " substr(first, 1, 200)
      }
      END { print n + 0 > count }' "$log" 2>/dev/null || true
    now="$(cat "$results/$1.shard-$i.shown" 2>/dev/null || true)"
    seen="$seen ${now:-$before}"
    i=$((i + 1))
  done
  shown="$seen"
}

# Runs suite $1 from binary $2 (more arguments go to it) in $jobs shards
# side by side (gtest's GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX), each with
# its own log and XML in results. Their failures are shown as they come
# (shard_progress), and their logs in order when all have ended; it merges
# the XML into results/$1.xml, and sets status to the worst shard's.
run_shards() {
  local suite="$1" binary="$2" i=0 pid shard_status statuses=""
  shift 2
  while [ "$i" -lt "$jobs" ]; do
    GTEST_TOTAL_SHARDS="$jobs" GTEST_SHARD_INDEX="$i" "$binary" "$@" \
      --gtest_output="xml:$results_native/$suite.shard-$i.xml" >"$results/$suite.shard-$i.log" 2>&1 &
    shard_pids="$shard_pids $!"
    i=$((i + 1))
  done
  echo "check-tool: $suite runs in $jobs shards side by side (--jobs); each failure is named as it ends, their whole output follows when all have ended"
  shard_progress "$suite" &
  progress_pid=$!
  for pid in $shard_pids; do
    shard_status=0
    wait "$pid" || shard_status=$?
    statuses="$statuses $shard_status"
  done
  shard_pids=""
  stop_progress
  rm -f "$results/$suite".shard-*.shown
  i=0
  for shard_status in $statuses; do
    status="$(worse "$status" "$shard_status")"
    echo "--- $suite, shard $((i + 1)) of $jobs (exit status $shard_status; also in $results/$suite.shard-$i.log)"
    cat "$results/$suite.shard-$i.log"
    i=$((i + 1))
  done
  [ -n "$merge_parts" ] || report merge "$results_native" "$suite" "$jobs" ||
    status="$(worse "$status" 2)"
}

# The full names (suite.test, as the expected failures name them) of the
# cases of binary $1 that the GoogleTest filter $2 names, a line each, from
# its listing, which starts no tool. More arguments go to the binary.
list_cases() {
  local binary="$1" filter="$2"
  shift 2
  "$binary" "$@" --gtest_list_tests "--gtest_filter=$filter" | tr -d '\r' |
    awk '/^[^ ]/ { suite = $1; next } /^  [^ ]/ { print suite $1 }'
}

# --filter split as gtest splits it, at its first "-": the cases it names,
# and those it takes out of them.
positive="${filter%%-*}" negative=""
case "$filter" in *-*) negative="${filter#*-}" ;; esac
[ -n "$positive" ] || positive="*"

# Runs suite $1 from binary $2 (more arguments go to it) as run_shards does,
# but for the cases that need the machine to themselves (their race is made
# by chance, or by time where the system cannot tell that a tool waits):
# those run after the shards, alone, in one process, their output as it
# comes, so that no shard beside them changes their verdict. The binary
# names them (--print-alone-filter); their XML is merged as one more shard.
# Either part is left out when --filter names none of its cases: an empty
# run is no check.
run_shards_then_alone() {
  # run_shards sees this merge_parts, and leaves the merge to this function;
  # the callers' stays as it was.
  local suite="$1" binary="$2" alone alone_status=0 merge_parts=pending shard_filter cases
  shift 2
  if ! alone="$("$binary" --print-alone-filter | tr -d '\r')" || [ -z "$alone" ]; then
    echo "check-tool: $suite did not name the cases that run alone (--print-alone-filter)" >&2
    status="$(worse "$status" 2)"
    return
  fi
  shard_filter="$positive-${negative:+$negative:}$alone"
  if [ -n "$filter" ]; then
    # The cases both filters name, by name: gtest's filter has no "and".
    if ! cases="$(list_cases "$binary" "$alone" "$@")" ||
      ! alone="$(list_cases "$binary" "$filter" "$@" |
        { grep -F -x -e "${cases:-no case}" || true; } | paste -s -d : -)"; then
      echo "check-tool: $suite did not list its cases (--gtest_list_tests)" >&2
      status="$(worse "$status" 2)"
      return
    fi
  fi
  if ! cases="$(list_cases "$binary" "$shard_filter" "$@")"; then
    echo "check-tool: $suite did not list its cases (--gtest_list_tests)" >&2
    status="$(worse "$status" 2)"
    return
  fi
  local parts=0
  if [ -n "$cases" ]; then
    run_shards "$suite" "$binary" "$@" "--gtest_filter=$shard_filter"
    parts="$jobs"
  fi
  if [ -n "$alone" ]; then
    echo "check-tool: now the cases of $suite that need the machine to themselves, alone"
    "$binary" "$@" "--gtest_filter=$alone" \
      --gtest_output="xml:$results_native/$suite.shard-$parts.xml" 2>&1 |
      tee "$results/$suite.alone.log" || alone_status=$?
    status="$(worse "$status" "$alone_status")"
    parts=$((parts + 1))
  fi
  merge_parts="$parts"
  report merge "$results_native" "$suite" "$merge_parts" || status="$(worse "$status" 2)"
}

# Runs "$@", the start of a command of suite $1, with the suite's own
# arguments after it: the tool, --keep-failed-homes and the flags after "--".
with_suite_arguments() {
  local suite="$1" flag
  shift
  if [ "$suite" = hook_contract ]; then
    if [ "$contract_takes_tool" -eq 1 ]; then set -- "$@" --tool "$(native "$tool")"; fi
    # Only hook_contract keeps homes; hook_chain's seven cases are few and quick.
    if [ "$keep" -eq 1 ]; then set -- "$@" --keep-failed-homes; fi
  elif [ "$chain_takes_tool" -eq 1 ]; then
    set -- "$@" --tool "$(native "$tool")"
  fi
  while IFS= read -r flag; do
    [ -z "$flag" ] || set -- "$@" "$flag"
  done <<EOF
$suite_flags
EOF
  "$@"
}

# An old XML must not stand in for a run that wrote none (a crash), nor
# one of a suite that does not run now, nor old shards' logs for this run's.
rm -f "$results/hook_chain.xml" "$results/hook_contract.xml" "$results"/hook_contract.shard-* \
  "$results/hook_contract.alone.log"

# With --filter, only the suites with a case it names run, and the expected
# failures are read without the entries that name a case it leaves out:
# those are not stale, only not run now. An entry that names no case at all
# still fails the run.
if [ -n "$filter" ]; then
  selected="" named="" kept=""
  for suite in $suites; do
    if [ "$suite" = hook_contract ]; then binary="$contract"; else binary="$chain"; fi
    if ! cases="$(with_suite_arguments "$suite" list_cases "$binary" "$filter")" ||
      ! all="$(with_suite_arguments "$suite" list_cases "$binary" "*")"; then
      echo "check-tool: $suite did not list its cases (--gtest_list_tests), so nothing was checked" >&2
      exit 2
    fi
    named="$named$all"$'\n'
    if [ -n "$cases" ]; then
      kept="$kept $suite" selected="$selected$cases"$'\n'
      echo "check-tool: --filter $filter names $(printf '%s\n' "$cases" | wc -l | tr -d ' ') cases of $suite"
    else
      echo "check-tool: --filter $filter names no case of $suite, which does not run"
    fi
  done
  if [ -z "$kept" ]; then
    echo "check-tool: --filter $filter names no case of either suite, so nothing was checked" >&2
    exit 2
  fi
  suites="${kept# }"
  if [ -n "$expected" ]; then
    filter_dir="$(mktemp -d "${TMPDIR:-/tmp}/check-tool-filter.XXXXXX")"
    printf '%s' "$named" >"$filter_dir/named"
    printf '%s' "$selected" >"$filter_dir/selected"
    # An entry as check-tool-report.py reads it: before any #, trimmed.
    awk 'FILENAME == ARGV[1] { named[$0] = 1; next }
         FILENAME == ARGV[2] { selected[$0] = 1; next }
         { entry = $0; sub(/#.*/, "", entry); gsub(/^[ \t\r]+|[ \t\r]+$/, "", entry)
           if (!(entry in named) || entry in selected) print }' \
      "$filter_dir/named" "$filter_dir/selected" "$expected" >"$filter_dir/expected-failures"
    expected="$filter_dir/expected-failures"
  fi
fi

# How many parts run_shards_then_alone merges, which it sets for its own
# run_shards; empty: run_shards merges its shards itself.
merge_parts=""
expected_native=""
[ -z "$expected" ] || expected_native="$(native "$expected")"
# The final report's arguments: each suite's name and exit status, and the
# program that ran it (with whether it takes --tool), for the line that
# reruns a failed case.
outcomes="" programs=()
for suite in $suites; do
  status=0
  if [ "$suite" = hook_contract ] && [ "$jobs" -gt 1 ]; then
    with_suite_arguments "$suite" run_shards_then_alone "$suite" "$contract"
  elif [ "$suite" = hook_contract ]; then
    with_suite_arguments "$suite" "$contract" ${filter:+"--gtest_filter=$filter"} \
      --gtest_output="xml:$results_native/$suite.xml" || status=$?
  else
    # hook_chain's seven tests are few and quick: one process.
    with_suite_arguments "$suite" "$chain" ${filter:+"--gtest_filter=$filter"} \
      --gtest_output="xml:$results_native/$suite.xml" || status=$?
  fi
  echo
  report line "$results_native" "$expected_native" "$suite" "$status"
  outcomes="$outcomes $suite $status"
  suite_program="$chain" takes_tool="$chain_takes_tool"
  if [ "$suite" = hook_contract ]; then suite_program="$contract" takes_tool="$contract_takes_tool"; fi
  absolute "$suite_program" || suite_program="$PWD/$suite_program"
  programs+=(--program "$suite" "$(native "$suite_program")" "$takes_tool")
done

# shellcheck disable=SC2086  # pairs of words without spaces
report final ${programs[@]+"${programs[@]}"} "$results_native" "$expected_native" "$tool" \
  "$smoke_status" "$smoke_line" $outcomes
