#!/usr/bin/env bash
# Loads the socket HTTP server and nginx with wrk over keep-alive on
# 127.0.0.1 (a handler answering a 20-byte text body, the same number of
# worker threads and worker processes), at 64 and 256 connections, then
# opens 2000 idle kept-alive connections on our server and checks that its
# thread count stays put and a new client is still served at once.
# Usage: bench/http_wrk.sh <bench build dir>   (HTTP_WORKERS, HTTP_DURATION)
set -euo pipefail
BUILD=${1:-build-bench}
BIN="$BUILD/bin/bench_HttpServerBench"
WORKERS=${HTTP_WORKERS:-4}
DURATION=${HTTP_DURATION:-10s}
IDLE=${HTTP_IDLE:-2000}
BODY="hello world 20 bytes"
[ -x "$BIN" ] || { echo "missing $BIN (build with -DTABRIX_BENCH=ON)"; exit 1; }
source "$(dirname "$0")/wrk_lib.sh"

wrk_prepare wrk
# Room for the idle connections on both ends.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# Our server, on a port the kernel picks.
TABRIX_HTTP_SERVE="$WORKERS:60000" "$BIN" >"$TMP/ours.out" &
OURS_PID=$!
for _ in $(seq 100); do grep -q '^port ' "$TMP/ours.out" 2>/dev/null && break; sleep 0.05; done
OURS_PORT=$(awk '/^port /{print $2}' "$TMP/ours.out")
[ -n "$OURS_PORT" ] || { echo "our server did not start"; exit 1; }

start_nginx "$WORKERS" "text/plain" "$BODY"

# Check both answer the same body before loading them.
for port in "$OURS_PORT" "$NGINX_PORT"; do
  got=$(exec 3<>/dev/tcp/127.0.0.1/$port; printf 'GET / HTTP/1.0\r\n\r\n' >&3; tail -c 20 <&3)
  [ "$got" = "$BODY" ] || { echo "port $port answered '$got'"; exit 1; }
done

status=0
for conns in 64 256; do
  read -r ours_rps ours_p99 ours_err < <(run_wrk "$OURS_PORT" "$conns")
  read -r peer_rps peer_p99 peer_err < <(run_wrk "$NGINX_PORT" "$conns")
  echo "wrk -t2 -c$conns -d$DURATION: tabrix $ours_rps req/s p99 ${ours_p99} us (errors $ours_err)," \
       "nginx $peer_rps req/s p99 ${peer_p99} us (errors $peer_err), $WORKERS workers each"
  print_ratio "http_wrk_c$conns" "$ours_rps" "$peer_rps"
  [ "$ours_err" = 0 ] || status=1
done

TABRIX_HTTP_IDLE="$OURS_PORT:$IDLE:$OURS_PID" "$BIN" || status=1
exit $status
