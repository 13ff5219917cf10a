#!/usr/bin/env bash
# Loads a GET of one record by ID on the example server's in-memory table
# (ORM over REST, through the HTTP bridge) and nginx returning the same
# bytes, with wrk over keep-alive on 127.0.0.1 at 64 and 256 connections;
# prints req/s, p99, the server's CPU time per request and the ratio lines
# (goal: our time per request at most 1.3 x nginx's).
# Usage: bench/orm_wrk.sh <bench build dir>   (HTTP_WORKERS, HTTP_DURATION,
# WRK_THREADS)
set -euo pipefail
BUILD=${1:-build-bench}
BIN="$BUILD/bin/ExampleServer"
WORKERS=${HTTP_WORKERS:-4}
DURATION=${HTTP_DURATION:-10s}
[ -x "$BIN" ] || { echo "missing $BIN" >&2; exit 1; }
source "$(dirname "$0")/wrk_lib.sh"

wrk_prepare orm

# The example server on a data file of its own.
start_example_server "$BIN" --data "$TMP/notes.json"
for i in $(seq 10); do
  curl -s -o /dev/null -X POST -d "{\"Title\":\"note $i\",\"Body\":\"the body of note $i\"}" \
    "http://127.0.0.1:$OURS_PORT/root/ExampleNote" || fail "POST failed"
done
PATH_GET=/root/ExampleNote/5
BODY=$(curl -s -f "http://127.0.0.1:$OURS_PORT$PATH_GET") || fail "GET $PATH_GET failed"
[ -n "$BODY" ] || fail "the example server did not answer $PATH_GET"
start_nginx "$WORKERS" "application/json" "$BODY"

status=0
wrk_compare orm_get_by_id "$OURS_PORT" "$OURS_PID" "$PATH_GET" 1.3 64 256 || status=1
exec 9>&-
exit $status
