#!/usr/bin/env bash
# Uses the kit as the people who download it do, from what
# scripts/package.sh wrote into dist/, each in a new temporary folder whose
# path has a space, away from the clone:
#   archive  the Linux archive: check-tool passes against the bundled pelk
#            with both suites, and hook_contract, and check-tool through
#            hook_chain, fail against faulty_pelk with one fault each and
#            name the test that catches it;
#   windows  the Windows zip: hook_chain.exe and hook_contract.exe pass
#            against the Windows pelk, under Wine;
#   npm      the npm tarballs, installed offline: the launcher runs the
#            suite and check-tool against the bundled pelk.
# No file of an unpacked archive, and no output of the archive step's runs
# (failure reports, summary.md, JUnit XML), names this clone or its build
# folders: the kit goes to machines where they are nowhere. The tools run
# from copies outside the clone, so that what names them names no build.
# The steps that docs/ci.md gives a tool's CI job are run here as they
# stand there (the archive and npm steps), and every `run:` line of that page
# must be a line of this script. Prints each step's time.
set -euo pipefail
cd "$(dirname "$0")/.."
repo="$PWD"

readonly all_steps=(archive windows npm)

usage() {
  cat <<'EOF'
usage: bash scripts/try-kit.sh [--only STEP[,STEP...]]

STEP is archive, windows or npm (all three without --only). Needs dist/ from
scripts/package.sh, the Linux build (build/default, scripts/test-all.sh)
and, for the windows step, the Windows build (build/mingw,
scripts/windows-build-and-test.sh). The check of docs/ci.md runs always.
EOF
}

fail() {
  echo "try-kit: $*" >&2
  exit 1
}

only=""
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --only)
      [ $# -ge 2 ] || fail "--only needs a list of steps"
      only="$2"
      shift
      ;;
    --only=*) only="${1#*=}" ;;
    *) echo "try-kit: unknown argument: $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
steps=("${all_steps[@]}")
if [ -n "$only" ]; then IFS=, read -r -a steps <<<"$only"; fi
for name in "${steps[@]}"; do
  case " ${all_steps[*]} " in
    *" $name "*) ;;
    *) echo "try-kit: no such step: $name" >&2; usage >&2; exit 2 ;;
  esac
done
wants() { case " ${steps[*]} " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }

# --- docs/ci.md's run: lines, each of which must be a line of this script

# Prints each command of a run: of docs/ci.md: the rest of its line, or each
# line of a block (run: | or run: >) indented deeper than the run: itself.
doc_commands() {
  awk '
    block && /^[[:space:]]*$/ { next }
    block {
      match($0, /^ */)
      if (RLENGTH > indent) { sub(/^ +/, ""); print; next }
      block = 0
    }
    /^[[:space:]]*(- )?run: / {
      match($0, /^ *(- )?/)
      indent = RLENGTH
      sub(/^[[:space:]]*(- )?run: /, "")
      if ($0 ~ /^[|>][-+]?[[:space:]]*$/) block = 1
      else print
    }
  ' docs/ci.md
}

check_docs() {
  local commands ours line missing=0
  commands="$(doc_commands)"
  [ -n "$commands" ] || fail "docs/ci.md has no run: line"
  # This script's lines, but for their indentation. Read from a string, not
  # a pipe: grep -q stops reading at the first match, and the writer's
  # broken pipe would fail the pipeline.
  ours="$(sed 's/^[[:space:]]*//' "$repo/scripts/try-kit.sh")"
  while IFS= read -r line; do
    if ! grep -qxF -- "$line" <<<"$ours"; then
      echo "try-kit: docs/ci.md runs a line that this script does not: $line" >&2
      missing=1
    fi
  done <<<"$commands"
  [ "$missing" -eq 0 ] || exit 1
  echo "docs/ci.md: $(wc -l <<<"$commands") run: lines, each also run here"
}
check_docs

# --- What the steps use

version="$(sed -n 's/^project(hook_chain VERSION \([0-9][0-9.]*\)[ )].*/\1/p' CMakeLists.txt)"
[ -n "$version" ] || fail "no version in CMakeLists.txt (project(hook_chain VERSION x.y.z ...))"
dist="$repo/dist"
pelk="$repo/build/default/src/pelk/pelk"
faulty_pelk="$repo/build/default/tests/faulty_pelk"
windows_pelk="$repo/build/mingw/src/pelk/pelk.exe"
wine_prefix="$repo/build/mingw/wineprefix"

