#!/usr/bin/env bash
# kelmarin serve on the stand-ins: what loading on demand costs, in one run.
#
#   bash bench/serve_swap.sh [BUILD_DIR] [REQUESTS] [CLIENTS]
#
# Defaults: build, 200, 8. Three models of 1 GB on one simulated GPU with room
# for two of them (the stand-in servers share its memory through a ledger
# folder, and the stand-in nvidia-smi reports what is left). Prints:
#   first request to an unloaded model: its time beside that model's boot (from
#     kelmarin serve's "loading NAME" line to its "NAME is ready", each line
#     stamped as it comes; goal: at most boot + 50 ms)
#   swap cost: a Zipf stream over the three models from CLIENTS clients, and
#     from one, the loads it cost beside Belady's offline optimum for the same
#     stream in the order it was sent, and beside the fewest any schedule
#     needs (3: each model once) (goal: within 20 % of the optimum), for Zipf
#     exponents 0.8, 1.0 and 1.5
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "${1:-build}" && pwd)
REQUESTS=${2:-200}
CLIENTS=${3:-8}
WORK=$(mktemp -d)
chmod 700 "$WORK"
SERVE_PID=""
cleanup() {
  [ -n "$SERVE_PID" ] && kill -INT "$SERVE_PID" 2>/dev/null && wait "$SERVE_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_line() {  # FILE TEXT: until FILE holds TEXT, at most 60 s
  for _ in $(seq 1 600); do grep -qF "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "no \"$2\" in $1:" >&2; cat "$1" >&2; exit 1
}

mkdir -p "$WORK/models" "$WORK/gpu" "$WORK/config/kelmarin" "$WORK/run" "$WORK/tmp"
chmod 700 "$WORK/run"
for m in alpha bravo charlie; do "$BUILD/standins/gguf-fixture" "$WORK/models/$m.gguf" "Model $m" 1000000000 --weights; done
printf '[models.%s]\ncontext = 2048\n\n' alpha bravo charlie >"$WORK/config/kelmarin/models.toml"
ln -s "$BUILD/standins/fake-gpu-tool" "$WORK/gpu/nvidia-smi"

export HOME=$WORK TMPDIR=$WORK/tmp QUINDLE_DB=$WORK/configs.db XDG_DATA_HOME=$WORK/data \
  XDG_CONFIG_HOME=$WORK/config XDG_CACHE_HOME=$WORK/cache XDG_STATE_HOME=$WORK/state XDG_RUNTIME_DIR=$WORK/run \
  FAKE_GPU_STATE=$WORK/gpu/state.json PATH=$WORK/gpu:$PATH FAKE_LLAMA_LOAD_SECONDS=0.3 FAKE_LLAMA_TOKEN_SECONDS=0
unset LLAMA_SERVER LLAMA_API_KEY FAKE_GPU_FREE_MIB LLAMA_CACHE HF_HOME HF_HUB_CACHE

card() {  # TOTAL_MIB: a fresh card of that size and an empty ledger
  rm -rf "$WORK/gpu/ledger"
  printf '{"name": "Example GPU", "total_mib": %s, "driver_version": "550.54", "shared": "ledger"}\n' "$1" \
    >"$WORK/gpu/state.json"
}
serve() {  # LOG [OPTIONS...]: kelmarin serve on a fresh port, ready
  local log=$1; shift
  PORT=$(free_port)
  # Each line of its output stamped with the time it came, in seconds.
  "$BUILD/bin/kelmarin" serve --port "$PORT" --models-dir "$WORK/models" --server "$BUILD/standins/llama-server" \
    "$@" > >(python3 -u -c 'import sys, time
for line in sys.stdin: print(f"{time.time():.4f} {line}", end="", flush=True)' >"$log") 2>&1 &
  SERVE_PID=$!
  wait_line "$log" "Ctrl-C to stop."
}
unserve() { kill -INT "$SERVE_PID"; wait "$SERVE_PID" || true; SERVE_PID=""; }
chat() { curl -s -o /dev/null -w '%{http_code} %{time_total}\n' -H 'Content-Type: application/json' \
  -d "{\"model\": \"$1\", \"max_tokens\": 1, \"messages\": [{\"role\": \"user\", \"content\": \"hi\"}]}" \
  "http://127.0.0.1:$PORT/v1/chat/completions"; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

# What one model's server holds on the card: from a card with room for all.
card 100000
serve "$WORK/size.txt"
chat alpha >/dev/null
NEED=$(cat "$WORK"/gpu/ledger/*.mib | head -1)
unserve
RESERVE=$(python3 -c 'print(int(1.3 * 1024))')
TOTAL=$(python3 -c "print(int(2 * $NEED + $RESERVE + 100))")
echo "one model's server holds ${NEED} MiB; the card has ${TOTAL} MiB: room for two"

# First request to an unloaded model, beside its boot.
card "$TOTAL"
serve "$WORK/first.txt"
for m in alpha bravo charlie; do
  read -r status seconds < <(chat "$m")
  wait_line "$WORK/first.txt" "serve: $m is ready"
  boot=$(awk -v m="$m" '$0 ~ ("serve: loading " m "$") {a = $1} $0 ~ ("serve: " m " is ready$") {b = $1}
    END {printf "%.4f", b - a}' "$WORK/first.txt")
  echo "first request to $m: $status in $seconds s; its boot $boot s; added $(python3 -c "print(f'{($seconds - $boot) * 1000:.1f}')") ms (goal <= 50)"
done
unserve

# Swap cost: from CLIENTS clients at once, whose requests kelmarin serve may
# hold while a model loads, and from one client, whose stream nobody can
# reorder (there Belady's count is the fewest loads possible).
for clients in "$CLIENTS" 1; do
  for s in 0.8 1.0 1.5; do
    card "$TOTAL"
    serve "$WORK/swap-$clients-$s.txt"
    python3 "$HERE/serve_swap.py" "http://127.0.0.1:$PORT" alpha bravo charlie --requests "$REQUESTS" \
      --clients "$clients" --zipf "$s" --seed 1
    unserve
  done
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
