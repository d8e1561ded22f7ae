#!/usr/bin/env bash
# Builds Kelmarin (installing what building and running it need) and runs a
# model file: plans it, provides a llama-server, launches with recovery and
# serves until Ctrl-C. Works from any directory: a relative model path is read
# from where you are.
#   bash scripts/run.sh MODEL.gguf [more kelmarin options, e.g. --plan-only]
# KELMARIN_BUILD_DIR names the build tree (default: build/ in the repository).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${KELMARIN_BUILD_DIR:-$ROOT/build}
if [ $# -lt 1 ]; then
  echo "usage: bash scripts/run.sh MODEL.gguf [kelmarin options]" >&2
  exit 2
fi
# Installing and building report their progress on standard error, so that
# standard output carries only what kelmarin prints.
{
  bash "$ROOT/scripts/setup.sh"
  if [ ! -f "$BUILD/build.ninja" ]; then
    echo "configuring the build in $BUILD ..."
    cmake -S "$ROOT" -B "$BUILD" -G Ninja
  fi
  echo "building kelmarin (the first build takes a few minutes) ..."
  cmake --build "$BUILD" -j "$(nproc)" --target kelmarin
} >&2
exec "$BUILD/bin/kelmarin" "$@"
