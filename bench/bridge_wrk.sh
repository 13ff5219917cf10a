#!/usr/bin/env bash
# Loads the example REST server's JSON service over the HTTP bridge and nginx
# returning the same bytes, with wrk over keep-alive on 127.0.0.1 at 64 and
# 256 connections, and prints ours/peer time per request.
# Usage: bench/bridge_wrk.sh <bench build dir>   (HTTP_WORKERS, HTTP_DURATION)
set -euo pipefail
BUILD=${1:-build-bench}
BIN="$BUILD/bin/ExampleServer"
WORKERS=${HTTP_WORKERS:-4}
DURATION=${HTTP_DURATION:-10s}
[ -x "$BIN" ] || { echo "missing $BIN"; exit 1; }
source "$(dirname "$0")/wrk_lib.sh"

wrk_prepare bridge

# The example server, its console silenced, its input held open by sleep.
(sleep 100000 | "$BIN" --port 0 --bind 127.0.0.1 --quiet --threads "$WORKERS" >"$TMP/ours.out" 2>&1) &
OURS_PID=$!
for _ in $(seq 100); do grep -q 'listening on' "$TMP/ours.out" 2>/dev/null && break; sleep 0.05; done
OURS_PORT=$(grep -o 'http://127.0.0.1:[0-9]*' "$TMP/ours.out" | head -n 1 | cut -d: -f3)
[ -n "$OURS_PORT" ] || { echo "the example server did not start"; cat "$TMP/ours.out"; exit 1; }
PATH_JSON=/root/Echo
BODY=$(curl -s "http://127.0.0.1:$OURS_PORT$PATH_JSON")
start_nginx "$WORKERS" "application/json" "$BODY"

status=0
for conns in 64 256; do
  read -r ours_rps ours_p99 ours_err < <(run_wrk "$OURS_PORT" "$conns" "$PATH_JSON")
  read -r peer_rps peer_p99 peer_err < <(run_wrk "$NGINX_PORT" "$conns" "$PATH_JSON")
  echo "wrk -t2 -c$conns -d$DURATION $PATH_JSON: tabrix $ours_rps req/s p99 ${ours_p99} us (errors $ours_err)," \
       "nginx $peer_rps req/s p99 ${peer_p99} us (errors $peer_err), $WORKERS workers each"
  print_ratio "rest_bridge_wrk_c$conns" "$ours_rps" "$peer_rps"
  [ "$ours_err" = 0 ] || status=1
done
# Kill the whole pipeline started for the server.
pkill -P "$OURS_PID" 2>/dev/null || true
exit $status
