#!/usr/bin/env bash
# Loads, over HTTP keep-alive on 127.0.0.1 with wrk, the Calculator.Add
# interface service (POST body [1,2]) and an HTTP server of ours answering
# the same bytes from a fixed handler, with the same number of workers: the
# ratio line is the service layer's own cost over HTTP (goal <= 1.15).
# Usage: bench/service_wrk.sh <bench build dir>   (HTTP_WORKERS, HTTP_DURATION,
# WRK_THREADS)
set -euo pipefail
BUILD=${1:-build-bench}
BIN="$BUILD/bin/bench_ServiceBench"
WORKERS=${HTTP_WORKERS:-4}
DURATION=${HTTP_DURATION:-10s}
[ -x "$BIN" ] || { echo "missing $BIN (build with -DTABRIX_BENCH=ON)" >&2; exit 1; }
source "$(dirname "$0")/wrk_lib.sh"
wrk_prepare service

FIXED_PID=""
trap 'wrk_cleanup; [ -n "$FIXED_PID" ] && kill "$FIXED_PID" 2>/dev/null || true' EXIT

# start <mode> <output>: the server's pid, once it printed its port.
start() {
  TABRIX_SERVICE_SERVE="$1:$WORKERS" "$BIN" >"$2" 2>&1 &
  local pid=$!
  for _ in $(seq 100); do grep -q '^port ' "$2" 2>/dev/null && break; sleep 0.05; done
  grep -q '^port ' "$2" || { cat "$2" >&2; fail "the $1 server did not start"; }
  echo "$pid"
}
OURS_PID=$(start service "$TMP/service.out")
OURS_PORT=$(awk '/^port /{print $2}' "$TMP/service.out")
FIXED_PID=$(start fixed "$TMP/fixed.out")
FIXED_PORT=$(awk '/^port /{print $2}' "$TMP/fixed.out")

cat >"$TMP/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = "[1,2]"
wrk.headers["Content-Type"] = "application/json"
LUA

# Both answer the same bytes before they are loaded.
for port in "$OURS_PORT" "$FIXED_PORT"; do
  got=$(curl -s --max-time 5 -d '[1,2]' "http://127.0.0.1:$port/root/Calculator.Add")
  [ "$got" = '{"result":[3]}' ] || fail "port $port answered '$got'"
done

# rate <port> <connections>: requests per second.
rate() {
  wrk -t"$WRK_THREADS" -c"$2" -d"$DURATION" -s "$TMP/post.lua" \
      "http://127.0.0.1:$1/root/Calculator.Add" >"$TMP/wrk.out" 2>&1 || true
  grep -q 'Non-2xx' "$TMP/wrk.out" && { cat "$TMP/wrk.out" >&2; fail "errors under load"; }
  awk '/Requests\/sec:/ { print $2 }' "$TMP/wrk.out"
}

for conns in 64 256; do
  ours=$(rate "$OURS_PORT" "$conns")
  peer=$(rate "$FIXED_PORT" "$conns")
  echo "wrk -t$WRK_THREADS -c$conns -d$DURATION POST [1,2]: service $ours req/s, fixed handler $peer req/s, $WORKERS workers each"
  awk -v n="service_add_http_c$conns" -v o="$ours" -v p="$peer" 'BEGIN {
    if (o <= 0 || p <= 0) { print "ratio " n ": n/a"; exit }
    printf "ratio %s: %.3f (tabrix %.3f us/req, fixed_handler %.3f us/req; goal <= 1.15)\n", n, p / o, 1e6 / o, 1e6 / p }'
done
