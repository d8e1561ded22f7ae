#!/usr/bin/env bash
# Kelmarin's own footprint while it serves: resident memory and CPU time of the
# `kelmarin` process (not of its server or the tools it runs) while it serves a
# booted stand-in llama-server with the watchdog on and the fake nvidia-smi
# answering, over a window of SECONDS (default 60).
#
#   bash bench/serve_footprint.sh [BUILD_DIR] [SECONDS]
#
# Needs the test build (build/standins). Prints the resident set (VmRSS) at the
# end of the window and its peak (VmHWM), and the CPU time used during the
# window as a share of one core.
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
WINDOW=${2:-60}
WORK=$(mktemp -d)
trap 'kill -INT "$KPID" 2>/dev/null || true; sleep 1; rm -rf "$WORK"' EXIT

"$BUILD/bin/gguf-bench-fixture" "$WORK/model.gguf" 1000 1000 >/dev/null
if [ ! -s "$WORK/model.gguf" ]; then
  echo "cannot write the model fixture" >&2
  exit 1
fi
mkdir -p "$WORK/tools" "$WORK/tmp"
ln -s "$BUILD/standins/fake-gpu-tool" "$WORK/tools/nvidia-smi"
echo '{"name": "Bench GPU", "total_mib": 24576, "free_mib": 20000, "driver_version": "550.54"}' > "$WORK/state.json"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

PATH="$WORK/tools:$PATH" FAKE_GPU_STATE="$WORK/state.json" QUINDLE_DB="$WORK/configs.db" \
  HOME="$WORK" TMPDIR="$WORK/tmp" \
  "$BUILD/bin/kelmarin" "$WORK/model.gguf" --server "$BUILD/standins/llama-server" --port "$PORT" \
  >"$WORK/out.txt" 2>&1 &
KPID=$!
for _ in $(seq 1 300); do
  grep -q "Ctrl-C to stop." "$WORK/out.txt" 2>/dev/null && break
  sleep 0.1
done
if ! grep -q "Ctrl-C to stop." "$WORK/out.txt"; then
  cat "$WORK/out.txt" >&2
  exit 1
fi
sleep 2  # past the watchdog's first cycle
TICKS=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$KPID/stat"; }
T0=$(cpu_ticks)
S0=$(date +%s.%N)
sleep "$WINDOW"
T1=$(cpu_ticks)
S1=$(date +%s.%N)
RSS=$(awk '/VmRSS/ {print $2}' "/proc/$KPID/status")
HWM=$(awk '/VmHWM/ {print $2}' "/proc/$KPID/status")
PSS=$(awk '/^Pss:/ {print $2}' "/proc/$KPID/smaps_rollup")
USS=$(awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s}' "/proc/$KPID/smaps_rollup")
# Pages of shared libraries (libcurl, OpenSSL, SQLite and what they load) in
# that resident set, as opposed to the program's own.
LIBS=$(awk '/^[0-9a-f]+-/ {lib = ($6 ~ /\.so/)} /^Rss:/ && lib {s += $2} END {print s}' "/proc/$KPID/smaps")
python3 - "$T0" "$T1" "$S0" "$S1" "$TICKS" "$RSS" "$HWM" "$PSS" "$USS" "$LIBS" <<'PY'
import sys
t0, t1, s0, s1, hz, rss, hwm, pss, uss, libs = (float(x) for x in sys.argv[1:])
cpu = (t1 - t0) / hz
wall = s1 - s0
print(f"window {wall:.1f} s: kelmarin CPU {cpu:.2f} s = {100 * cpu / wall:.3f} % of one core")
print(f"resident (RSS): {rss / 1024:.1f} MiB now, {hwm / 1024:.1f} MiB peak")
print(f"of which shared-library pages: {libs / 1024:.1f} MiB")
print(f"proportional (PSS): {pss / 1024:.1f} MiB; private (USS): {uss / 1024:.1f} MiB")
PY
