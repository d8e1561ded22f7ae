#!/usr/bin/env bash
# Compiles every Windows platform file with the mingw-w64 cross compiler, so
# Windows code that does not build fails here even though nothing runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
CXX=x86_64-w64-mingw32-g++-posix
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
status=0
for f in $(find src -name '*_win32.cpp' | sort); do
  if "$CXX" -std=c++20 -Isrc -Wall -Wextra -Wpedantic -Wshadow -Werror -c "$f" -o "$OUT/$(basename "$f").o"; then
    echo "windows compile OK: $f"
  else
    echo "windows compile FAILED: $f"
    status=1
  fi
done
exit $status
