#!/usr/bin/env bash
# Builds Kelmarin (installing what it needs) and plans a model file:
#   bash scripts/run.sh MODEL.gguf [more kelmarin options]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 1 ]; then
  echo "usage: bash scripts/run.sh MODEL.gguf [kelmarin options]" >&2
  exit 2
fi
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target kelmarin >/dev/null
model=$1; shift
exec build/bin/kelmarin "$model" --plan-only "$@"
