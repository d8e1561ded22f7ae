#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run more than once: apt-get skips what is already there.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev
  nlohmann-json3-dev
  libboost1.81-dev libboost-program-options1.81-dev
  libcurl4-openssl-dev curl
  libre2-dev
  libarchive-dev
  libcsv-dev
  libssl-dev openssl ca-certificates
  libsqlite3-dev libsqlitecpp-dev sqlite3
  libgtest-dev libgmock-dev libbenchmark-dev
  zip unzip time
  g++-mingw-w64-x86-64-posix
  dpkg-dev file
  chromium
)
# Node.js runs the web page's browser test. A machine may already carry a
# Node.js build of its own (whose package brings npm and clashes with Debian's
# npm), so Debian's packages come only where the commands are missing.
command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs)
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# playwright-core for the browser test, pinned by tests/browser/package-lock.json.
# It drives Debian's Chromium above and downloads no browser of its own. npm ls
# fails when the package is missing or another version is there.
browser_tests="$(cd "$(dirname "$0")/.." && pwd)/tests/browser"
if ! npm ls --prefix "$browser_tests" >/dev/null 2>&1; then
  npm ci --prefix "$browser_tests" --no-audit --no-fund --loglevel=error
fi
