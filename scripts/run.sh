#!/usr/bin/env bash
# Builds Kelmarin (installing what it needs) and runs a model file: plans it,
# provides a llama-server, launches with recovery and serves until Ctrl-C.
#   bash scripts/run.sh MODEL.gguf [more kelmarin options, e.g. --plan-only]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 1 ]; then
  echo "usage: bash scripts/run.sh MODEL.gguf [kelmarin options]" >&2
  exit 2
fi
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target kelmarin >/dev/null
exec build/bin/kelmarin "$@"
