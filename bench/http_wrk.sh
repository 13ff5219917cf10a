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
command -v wrk >/dev/null || { echo "wrk is not installed"; exit 1; }
command -v nginx >/dev/null || { echo "nginx is not installed"; exit 1; }

TMP=$(mktemp -d /tmp/tabrix-wrk-XXXXXX)
OURS_PID=""; NGINX_PID=""
cleanup() {
  [ -n "$OURS_PID" ] && kill "$OURS_PID" 2>/dev/null && wait "$OURS_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT
# Room for the idle connections on both ends.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

# Our server, on a port the kernel picks.
TABRIX_HTTP_SERVE="$WORKERS:60000" "$BIN" >"$TMP/ours.out" &
OURS_PID=$!
for _ in $(seq 100); do grep -q '^port ' "$TMP/ours.out" 2>/dev/null && break; sleep 0.05; done
OURS_PORT=$(awk '/^port /{print $2}' "$TMP/ours.out")
[ -n "$OURS_PORT" ] || { echo "our server did not start"; exit 1; }

# nginx on a free port: try a few until one binds.
for _ in $(seq 20); do
  NGINX_PORT=$((20000 + RANDOM % 40000))
  (exec 3<>/dev/tcp/127.0.0.1/$NGINX_PORT) 2>/dev/null && continue
  cat >"$TMP/nginx.conf" <<CONF
worker_processes $WORKERS;
pid $TMP/nginx.pid;
error_log $TMP/error.log;
events { worker_connections 8192; }
http {
  access_log off;
  client_body_temp_path $TMP; proxy_temp_path $TMP; fastcgi_temp_path $TMP;
  uwsgi_temp_path $TMP; scgi_temp_path $TMP;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / { default_type text/plain; return 200 "$BODY"; }
  }
}
CONF
  nginx -p "$TMP" -c "$TMP/nginx.conf" -e "$TMP/error.log" -g 'daemon off;' &
  NGINX_PID=$!
  for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/$NGINX_PORT) 2>/dev/null && break 2; sleep 0.05; done
  kill "$NGINX_PID" 2>/dev/null || true; wait "$NGINX_PID" 2>/dev/null || true; NGINX_PID=""
done
[ -n "$NGINX_PID" ] || { echo "nginx did not start"; exit 1; }

# Check both answer the same body before loading them.
for port in "$OURS_PORT" "$NGINX_PORT"; do
  got=$(exec 3<>/dev/tcp/127.0.0.1/$port; printf 'GET / HTTP/1.0\r\n\r\n' >&3; tail -c 20 <&3)
  [ "$got" = "$BODY" ] || { echo "port $port answered '$got'"; exit 1; }
done

# run_wrk <port> <connections>: prints "<req/s> <p99 us> <errors>"
run_wrk() {
  wrk -t2 -c"$2" -d"$DURATION" --latency "http://127.0.0.1:$1/" >"$TMP/wrk.out" 2>&1 || true
  awk '
    /Requests\/sec:/ { rps = $2 }
    /^ +99%/ { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
               p99 = (u == "us") ? v : (u == "ms") ? v * 1000 : (u == "s") ? v * 1000000 : v }
    /Socket errors:/ { gsub(/,/, ""); errors += $4 + $6 + $8 + $10 }
    /Non-2xx/ { errors += $NF }
    END { printf "%s %s %d\n", rps, p99, errors }' "$TMP/wrk.out"
}

status=0
for conns in 64 256; do
  read -r ours_rps ours_p99 ours_err < <(run_wrk "$OURS_PORT" "$conns")
  read -r peer_rps peer_p99 peer_err < <(run_wrk "$NGINX_PORT" "$conns")
  echo "wrk -t2 -c$conns -d$DURATION: tabrix $ours_rps req/s p99 ${ours_p99} us (errors $ours_err)," \
       "nginx $peer_rps req/s p99 ${peer_p99} us (errors $peer_err), $WORKERS workers each"
  awk -v o="$ours_rps" -v p="$peer_rps" -v c="$conns" 'BEGIN {
    if (o <= 0 || p <= 0) { print "ratio http_wrk_c" c ": n/a"; exit }
    printf "ratio http_wrk_c%s: %.3f (tabrix %.3f us/req, nginx %.3f us/req)\n", c, p / o, 1e6 / o, 1e6 / p }'
  [ "$ours_err" = 0 ] || status=1
done

TABRIX_HTTP_IDLE="$OURS_PORT:$IDLE:$OURS_PID" "$BIN" || status=1
exit $status
