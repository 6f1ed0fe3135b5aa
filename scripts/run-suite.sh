#!/usr/bin/env bash
# Builds the project and runs hook_chain against the bundled pelk.
# Arguments are passed to hook_chain (for example --gtest_filter=...).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default
cmake --build --preset default
exec build/default/tests/hook_chain "$@"
