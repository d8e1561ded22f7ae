#!/usr/bin/env bash
# The whole kelmarin-gguf process on a model with a 256,000-token vocabulary
# and 250,000 merges, against `cat FILE >/dev/null` on the same file: the two
# run in turn, RUNS times each (default 300), the file in the page cache, each
# with its output on /dev/null. Prints the median wall time of each and their
# ratio.
# Usage: bench/gguf_vs_cat.sh [BUILD_DIR] [RUNS]   (default: build 300)
set -euo pipefail
build=${1:-build}
runs=${2:-300}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$build/bin/gguf-bench-fixture" "$tmp/vocab.gguf" 256000 250000 >/dev/null
cat "$tmp/vocab.gguf" >/dev/null  # into the page cache
python3 - "$build/bin/kelmarin-gguf" "$tmp/vocab.gguf" "$runs" <<'PY'
import os, statistics, subprocess, sys, time
gguf, model, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
commands = {"kelmarin-gguf": [gguf, model], "cat": ["cat", model]}
times = {name: [] for name in commands}
with open(os.devnull, "wb") as null:
    for i in range(runs + 5):
        for name, argv in commands.items():
            t0 = time.perf_counter()
            subprocess.run(argv, stdout=null, check=True)
            if i >= 5:  # the first runs warm up
                times[name].append(time.perf_counter() - t0)
med = {name: statistics.median(t) for name, t in times.items()}
print(f"file: {os.path.getsize(model)} bytes, {runs} runs each, in turn")
for name, m in med.items():
    print(f"{name:14s} median {m * 1000:.3f} ms")
print(f"ratio kelmarin-gguf / cat: {med['kelmarin-gguf'] / med['cat']:.2f}")
PY
