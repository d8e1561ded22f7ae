#!/usr/bin/env bash
# A request to a model kelmarin serve has loaded, beside the same request to
# the single-model front door (kelmarin MODEL), in one run on the same
# machine: the same llama-server, model, context and slots behind each, the
# two sides in turn so drift of the machine's speed reaches both.
#
#   bash bench/serve_loaded.sh [BUILD_DIR] [LLAMA_SERVER] [MODEL] [ROUNDS]
#
# Defaults: build, /work/rig/bin/llama-server, /work/rig/models/tiny.gguf, 3.
# Needs wrk and python3. Prints the medians of ROUNDS rounds:
#   streamed tokens/s of a 256-token completion, serve / single door
#   latency of a 1-token completion with 1 and 32 clients, p50 and p99
#   /v1/models and /health under wrk keep-alive
# (goal: the same figures on both sides).
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
LLAMA=${2:-/work/rig/bin/llama-server}
MODEL=$(realpath "${3:-/work/rig/models/tiny.gguf}")
ROUNDS=${4:-3}
command -v wrk >/dev/null || { echo "needs wrk (apt-get install wrk)" >&2; exit 1; }
WORK=$(mktemp -d)
chmod 700 "$WORK"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill -INT "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_line() {  # FILE TEXT: until FILE holds TEXT, at most 300 s
  for _ in $(seq 1 3000); do grep -qF "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "no \"$2\" in $1:" >&2; cat "$1" >&2; exit 1
}
median() { python3 -c 'import statistics, sys; print(f"{statistics.median(float(x) for x in sys.argv[1:]):.3f}")' "$@"; }
NAME=$(basename "$MODEL" .gguf | tr '[:upper:]' '[:lower:]')

mkdir -p "$WORK/models" "$WORK/config/kelmarin" "$WORK/run"
chmod 700 "$WORK/run"
ln -s "$MODEL" "$WORK/models/$NAME.gguf"
# The same server flags on both sides: 32 slots of 256 tokens.
printf '[models."%s"]\ncontext = 8192\nflags = ["-np", "32"]\n' "$NAME" >"$WORK/config/kelmarin/models.toml"
export HOME=$WORK QUINDLE_DB=$WORK/configs.db XDG_DATA_HOME=$WORK/data XDG_CONFIG_HOME=$WORK/config \
  XDG_CACHE_HOME=$WORK/cache XDG_STATE_HOME=$WORK/state XDG_RUNTIME_DIR=$WORK/run
unset LLAMA_SERVER LLAMA_API_KEY LLAMA_CACHE HF_HOME HF_HUB_CACHE

SERVE_PORT=$(free_port)
"$BUILD/bin/kelmarin" serve --port "$SERVE_PORT" --models-dir "$WORK/models" --server "$LLAMA" >"$WORK/serve.txt" 2>&1 &
PIDS+=($!)
SINGLE_PORT=$(free_port)
"$BUILD/bin/kelmarin" "$WORK/models/$NAME.gguf" --port "$SINGLE_PORT" --ctx 8192 --server "$LLAMA" -- -np 32 \
  >"$WORK/single.txt" 2>&1 &
PIDS+=($!)
wait_line "$WORK/serve.txt" "Ctrl-C to stop."
wait_line "$WORK/single.txt" "Ctrl-C to stop."
SERVE="http://127.0.0.1:$SERVE_PORT"
SINGLE="http://127.0.0.1:$SINGLE_PORT"
# The first request loads the model in kelmarin serve.
curl -s -o /dev/null -H 'Content-Type: application/json' \
  -d "{\"model\": \"$NAME\", \"prompt\": \"Hi\", \"max_tokens\": 1}" "$SERVE/v1/completions"
for base in "$SERVE" "$SINGLE"; do
  for _ in $(seq 1 600); do [ "$(curl -s -o /dev/null -w '%{http_code}' "$base/health")" = 200 ] && break; sleep 0.1; done
done
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

stream_rate() {  # BASE
  python3 - "$1" "$NAME" <<'PY'
import http.client, json, sys, urllib.parse, time
base, name = sys.argv[1], sys.argv[2]
u = urllib.parse.urlparse(base)
c = http.client.HTTPConnection(u.hostname, u.port, timeout=300)
body = json.dumps({"model": name, "prompt": "Once upon a time", "max_tokens": 256, "ignore_eos": True,
                   "temperature": 0, "stream": True})
c.request("POST", "/v1/completions", body, {"Content-Type": "application/json"})
r = c.getresponse()
times, buf = [], b""
while True:
    piece = r.read1(65536)
    if not piece:
        break
    now = time.perf_counter()
    buf += piece
    while b"\n\n" in buf:
        event, buf = buf.split(b"\n\n", 1)
        if event.startswith(b"data: ") and event != b"data: [DONE]":
            times.append(now)
print(f"{(len(times) - 1) / (times[-1] - times[0]):.2f}")
PY
}
declare -a A=() B=()
for _ in $(seq 1 "$ROUNDS"); do A+=("$(stream_rate "$SERVE")"); B+=("$(stream_rate "$SINGLE")"); done
a=$(median "${A[@]}"); b=$(median "${B[@]}")
echo "streamed tokens/s: serve $a, single door $b, ratio $(python3 -c "print(f'{$a/$b:.3f}')")   (rounds: ${A[*]} | ${B[*]})"

cat >"$WORK/one_token.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"model": "$NAME", "prompt": "Hi", "max_tokens": 1, "temperature": 0}'
wrk.headers["Content-Type"] = "application/json"
LUA
latency() {  # BASE CLIENTS
  wrk -t"$([ "$2" -ge 2 ] && echo 2 || echo 1)" -c"$2" -d10s --latency -s "$WORK/one_token.lua" "$1/v1/completions" 2>/dev/null |
    python3 -c '
import re, sys
ms = {"us": 0.001, "ms": 1.0, "s": 1000.0}
got = {}
for line in sys.stdin:
    m = re.match(r"\s+(50|99)(?:\.0+)?%\s+([\d.]+)(us|ms|s)", line)
    if m: got[m.group(1)] = float(m.group(2)) * ms[m.group(3)]
print("%.3f %.3f" % (got["50"], got["99"]))'
}
for clients in 1 32; do
  declare -a S50=() S99=() D50=() D99=()
  for _ in $(seq 1 "$ROUNDS"); do
    read -r w x <<<"$(latency "$SERVE" "$clients")"
    read -r y z <<<"$(latency "$SINGLE" "$clients")"
    S50+=("$w"); S99+=("$x"); D50+=("$y"); D99+=("$z")
  done
  echo "1-token completion, $clients client(s): serve p50 $(median "${S50[@]}") ms p99 $(median "${S99[@]}") ms;" \
       "single door p50 $(median "${D50[@]}") ms p99 $(median "${D99[@]}") ms"
done

wrk_rate() { wrk -t2 -c8 -d10s "$1" 2>/dev/null | awk '/^Requests\/sec/ {print $2}'; }
for route in /v1/models /health; do
  declare -a RS=() RD=()
  for _ in $(seq 1 "$ROUNDS"); do RS+=("$(wrk_rate "$SERVE$route")"); RD+=("$(wrk_rate "$SINGLE$route")"); done
  echo "wrk keep-alive $route: serve $(median "${RS[@]}")/s, single door $(median "${RD[@]}")/s"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
