#!/usr/bin/env bash
# Builds and runs every test under AddressSanitizer with
# UndefinedBehaviorSanitizer, then under ThreadSanitizer. Both builds use
# clang 16, the newest compiler Debian 12 has, so that CI also sees the
# warnings of a newer compiler than the default g++ 12 and clang 14.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh clang-16 libclang-rt-16-dev
for preset in asan tsan; do
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
