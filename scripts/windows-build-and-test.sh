#!/usr/bin/env bash
# Cross-builds the project for Windows x86-64 with MinGW-w64 (preset mingw,
# into build/mingw) and runs every test under Wine through ctest. Installs
# the Debian packages it needs when any is missing; safe to run again.
set -euo pipefail
# --configure-only installs what the build needs and configures its build
# tree, and builds nothing: what scripts/package.sh runs when the tree is
# missing, before it builds only the kit in it.
configure_only=0
case "${1:-}" in
  -h | --help)
    # The comment at the top of this script is its help.
    echo "usage: bash scripts/windows-build-and-test.sh [--configure-only]"
    sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"
    echo "--configure-only: install what the build needs and configure it; build nothing."
    exit 0
    ;;
  --configure-only) configure_only=1 ;;
  "") ;;
  *) echo "windows-build-and-test: unknown argument: $1 (--help tells more)" >&2; exit 2 ;;
esac
cd "$(dirname "$0")/.."

# The -posix compilers are the ones cmake/mingw-w64-x86_64.cmake names;
# googletest is the source tree in /usr/src/googletest; wine64 runs the
# 64-bit programs. npm fetches the SQLite amalgamation: any npm will do, and
# one that came with another Node.js than Debian's conflicts with Debian's
# npm package, so it is asked for only when there is none.
extra=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix googletest wine wine64)
command -v npm >/dev/null || extra+=(npm)
bash scripts/install-deps.sh "${extra[@]}"

prefix="$PWD/build/mingw/wineprefix"
# The Wine server and the prefix's system processes outlive the last program
# for a moment; wait for them, so that nothing of this run is left behind.
# TMPDIR as cmake/wine-run.sh sets it, or wineserver cannot find its server.
trap 'WINEPREFIX="$prefix" TMPDIR="$prefix.tmp" wineserver -w 2>/dev/null || true' EXIT

cmake --preset mingw
[ "$configure_only" -eq 0 ] || exit 0
cmake --build --preset mingw
cmake/wine-run.sh "$prefix" build/mingw/tests/hook_chain.exe --gtest_list_tests
ctest --preset mingw
