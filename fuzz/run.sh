#!/usr/bin/env bash
# Fuzzes the GGUF reader for a bounded time.
# Usage: fuzz/run.sh BUILD_DIR SECONDS
# BUILD_DIR was configured with CC=clang CXX=clang++ -DKELMARIN_FUZZ=ON and built.
# Crashing inputs are written to BUILD_DIR/fuzz-artifacts/; the exit status is
# non-zero when one is found.
set -euo pipefail
if [ $# -ne 2 ]; then
  echo "usage: $0 BUILD_DIR SECONDS" >&2
  exit 2
fi
build=$1
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
fuzzer=$build/bin/gguf_fuzzer
[ -x "$fuzzer" ] || { echo "$fuzzer not found: build with -DKELMARIN_FUZZ=ON first" >&2; exit 1; }

# The working corpus grows as the fuzzer runs; the committed seeds stay as they are.
corpus=$build/fuzz-corpus/gguf
artifacts=$build/fuzz-artifacts
mkdir -p "$corpus" "$artifacts"

# Inputs are small; a reader that trusted a count would ask for far more than
# this much memory in one allocation.
"$fuzzer" "$corpus" "$here/corpus" \
  -max_total_time="$seconds" \
  -max_len=65536 \
  -malloc_limit_mb=256 \
  -rss_limit_mb=1024 \
  -timeout=10 \
  -print_final_stats=1 \
  -artifact_prefix="$artifacts/"
