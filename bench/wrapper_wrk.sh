#!/usr/bin/env bash
# Loads the wrapper endpoint of a server with 50 tables and 20 services (the
# context as JSON, and the TypeScript client rendered from our template) with
# wrk over keep-alive on 127.0.0.1, against nginx serving the same bytes as
# static files, with the same number of workers. Each request of ours builds
# the whole context, reads the template and renders it: the ratio lines show
# what that costs per request over a plain file answer. Also checks that the
# resident memory of our server stays flat over the runs.
# Usage: bench/wrapper_wrk.sh <bench build dir>   (HTTP_WORKERS, HTTP_DURATION,
# WRK_THREADS, WRK_ROUNDS)
set -euo pipefail
BUILD=${1:-build-bench}
BIN="$BUILD/bin/bench_WrapperBench"
WORKERS=${HTTP_WORKERS:-4}
DURATION=${HTTP_DURATION:-10s}
TEMPLATES="$(cd "$(dirname "$0")/.." && pwd)/templates/wrappers"
[ -x "$BIN" ] || { echo "missing $BIN (build with -DTABRIX_BENCH=ON)" >&2; exit 1; }
source "$(dirname "$0")/wrk_lib.sh"
wrk_prepare wrapper

TABRIX_WRAPPER_SERVE="$WORKERS:$TEMPLATES" "$BIN" >"$TMP/ours.out" 2>&1 &
OURS_PID=$!
for _ in $(seq 100); do grep -q '^port ' "$TMP/ours.out" 2>/dev/null && break; sleep 0.05; done
OURS_PORT=$(awk '/^port /{print $2}' "$TMP/ours.out")
[ -n "$OURS_PORT" ] || { cat "$TMP/ours.out" >&2; fail "our server did not start"; }

# The bytes nginx serves: what our endpoint answers, saved as files.
PATHS="/root/wrapper/context /root/wrapper/TypeScript/TabrixClient.ts"
for path in $PATHS; do
  mkdir -p "$(dirname "$TMP/www$path")"
  curl -sf --max-time 10 -o "$TMP/www$path" "http://127.0.0.1:$OURS_PORT$path" ||
    fail "our server did not answer $path"
  [ -s "$TMP/www$path" ] || fail "empty answer for $path"
done

start_nginx_root "$WORKERS" "$TMP/www" application/json
for path in $PATHS; do
  cmp -s <(curl -sf --max-time 10 "http://127.0.0.1:$NGINX_PORT$path") "$TMP/www$path" ||
    fail "nginx does not serve $path"
done

rss_kb() { awk '/^VmRSS:/{print $2}' "/proc/$OURS_PID/status"; }
rss_before=$(rss_kb)
status=0
wrk_compare wrapper_context "$OURS_PORT" "$OURS_PID" /root/wrapper/context any 64 || status=1
wrk_compare wrapper_typescript "$OURS_PORT" "$OURS_PID" /root/wrapper/TypeScript/TabrixClient.ts any 64 ||
  status=1
rss_after=$(rss_kb)
echo "resident memory of our server: ${rss_before} KB before the runs, ${rss_after} KB after"
# Repeated identical requests reuse the parsed template and allocate nothing
# that stays: the memory may settle once, it must not grow with the requests.
[ "$rss_after" -le $((rss_before + 65536)) ] || fail "resident memory grew by $((rss_after - rss_before)) KB"
exit $status
