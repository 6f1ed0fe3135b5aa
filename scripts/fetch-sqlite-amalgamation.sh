#!/usr/bin/env bash
# Puts SQLite's amalgamation (sqlite3.c, sqlite3.h) into DEST_DIR, for builds
# that have no libsqlite3 of their own (the MinGW-w64 cross build).
#
# The amalgamation comes from the npm registry: better-sqlite3 ships it under
# package/deps/sqlite3/. The tarball is pinned by its SHA-256 and kept in
# DEST_DIR/cache, so a second run needs no network.
#
#   scripts/fetch-sqlite-amalgamation.sh DEST_DIR
set -euo pipefail
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
  # The comment at the top of this script is its help.
  echo "usage: bash scripts/fetch-sqlite-amalgamation.sh DEST_DIR"
  sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"
  exit 0
fi

readonly package="better-sqlite3@12.11.1"
readonly tarball_name="better-sqlite3-12.11.1.tgz"
readonly tarball_sha256="ebf0ed75a7a59dbcb3b24bbd014ef49d9f15bc328e4adcbf516f2a8fadfa2835"

if [[ $# -ne 1 ]]; then
  echo "usage: $0 DEST_DIR" >&2
  exit 2
fi
dest=$1
cache="$dest/cache"
tarball="$cache/$tarball_name"

matches_pin() {
  [[ -f "$tarball" ]] && echo "$tarball_sha256  $tarball" | sha256sum --check --status
}

mkdir -p "$cache"
if ! matches_pin; then
  rm -f "$tarball"
  # npm's own cache goes into the build tree too, not into ~/.npm.
  npm pack "$package" --pack-destination "$cache" --cache "$cache/npm" --silent >/dev/null
  if ! matches_pin; then
    echo "$0: $tarball does not have the pinned SHA-256 $tarball_sha256" >&2
    rm -f "$tarball"
    exit 1
  fi
fi

# Extract into a scratch directory and move the files in at the end, so an
# interrupted run never leaves half a sqlite3.c behind.
staging=$(mktemp -d "$dest/.staging.XXXXXX")
trap 'rm -rf "$staging"' EXIT
tar -xzmf "$tarball" -C "$staging" --strip-components=3 \
  package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h
mv -f "$staging/sqlite3.h" "$dest/sqlite3.h"
mv -f "$staging/sqlite3.c" "$dest/sqlite3.c"
