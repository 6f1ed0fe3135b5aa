#!/usr/bin/env bash
# Builds and runs every test under AddressSanitizer with
# UndefinedBehaviorSanitizer, then under ThreadSanitizer. Both builds use
# clang 16, the newest compiler Debian 12 has, so that CI also sees the
# warnings of a newer compiler than the default g++ 12 and clang 14.
set -euo pipefail
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
  # The comment at the top of this script is its help.
  echo "usage: bash scripts/test-sanitizers.sh"
  sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"
  exit 0
fi
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh clang-16 libclang-rt-16-dev
for preset in asan tsan; do
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
