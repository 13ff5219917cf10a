#!/usr/bin/env bash
# Loads the socket HTTP server and nginx with wrk over keep-alive on
# 127.0.0.1 (a handler answering a 20-byte text body, the same number of
# worker threads and worker processes) at 64, 256 and 1024 connections,
# printing req/s, p99 and the server's CPU time per request with the ratio
# lines (goal: our CPU per request at most nginx's). Then it opens
# HTTP_IDLE idle kept-alive connections on each server and compares the
# memory each costs (goal: at most 2 KB each), checking that our thread
# count stays put and that a new client is still served at once.
# Usage: bench/http_wrk.sh <bench build dir>   (HTTP_WORKERS, HTTP_DURATION,
# HTTP_IDLE, WRK_THREADS)
set -euo pipefail
BUILD=${1:-build-bench}
BIN="$BUILD/bin/bench_HttpServerBench"
WORKERS=${HTTP_WORKERS:-4}
DURATION=${HTTP_DURATION:-10s}
IDLE=${HTTP_IDLE:-10000}
BODY="hello world 20 bytes"
[ -x "$BIN" ] || { echo "missing $BIN (build with -DTABRIX_BENCH=ON)" >&2; exit 1; }
source "$(dirname "$0")/wrk_lib.sh"

wrk_prepare wrk

# Our server, on a port the kernel picks and the server reports.
TABRIX_HTTP_SERVE="$WORKERS:60000" "$BIN" >"$TMP/ours.out" 2>&1 &
OURS_PID=$!
for _ in $(seq 100); do grep -q '^port ' "$TMP/ours.out" 2>/dev/null && break; sleep 0.05; done
OURS_PORT=$(awk '/^port /{print $2}' "$TMP/ours.out")
[ -n "$OURS_PORT" ] || { cat "$TMP/ours.out" >&2; fail "our server did not start"; }

start_nginx "$WORKERS" "text/plain" "$BODY"

# Check both answer the same body before loading them.
for port in "$OURS_PORT" "$NGINX_PORT"; do
  got=$(exec 3<>/dev/tcp/127.0.0.1/$port; printf 'GET / HTTP/1.0\r\n\r\n' >&3; tail -c 20 <&3)
  [ "$got" = "$BODY" ] || fail "port $port answered '$got'"
done

status=0
wrk_compare http "$OURS_PORT" "$OURS_PID" / 1.0 64 256 1024 || status=1

TABRIX_HTTP_IDLE="$OURS_PORT:$IDLE:$OURS_PID" "$BIN" >"$TMP/idle_ours.out" || status=1
TABRIX_HTTP_IDLE="$NGINX_PORT:$IDLE:$(nginx_pids | tr ' ' ',')" "$BIN" >"$TMP/idle_peer.out" || true
sed 's/^/tabrix: /' "$TMP/idle_ours.out"
sed 's/^/nginx: /' "$TMP/idle_peer.out"
ours_kb=$(awk '/^memory per idle connection/{print $5}' "$TMP/idle_ours.out")
peer_kb=$(awk '/^memory per idle connection/{print $5}' "$TMP/idle_peer.out")
awk -v o="${ours_kb:-0}" -v p="${peer_kb:-0}" 'BEGIN {
  if (o <= 0 || p <= 0) { print "ratio http_idle_connection_memory: n/a"; exit }
  printf "ratio http_idle_connection_memory: %.3f (tabrix %.2f KB, nginx %.2f KB; goal tabrix <= 2 KB)\n", o / p, o, p }'
exit $status
