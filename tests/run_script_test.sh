#!/usr/bin/env bash
# scripts/run.sh as a user runs it from another directory, with a relative model
# path. Installing and building are faked by stand-ins first on PATH: dpkg-query
# says every package is installed, and cmake "builds" by printing a progress
# line and putting the real kelmarin into the build tree.
#   bash tests/run_script_test.sh KELMARIN GGUF_FIXTURE
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
KELMARIN=$(realpath "$1")
FIXTURE=$(realpath "$2")
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$WORK/fakebin" "$WORK/models/sub" "$WORK/home"
cat >"$WORK/fakebin/dpkg-query" <<'STANDIN'
#!/bin/sh
printf 'install ok installed'
STANDIN
cat >"$WORK/fakebin/cmake" <<STANDIN
#!/bin/sh
echo "cmake \$*" >>"$WORK/cmake.log"
if [ "\$1" = --build ]; then
  echo "[1/1] Linking CXX executable bin/kelmarin"
  mkdir -p "\$2/bin" && cp "$KELMARIN" "\$2/bin/kelmarin"
fi
STANDIN
chmod +x "$WORK/fakebin/dpkg-query" "$WORK/fakebin/cmake"
"$FIXTURE" "$WORK/models/sub/demo.gguf" "Demo 8B Instruct" >/dev/null

# (directory to start in, model path relative to it)
for case in "$WORK/models/sub:demo.gguf" "$WORK/models:sub/demo.gguf" "$WORK/home:../models/sub/demo.gguf"; do
  dir=${case%%:*}
  model=${case#*:}
  rm -rf "$WORK/build" "$WORK/cmake.log"
  status=0
  (cd "$dir" && env HOME="$WORK/home" QUINDLE_DB="$WORK/home/configs.db" KELMARIN_BUILD_DIR="$WORK/build" \
       PATH="$WORK/fakebin:/usr/bin:/bin" bash "$SRC/scripts/run.sh" "$model" --plan-only \
       >"$WORK/out" 2>"$WORK/err") || status=$?
  [ "$status" = 0 ] || fail "from $dir with $model: exit $status: $(cat "$WORK/err")"
  grep -q '^model : Demo 8B Instruct  (' "$WORK/out" || fail "from $dir with $model: no plan report: $(cat "$WORK/out")"
  grep -q '^(plan-only) ' "$WORK/out" || fail "from $dir with $model: no plan-only line"
  # The build's progress is shown, on standard error, apart from kelmarin's output.
  grep -qx '\[1/1\] Linking CXX executable bin/kelmarin' "$WORK/err" || fail "build progress not shown: $(cat "$WORK/err")"
  if grep -q 'Linking' "$WORK/out"; then fail "build progress mixed into kelmarin's output"; fi
  grep -qx "cmake -S $SRC -B $WORK/build -G Ninja" "$WORK/cmake.log" || fail "configure: $(cat "$WORK/cmake.log")"
  grep -qx "cmake --build $WORK/build -j [0-9]* --target kelmarin" "$WORK/cmake.log" || fail "build: $(cat "$WORK/cmake.log")"
done
echo "run.sh OK: relative model paths from three directories"