need() {
  [ -f "$1" ] || fail "no $1: run $2 first"
}
need "$dist/SHA256SUMS" "bash scripts/package.sh"
if wants archive || wants npm; then
  need "$pelk" "bash scripts/test-all.sh"
fi
if wants archive; then
  need "$faulty_pelk" "bash scripts/test-all.sh"
  need "$dist/hook-contract-$version-linux-x86_64.tar.gz" "bash scripts/package.sh"
fi
if wants windows; then
  need "$windows_pelk" "bash scripts/windows-build-and-test.sh"
  need "$dist/hook-contract-$version-windows-x86_64.zip" "bash scripts/package.sh"
fi
if wants npm; then
  need "$dist/npm/hook-contract-$version.tgz" "bash scripts/package.sh"
  need "$dist/npm/hook-contract-linux-x64-$version.tgz" "bash scripts/package.sh"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/try kit.XXXXXX")"
wine_used=0
cleanup() {
  # The Wine server and the prefix's system processes outlive the last
  # program for a moment; wait for them, so that nothing is left behind.
  if [ "$wine_used" -eq 1 ]; then
    WINEPREFIX="$wine_prefix" TMPDIR="$wine_prefix.tmp" wineserver -w 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The tools that the Linux steps check, copied out of the build: a report
# names the tool it ran. pelk is linked statically, and faulty_pelk needs
# only the system's libraries; it starts the pelk it wraps from the build,
# by a path that it does not print.
mkdir "$work/tools"
if wants archive || wants npm; then
  cp -p "$pelk" "$work/tools/"
  pelk="$work/tools/pelk"
fi
if wants archive; then
  cp -p "$faulty_pelk" "$work/tools/"
  faulty_pelk="$work/tools/faulty_pelk"
fi

# The absolute paths of this machine's build: the clone, as given and with
# links resolved (the build folders are inside it).
build_paths=("$repo" "$(cd "$repo" && pwd -P)")
# Fails when a file under the folders or files $2... holds one of them, as
# text or among a binary's strings; $1 says what they are.
no_build_paths() {
  local what="$1" hits
  shift
  hits="$(LC_ALL=C grep -rlaF -e "${build_paths[0]}" -e "${build_paths[1]}" -- "$@" || true)"
  [ -z "$hits" ] || fail "$what name this machine's build (${build_paths[0]}):
$(while IFS= read -r file; do
    strings -a "$file" | grep -F -e "${build_paths[0]}" -e "${build_paths[1]}" | head -n 3 |
      sed "s|^|  $file: |"
  done <<<"$hits")"
  echo "$what: no path of this machine's build"
}

# npm's cache and logs stay in the temporary folder, never in ~/.npm.
export npm_config_cache="$work/npm-cache" npm_config_update_notifier=false

# What docs/ci.md's job has in its env:, for a run here: the downloads come
# from dist/, the tool is the bundled pelk, no case is known to fail, and
# the summary goes to a file of our own.
KIT_VERSION="$version"
KIT_PLATFORM=linux-x86_64
KIT_URL="file://${dist// /%20}"
KIT_SHA256="$(awk -v name="hook-contract-$version-linux-x86_64.tar.gz" '$2 == name { print $1 }' \
  "$dist/SHA256SUMS")"
TOOL="$pelk"
KNOWN_FAILURES="$work/known-failures.txt"
echo "# no case is known to fail" >"$KNOWN_FAILURES"
export KIT_VERSION KIT_PLATFORM KIT_URL KIT_SHA256 TOOL KNOWN_FAILURES

# Checks what a docs/ci.md job leaves in folder $1 (its working directory):
# the verdict on its summary page, which both suites ran for, hook_chain's
# seven tests among them, and the files of its artifact.
check_job_results() {
  local folder="$1" summary="$2" suite
  grep -q '^## check-tool: PASS' "$summary" ||
    fail "the job's summary page has no PASS: $(head -n 1 "$summary")"
  grep -q '^hook_chain: 7 tests, 7 passed, 0 failed$' "$summary" ||
    fail "the job's summary page has no pass of hook_chain's seven tests:
$(cat "$summary")"
  for suite in hook_chain hook_contract; do
    [ -f "$folder/check-tool-results/$suite.xml" ] ||
      fail "no check-tool-results/$suite.xml for the job's artifact"
    grep -q '<testsuites [^>]*failures="0"' "$folder/check-tool-results/$suite.xml" ||
      fail "check-tool-results/$suite.xml counts failures"
  done
}

archive_step() {
  local folder="$work/archive"
  mkdir "$folder"
  cd "$folder"
  export GITHUB_STEP_SUMMARY="$work/archive-summary.md"
  : >"$GITHUB_STEP_SUMMARY"
  # docs/ci.md, "From the release archive".
  curl -fsSL -o hook-contract.tar.gz "$KIT_URL/hook-contract-$KIT_VERSION-$KIT_PLATFORM.tar.gz"
  # A check that takes any download is no check.
  if echo "$KIT_SHA256" | tr 0-9a-f 1-9a-f0 | sed 's/$/  hook-contract.tar.gz/' |
    sha256sum -c - >/dev/null 2>&1; then
    fail "the download passed its check against a wrong hash"
  fi
  echo "$KIT_SHA256  hook-contract.tar.gz" | sha256sum -c -
  tar -xzf hook-contract.tar.gz
  "./hook-contract-$KIT_VERSION-$KIT_PLATFORM/check-tool" --expected-failures "$KNOWN_FAILURES" "$TOOL"
  cat check-tool-results/summary.md >> "$GITHUB_STEP_SUMMARY"
  check_job_results "$folder" "$GITHUB_STEP_SUMMARY"

  local kit="$folder/hook-contract-$version-linux-x86_64" status=0
  # The archive's hook_contract is the kit's, with no tool of its own.
  "$kit/hook_contract" >"$work/no-tool.log" 2>&1 || status=$?
  if [ "$status" -ne 2 ] || ! grep -q 'no tool to check' "$work/no-tool.log"; then
    fail "the archive's hook_contract without --tool: exit status $status, $(head -n 1 "$work/no-tool.log")"
  fi

  # One fault, and the test that must catch it.
  local fault=cap-in-bytes test=context_stays_within_the_cap_and_every_message_arrives_whole
  status=0
  PELK_FAULT="$fault" "$kit/hook_contract" --tool "$faulty_pelk" >"$work/faulty.log" 2>&1 ||
    status=$?
  [ "$status" -eq 1 ] || fail "hook_contract against faulty_pelk ($fault) exited $status, not 1
$(tail -n 20 "$work/faulty.log")"
  grep -q "^\[  FAILED  \] [^ ]*$test" "$work/faulty.log" ||
    fail "hook_contract against faulty_pelk ($fault) failed, but not in $test:
$(grep '^\[  FAILED  \]' "$work/faulty.log")"
  echo "faulty_pelk ($fault): hook_contract exited 1; $test failed in" \
    "$(grep -c "^\[  FAILED  \] [^ ]*$test" "$work/faulty.log") case(s)"

  # A fault that hook_chain's tests catch: the archive's check-tool fails
  # it, and its summary names the test.
  fault=idle-ready-never-set test=hook_chain.hook_idle_sets_idle_ready
  status=0
  (cd "$work" && PELK_FAULT="$fault" "$kit/check-tool" --results "$work/faulty-results" \
    "$faulty_pelk" >"$work/faulty-check-tool.log" 2>&1) || status=$?
  [ "$status" -eq 1 ] || fail "check-tool against faulty_pelk ($fault) exited $status, not 1
$(tail -n 20 "$work/faulty-check-tool.log")"
  grep -q "^| \`$test\` | new |" "$work/faulty-results/summary.md" ||
    fail "check-tool against faulty_pelk ($fault) failed, but its summary does not name $test:
$(cat "$work/faulty-results/summary.md")"
  echo "faulty_pelk ($fault): check-tool exited 1, and its summary names $test"

  # Where each failure is, relative to the project: a check that finds no
  # location would pass a kit that names none.
  grep -q 'file="tests/hook_chain.cpp"' "$work/faulty-results/hook_chain.xml" ||
    fail "the JUnit XML of check-tool against faulty_pelk ($fault) names no file tests/hook_chain.cpp:
$(grep -m 3 'file=' "$work/faulty-results/hook_chain.xml")"
  grep -q '^tests/hook_contract.cpp:[0-9]*: Failure' "$work/faulty.log" ||
    fail "hook_contract against faulty_pelk names no failure at tests/hook_contract.cpp:LINE:
$(grep -m 3 ': Failure' "$work/faulty.log")"
  no_build_paths "the Linux archive's files" "$kit"
  no_build_paths "the archive step's outputs" check-tool-results "$work/faulty.log" \
    "$work/faulty-results" "$work/faulty-check-tool.log"
}

windows_step() {
  local folder="$work/windows" tool
  mkdir "$folder"
  cd "$folder"
  unzip -q "$dist/hook-contract-$version-windows-x86_64.zip"
  no_build_paths "the Windows archive's files" "$folder/hook-contract-$version-windows-x86_64"
  # The Windows pelk by the path a Windows program knows it by (Z:\...).
  tool="$("$repo/cmake/wine-run.sh" "$wine_prefix" winepath -w "$windows_pelk" | tr -d '\r')"
  "$repo/cmake/wine-run.sh" "$wine_prefix" \
    "$folder/hook-contract-$version-windows-x86_64/hook_chain.exe" --tool "$tool"
  "$repo/cmake/wine-run.sh" "$wine_prefix" \
    "$folder/hook-contract-$version-windows-x86_64/hook_contract.exe" --tool "$tool"
}

npm_step() {
  local folder="$work/npm" status=0
  mkdir "$folder"
  cd "$folder"
  export GITHUB_STEP_SUMMARY="$work/npm-summary.md"
  : >"$GITHUB_STEP_SUMMARY"
  # No network: the registry would pick the platform package by its os and
  # cpu; here it is named, and installed first.
  export npm_config_offline=true
  npm install --offline --no-audit --no-fund "$dist/npm/hook-contract-linux-x64-$version.tgz"
  KIT_NPM_PACKAGE="$dist/npm/hook-contract-$version.tgz"
  # docs/ci.md, "From npm".
  npm install --no-save --no-audit --no-fund "$KIT_NPM_PACKAGE"
  npx --no -- hook-contract --tool "$TOOL"
  npx --no -- hook-contract-check-tool --expected-failures "$KNOWN_FAILURES" "$TOOL"
  cat check-tool-results/summary.md >> "$GITHUB_STEP_SUMMARY"
  check_job_results "$folder" "$GITHUB_STEP_SUMMARY"

  # The launcher passes the status on: 2 when nothing was checked.
  npx --no -- hook-contract --tool "$folder/no-such-tool" 2>"$work/npm-no-tool.log" || status=$?
  [ "$status" -eq 2 ] || fail "npx hook-contract with a missing tool exited $status, not 2"

  # npm takes only the platform package whose os and cpu fit: the others,
  # were their fields wrong, would put another machine's binary here.
  local tarball
  for tarball in "$dist"/npm/hook-contract-{win32-x64,darwin-x64,darwin-arm64}-"$version".tgz; do
    [ -f "$tarball" ] || continue
    if npm install --dry-run --no-audit --no-fund "$tarball" >"$work/npm-other.log" 2>&1 ||
      ! grep -q EBADPLATFORM "$work/npm-other.log"; then
      fail "npm did not refuse $(basename "$tarball") on this machine:
$(cat "$work/npm-other.log")"
    fi
  done
}

times=()
for name in "${steps[@]}"; do
  start=$SECONDS
  echo "=== try-kit: $name"
  if [ "$name" = windows ]; then wine_used=1; fi
  # In a subshell: each step's folder and variables stay its own.
  ("${name}_step")
  times+=("$(printf '%5d s  %s' $((SECONDS - start)) "$name")")
  echo "=== try-kit: $name took $((SECONDS - start)) s"
done
echo "=== try-kit: every step passed"
printf '%s\n' "${times[@]}"
