#!/usr/bin/env bash
# Loads the example REST server's JSON service over the HTTP bridge and nginx
# returning the same bytes, with wrk over keep-alive on 127.0.0.1 at 64 and
# 256 connections, and prints req/s, p99, the server's CPU time per request
# and the ratio lines (goal: our CPU per request at most 1.15 x nginx's).
# Usage: bench/bridge_wrk.sh <bench build dir>   (HTTP_WORKERS, HTTP_DURATION,
# WRK_THREADS)
set -euo pipefail
BUILD=${1:-build-bench}
BIN="$BUILD/bin/ExampleServer"
WORKERS=${HTTP_WORKERS:-4}
DURATION=${HTTP_DURATION:-10s}
[ -x "$BIN" ] || { echo "missing $BIN" >&2; exit 1; }
source "$(dirname "$0")/wrk_lib.sh"

wrk_prepare bridge

start_example_server "$BIN"
PATH_JSON=/root/Echo
BODY=$(curl -s "http://127.0.0.1:$OURS_PORT$PATH_JSON")
[ -n "$BODY" ] || fail "the example server did not answer $PATH_JSON"
start_nginx "$WORKERS" "application/json" "$BODY"

status=0
wrk_compare rest_bridge "$OURS_PORT" "$OURS_PID" "$PATH_JSON" 1.15 64 256 || status=1
exec 9>&-
exit $status
