#!/usr/bin/env bash
# Peak resident memory of a whole kelmarin-gguf run on a model with a large
# vocabulary against one with a small vocabulary. The reader keeps no
# vocabulary, so both peaks should be about the same.
# Usage: bench/gguf_peak_memory.sh [BUILD_DIR]   (default: build)
set -euo pipefail
build=${1:-build}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"$build/bin/gguf-bench-fixture" "$tmp/small.gguf" 1000 1000
"$build/bin/gguf-bench-fixture" "$tmp/large.gguf" 256000 250000

peak_kib() {  # the maximum resident set size in KiB, from GNU time
  /usr/bin/time -f '%M' "$build/bin/kelmarin-gguf" "$1" 2>&1 >/dev/null | tail -n 1
}
for f in small large; do
  printf '%-6s vocabulary: file %10d bytes, peak RSS %6d KiB\n' "$f" \
    "$(stat -c %s "$tmp/$f.gguf")" "$(peak_kib "$tmp/$f.gguf")"
done
