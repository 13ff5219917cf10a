#!/usr/bin/env bash
# The two programs under load and at rest:
# - resident memory (VmRSS) of CalcServer and GridServer just started, and
#   with 1000 idle keep-alive clients connected (goal: CalcServer at rest
#   at most 16 MB);
# - GridServer's paged GET of 50 rows with the total, under wrk, against
#   nginx returning the same bytes (ratio line, goal 1.3 x nginx's time).
# Usage: bench/programs_wrk.sh <bench build dir>   (HTTP_WORKERS,
# HTTP_DURATION, WRK_THREADS, IDLE_CLIENTS)
set -euo pipefail
BUILD=${1:-build-bench}
WORKERS=${HTTP_WORKERS:-4}
DURATION=${HTTP_DURATION:-10s}
IDLE=${IDLE_CLIENTS:-1000}
for p in CalcServer GridServer; do
  [ -x "$BUILD/bin/$p" ] || { echo "missing $BUILD/bin/$p" >&2; exit 1; }
done
source "$(dirname "$0")/wrk_lib.sh"

wrk_prepare programs

# rss_kb <pid>: the resident memory of the process, in kB.
rss_kb() {
  awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"
}

# print_rss <name> <kB> [goal kB]: one line, and a ratio line against the goal.
print_rss() {
  echo "rss $1: $2 kB"
  [ -z "${3:-}" ] || awk -v n="$1" -v o="$2" -v g="$3" 'BEGIN {
    printf "ratio %s: %.3f (tabrix %.1f MB, goal %.1f MB; goal <= 1)\n", n, o / g, o / 1024, g / 1024 }'
}

# idle_clients <port> <count>: opens count connections, sends one keep-alive
# GET of the clock on each and leaves them open (bash file descriptors).
IDLE_FDS=()
idle_clients() {
  local port=$1 count=$2 fd i
  for i in $(seq "$count"); do
    exec {fd}<>"/dev/tcp/127.0.0.1/$port" || fail "connection $i to port $port refused"
    printf 'GET /root/TimeStamp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' >&"$fd"
    IDLE_FDS+=("$fd")
  done
  sleep 1
}

close_idle_clients() {
  local fd
  for fd in "${IDLE_FDS[@]}"; do exec {fd}>&-; done
  IDLE_FDS=()
}

# wait_port <file> <prefix>: the port printed after prefix in the file.
wait_port() {
  local port=""
  for _ in $(seq 200); do
    port=$(grep -aoF "$2" "$1" >/dev/null 2>&1 && grep -ao "$2[0-9]*" "$1" | head -n 1 | awk -F: '{ print $NF }') || true
    [ -n "$port" ] && { echo "$port"; return 0; }
    sleep 0.05
  done
  return 1
}

status=0

# --- CalcServer ---------------------------------------------------------------
mkdir -p "$TMP/calc"
cp "$BUILD/bin/CalcServer" "$TMP/calc/"
cp -r "$BUILD/bin/templates" "$TMP/calc/" 2>/dev/null || true
mkfifo "$TMP/calc.in"
(cd "$TMP/calc" && exec ./CalcServer --port 0 --bind 127.0.0.1 <"$TMP/calc.in" >"$TMP/calc.out" 2>&1) &
OURS_PID=$!
exec 9>"$TMP/calc.in"
CALC_PORT=$(wait_port "$TMP/calc.out" "available at localhost:") || {
  cat "$TMP/calc.out" >&2; fail "CalcServer did not start"; }
sleep 1
print_rss calcserver_rest "$(rss_kb "$OURS_PID")" 16384
idle_clients "$CALC_PORT" "$IDLE"
print_rss "calcserver_idle_$IDLE" "$(rss_kb "$OURS_PID")"
close_idle_clients
stop_ours() {
  kill -TERM "$OURS_PID" 2>/dev/null || true  # a closed input keeps them serving
  wait "$OURS_PID" 2>/dev/null || true
  OURS_PID=""
}
exec 9>&-
stop_ours

# --- GridServer ---------------------------------------------------------------
mkdir -p "$TMP/grid"
cp "$BUILD/bin/GridServer" "$BUILD/bin/SampleRecordInit.json" "$TMP/grid/"
cp -r "$BUILD/bin/grid" "$TMP/grid/" 2>/dev/null || true
mkfifo "$TMP/grid.in"
(cd "$TMP/grid" && DISPLAY= exec ./GridServer --console --port 0 --bind 127.0.0.1 \
   <"$TMP/grid.in" >"$TMP/grid.out" 2>&1) &
OURS_PID=$!
exec 8>"$TMP/grid.in"
GRID_PORT=$(wait_port "$TMP/grid.out" "Grid page: http://localhost:") || {
  cat "$TMP/grid.out" >&2; fail "GridServer did not start"; }
sleep 1
print_rss gridserver_rest "$(rss_kb "$OURS_PID")"
idle_clients "$GRID_PORT" "$IDLE"
print_rss "gridserver_idle_$IDLE" "$(rss_kb "$OURS_PID")"
close_idle_clients

# Enough rows for a page of 50.
for i in $(seq 100); do
  curl -s -o /dev/null -X POST -d "{\"Name\":\"bench row $i\",\"Question\":\"question number $i\"}" \
    "http://127.0.0.1:$GRID_PORT/root/SampleRecord" || fail "POST failed"
done
PATH_PAGE='/root/SampleRecord?START=20&LIMIT=50&SELECT=*'
curl -s -f -o "$TMP/page.json" "http://127.0.0.1:$GRID_PORT$PATH_PAGE" || fail "GET $PATH_PAGE failed"
grep -q '"total":112' "$TMP/page.json" || fail "the page has no total of 112: $(head -c 300 "$TMP/page.json")"
# nginx's quoted text: backslashes and quotes escaped; checked byte for byte.
BODY=$(sed -e 's/\\/\\\\/g' -e "s/'/\\\\'/g" "$TMP/page.json")
start_nginx "$WORKERS" "application/json" "$BODY"
curl -s -o "$TMP/peer.json" "http://127.0.0.1:$NGINX_PORT$PATH_PAGE"
cmp -s "$TMP/page.json" "$TMP/peer.json" || fail "nginx does not answer the same bytes"
echo "page of 50 rows: $(wc -c <"$TMP/page.json") bytes"
wrk_compare grid_page50 "$GRID_PORT" "$OURS_PID" "$PATH_PAGE" 1.3 64 || status=1
print_rss gridserver_after_load "$(rss_kb "$OURS_PID")"
exec 8>&-
stop_ours
exit $status
