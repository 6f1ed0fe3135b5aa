#!/usr/bin/env bash
# Builds hook_chain and the bundled pelk, nothing else, and runs the one
# against the other. Arguments are passed to hook_chain (for example
# --gtest_filter=...).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default
cmake --build --preset default --target hook_chain pelk
exec build/default/tests/hook_chain "$@"
