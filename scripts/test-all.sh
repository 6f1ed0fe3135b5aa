#!/usr/bin/env bash
# Installs what the build needs, builds the project in build/default and runs
# every test through ctest; with --suite-only, builds only hook_chain and the
# bundled pelk and runs the one against the other.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  cat <<'EOF'
usage: bash scripts/test-all.sh [--suite-only [HOOK_CHAIN_ARGUMENTS...]]

Installs what the build lacks (where apt-get is), configures and builds the
preset "default" (build/default) and runs all of ctest.

  --suite-only
      builds only hook_chain and the bundled pelk and runs hook_chain
      against it, which takes a fraction of the whole build. Every argument
      after it goes to hook_chain, for example --gtest_filter=*idle*.
  -h, --help
      this text.

The exit status is ctest's, or hook_chain's with --suite-only.
EOF
}

suite_only=0
case "${1:-}" in
  -h | --help) usage; exit 0 ;;
  --suite-only) suite_only=1; shift ;;
  "") ;;
  *) echo "test-all: unknown argument: $1" >&2; usage >&2; exit 2 ;;
esac

bash scripts/install-deps.sh
cmake --preset default
if [ "$suite_only" -eq 1 ]; then
  cmake --build --preset default --target hook_chain pelk
  exec build/default/tests/hook_chain "$@"
fi
cmake --build --preset default
ctest --preset default
