#!/usr/bin/env bash
# Runs each slow-client attack against the socket HTTP server at ten times
# the numbers once found to deny service (320 chunked bodies trickling a byte
# a second, 1100 announced 8 MB bodies trickling, 10 000 stalled 1 MB bodies,
# 400 clients never reading a 4 MB file), while a normal client asks for a
# 20-byte answer every 10 ms, and checks the goals: its median under 2 ms and
# maximum under 100 ms, the server's threads at the pool, its memory under
# 100 MB more. Everything stays on 127.0.0.1 and stops by itself.
# Usage: bench/http_attack.sh <bench build dir>   (HTTP_WORKERS, ATTACK_SECONDS)
set -euo pipefail
BUILD=${1:-build-bench}
BIN="$BUILD/bin/bench_HttpServerBench"
WORKERS=${HTTP_WORKERS:-4}
SECONDS_EACH=${ATTACK_SECONDS:-10}
[ -x "$BIN" ] || { echo "missing $BIN (build with -DTABRIX_BENCH=ON)" >&2; exit 1; }
TMP=$(mktemp -d /tmp/tabrix-attack-XXXXXX)
OURS_PID=""
trap '[ -n "$OURS_PID" ] && kill "$OURS_PID" 2>/dev/null; wait 2>/dev/null; rm -rf "$TMP"' EXIT
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
head -c 4000000 /dev/zero >"$TMP/file.bin"

status=0
for attack in chunked:320 announced:1100 stalled:10000 deaf:400; do
  # A fresh server for each attack, so that one does not weigh on the next.
  TABRIX_HTTP_STATIC="$TMP/file.bin" TABRIX_HTTP_SERVE="$WORKERS:60000" "$BIN" >"$TMP/ours.out" 2>&1 &
  OURS_PID=$!
  for _ in $(seq 100); do grep -q '^port ' "$TMP/ours.out" 2>/dev/null && break; sleep 0.05; done
  port=$(awk '/^port /{print $2}' "$TMP/ours.out")
  [ -n "$port" ] || { cat "$TMP/ours.out" >&2; echo "FAILED: our server did not start" >&2; exit 1; }
  TABRIX_HTTP_ATTACK="$port:$OURS_PID:$attack:$SECONDS_EACH" "$BIN" || status=1
  kill "$OURS_PID" 2>/dev/null || true
  wait "$OURS_PID" 2>/dev/null || true
  OURS_PID=""
done
exit $status
