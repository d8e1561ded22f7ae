#!/usr/bin/env bash
# Runs the web page's browser test (page_test.mjs, arguments passed on) with
# Debian's Chromium and the pinned playwright-core. scripts/setup.sh installs
# that package; this installs it too when a build runs its tests without the
# set-up (npm ls fails on a missing or different version).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if ! npm ls --prefix "$here" >/dev/null 2>&1; then
  npm ci --prefix "$here" --no-audit --no-fund --loglevel=error
fi
exec node "$here/page_test.mjs" "$@"
