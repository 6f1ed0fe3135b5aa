#!/bin/sh
# Runs a Windows program under Wine: wine-run.sh PREFIX PROGRAM [ARG...].
# PREFIX is the Wine prefix to use, created on first use.
set -eu

if [ "$#" -lt 2 ]; then
  echo "usage: $0 PREFIX PROGRAM [ARG...]" >&2
  exit 2
fi
prefix=$1
shift
# Wine accepts only an absolute prefix.
case $prefix in
  /*) ;;
  *) prefix="$PWD/$prefix" ;;
esac

export WINEPREFIX="$prefix"
# Wine's own diagnostics would mix with the program's output.
export WINEDEBUG=-all
# No Mono or Gecko installer dialogs: nothing here needs .NET or HTML.
export WINEDLLOVERRIDES="mscoree,mshtml="

# The Wine server keeps its socket in a directory under TMPDIR that outlives
# it; under the build tree, it goes when the build tree goes. Windows
# programs take their temporary directory from TEMP and TMP, not from this.
export TMPDIR="$prefix.tmp"
mkdir -p "$TMPDIR"

# Boot the prefix when its server is not running, detached from our output.
# wineboot builds the prefix on first use, and starts the Wine server and the
# prefix's system processes (services.exe and the like), which then live on
# for as long as any program uses the prefix. Started for the program below,
# they would inherit its output and keep it open, and ctest would wait on
# that output until the last test of the run ends. The lock keeps ctest -j
# from booting twice at once.
if ! wineserver -k0 2>/dev/null; then
  flock --close "$prefix.lock" sh -c 'wineserver -k0 || wine wineboot' </dev/null >/dev/null 2>&1
fi

exec wine "$@"
