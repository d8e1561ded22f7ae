#!/usr/bin/env bash
# The web UI's throughput on GET /api/state beside llama-server's own /health,
# in one run on the same machine, and the web UI's idle resident memory.
#
#   bash bench/web_throughput.sh [BUILD_DIR] [LLAMA_SERVER] [MODEL]
#
# Defaults: build, /work/rig/bin/llama-server, /work/rig/models/tiny.gguf.
# Needs ab (Debian package apache2-utils) and wrk. Prints, for each client,
# both servers' requests per second and Kelmarin's ratio to llama-server
# (1.00 or more meets the goal), then kelmarin-web's idle VmRSS (goal: at
# most 12 MiB).
#   new connections: ab -c 8 -n 20000
#   keep-alive:      wrk -c 8 -t 2 -d 10s
set -euo pipefail
BUILD=$(cd "${1:-build}" && pwd)
LLAMA=${2:-/work/rig/bin/llama-server}
MODEL=${3:-/work/rig/models/tiny.gguf}
for tool in ab wrk; do
  command -v "$tool" >/dev/null || { echo "needs $tool (apt-get install apache2-utils wrk)" >&2; exit 1; }
done
WORK=$(mktemp -d)
WEB_PID=""
LLAMA_PID=""
cleanup() {
  [ -n "$WEB_PID" ] && kill -INT "$WEB_PID" 2>/dev/null || true
  [ -n "$LLAMA_PID" ] && kill -TERM "$LLAMA_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_http() {  # URL: until it answers 200, at most 60 s
  for _ in $(seq 1 600); do
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$1" || true)" = 200 ] && return 0
    sleep 0.1
  done
  echo "no answer from $1" >&2
  exit 1
}

WEB_PORT=$(free_port)
HOME="$WORK" TMPDIR="$WORK" QUINDLE_DB="$WORK/configs.db" "$BUILD/bin/kelmarin-web" "$WEB_PORT" \
  >"$WORK/web.txt" 2>&1 &
WEB_PID=$!
LLAMA_PORT=$(free_port)
"$LLAMA" -m "$MODEL" --host 127.0.0.1 --port "$LLAMA_PORT" -c 512 -ngl 0 >"$WORK/llama.txt" 2>&1 &
LLAMA_PID=$!
WEB_URL="http://127.0.0.1:$WEB_PORT/api/state"
LLAMA_URL="http://127.0.0.1:$LLAMA_PORT/health"
wait_http "$WEB_URL"
wait_http "$LLAMA_URL"

# Idle: before any load, once it has settled.
sleep 1
RSS_KB=$(awk '/^VmRSS/ {print $2}' "/proc/$WEB_PID/status")

ab_rate() { ab -q -c 8 -n 20000 "$1" 2>/dev/null | awk '/^Requests per second/ {print $4}'; }
wrk_rate() { wrk -c 8 -t 2 -d 10s "$1" 2>/dev/null | awk '/^Requests\/sec/ {print $2}'; }
errors_of() { wrk -c 8 -t 2 -d 3s "$1" 2>/dev/null | awk '/Socket errors|Non-2xx/ {print}'; }

AB_WEB=$(ab_rate "$WEB_URL")
AB_LLAMA=$(ab_rate "$LLAMA_URL")
WRK_WEB=$(wrk_rate "$WEB_URL")
WRK_LLAMA=$(wrk_rate "$LLAMA_URL")

ratio() { python3 -c "print(f'{float($1)/float($2):.2f}')"; }
printf '%-22s %12s %12s %7s\n' client kelmarin llama-server ratio
printf '%-22s %12s %12s %7s\n' "ab new connections" "$AB_WEB" "$AB_LLAMA" "$(ratio "$AB_WEB" "$AB_LLAMA")"
printf '%-22s %12s %12s %7s\n' "wrk keep-alive" "$WRK_WEB" "$WRK_LLAMA" "$(ratio "$WRK_WEB" "$WRK_LLAMA")"
WEB_ERRORS=$(errors_of "$WEB_URL")
[ -n "$WEB_ERRORS" ] && echo "kelmarin-web under wrk: $WEB_ERRORS"
echo "kelmarin-web idle VmRSS: $((RSS_KB / 1024)).$(((RSS_KB % 1024) * 10 / 1024)) MiB (goal: at most 12 MiB)"
