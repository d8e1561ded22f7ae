#!/usr/bin/env bash
# The web UI's throughput on GET /api/state beside llama-server's own /health,
# in one run on the same machine, and the web UI's idle resident memory.
#
#   bash bench/web_throughput.sh [BUILD_DIR] [LLAMA_SERVER] [MODEL]
#
# Defaults: build, /work/rig/bin/llama-server, /work/rig/models/tiny.gguf.
# Needs ab (Debian package apache2-utils) and wrk. Prints, for each client,
# both servers' requests per second (the median of three rounds) and
# Kelmarin's ratio to llama-server (1.00 or more meets the goal), the CPU
# time each server spent per request, then kelmarin-web's idle VmRSS (goal:
# at most 12 MiB).
#   new connections: ab -c 8 -n 20000
#   keep-alive:      wrk -c 8 -t 2 -d 10s
#   and new connections from wrk: wrk -c 8 -t 2 -d 10s -H 'Connection: close'
#   (ab, one thread, tends to be what limits both servers on a small machine)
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
# wrk, a new connection for every request: the new-connection figure again,
# from a client that, unlike ab, does not run out of CPU before the servers.
wrk_close_rate() { wrk -c 8 -t 2 -d 10s -H 'Connection: close' "$1" 2>/dev/null | awk '/^Requests\/sec/ {print $2}'; }
errors_of() { wrk -c 8 -t 2 -d 3s "$1" 2>/dev/null | awk '/Socket errors|Non-2xx/ {print}'; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# measure ab|wrk URL PID: "requests/s server-CPU-microseconds-per-request".
# Both clients run on the same cores as the servers, so where a client is
# the bottleneck the two rates tie and the CPU each server spends on a
# request tells them apart.
measure() {
  local t0 t1 rate requests
  t0=$(cpu_ticks "$3")
  case "$1" in
    ab) rate=$(ab_rate "$2"); requests=20000 ;;
    wrk) rate=$(wrk_rate "$2"); requests=$(python3 -c "print($rate * 10)") ;;
    wrk-close) rate=$(wrk_close_rate "$2"); requests=$(python3 -c "print($rate * 10)") ;;
  esac
  t1=$(cpu_ticks "$3")
  python3 -c "print($rate, f'{($t1 - $t0) / $(getconf CLK_TCK) / $requests * 1e6:.1f}')"
}
median() { python3 -c 'import statistics, sys; print(f"{statistics.median(float(x) for x in sys.argv[1:]):.2f}")' "$@"; }

# Three rounds, the two servers in turn, so drift of the machine's speed
# reaches both; the medians are compared.
declare -A RATE CPU
for tool in ab wrk wrk-close; do
  for round in 1 2 3; do
    for who in web llama; do
      if [ "$who" = web ]; then set -- $(measure "$tool" "$WEB_URL" "$WEB_PID"); else set -- $(measure "$tool" "$LLAMA_URL" "$LLAMA_PID"); fi
      RATE[$tool.$who]="${RATE[$tool.$who]:-} $1"
      CPU[$tool.$who]="${CPU[$tool.$who]:-} $2"
    done
  done
done

ratio() { python3 -c "print(f'{float($1)/float($2):.2f}')"; }
printf '%-22s %12s %12s %7s   %s\n' client kelmarin llama-server ratio "server CPU per request (us): kelmarin, llama-server"
for tool in ab wrk wrk-close; do
  case "$tool" in
    ab) label="ab new connections" ;;
    wrk) label="wrk keep-alive" ;;
    wrk-close) label="wrk new connections" ;;
  esac
  web=$(median ${RATE[$tool.web]})
  llama=$(median ${RATE[$tool.llama]})
  printf '%-22s %12s %12s %7s   %s, %s\n' "$label" "$web" "$llama" "$(ratio "$web" "$llama")" \
    "$(median ${CPU[$tool.web]})" "$(median ${CPU[$tool.llama]})"
done
WEB_ERRORS=$(errors_of "$WEB_URL")
[ -n "$WEB_ERRORS" ] && echo "kelmarin-web under wrk: $WEB_ERRORS"
echo "kelmarin-web idle VmRSS: $((RSS_KB / 1024)).$(((RSS_KB % 1024) * 10 / 1024)) MiB (goal: at most 12 MiB)"
