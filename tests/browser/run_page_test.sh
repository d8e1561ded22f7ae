#!/usr/bin/env bash
# Runs a browser test of the web page (page_test.mjs, or the one named by
# "--script NAME" first; the other arguments passed on) with
# Debian's Chromium and the pinned playwright-core. scripts/setup.sh installs
# that package; this installs it too when a build runs its tests without the
# set-up (npm ls fails on a missing or different version).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if ! npm ls --prefix "$here" >/dev/null 2>&1; then
  npm ci --prefix "$here" --no-audit --no-fund --loglevel=error
fi
script=page_test.mjs
if [ "${1:-}" = "--script" ]; then
  script=$2
  shift 2
fi
exec node "$here/$script" "$@"
