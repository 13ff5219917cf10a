# Shared by the wrk load scripts (sourced, not run): set-up and clean-up,
# nginx as the peer on a loopback port outside the kernel's ephemeral range,
# wrk runs parsed into numbers with the server's CPU time per request, and
# the ratio lines. The caller starts its own server with its pid in OURS_PID.

NGINX_PID=""
OURS_PID=""
CLK_TCK=$(getconf CLK_TCK)
# Enough client threads that wrk is not what limits the rate.
WRK_THREADS=${WRK_THREADS:-$(( $(nproc) / 2 > 8 ? 8 : ( $(nproc) / 2 < 2 ? 2 : $(nproc) / 2 ) ))}

# wrk_prepare <name>: checks the tools, makes the scratch folder TMP and
# stops both servers and removes TMP on exit.
wrk_prepare() {
  command -v wrk >/dev/null || { echo "wrk is not installed (make bench installs it)" >&2; exit 1; }
  command -v nginx >/dev/null || { echo "nginx is not installed (make bench installs it)" >&2; exit 1; }
  TMP=$(mktemp -d "/tmp/tabrix-$1-XXXXXX")
  trap wrk_cleanup EXIT
  # Room for many connections on both ends.
  ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
}

wrk_cleanup() {
  [ -n "$OURS_PID" ] && kill "$OURS_PID" 2>/dev/null && wait "$OURS_PID" 2>/dev/null || true
  stop_nginx
  rm -rf "$TMP"
}

# fail <message>: says why on standard error and stops the script.
fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# free_port: a free loopback port below the ephemeral range, which the
# kernel never hands to a client socket (so wrk cannot take it first).
free_port() {
  local low _high port
  read -r low _high </proc/sys/net/ipv4/ip_local_port_range
  [ "$low" -gt 11000 ] || low=32768
  for _ in $(seq 50); do
    port=$((10000 + RANDOM % (low - 10000)))
    (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null || { echo "$port"; return 0; }
  done
  fail "no free loopback port below $low"
}

# start_nginx <workers> <content type> <body>: sets NGINX_PORT and NGINX_PID.
start_nginx() {
  start_nginx_with "$1" "location / { default_type $2; return 200 '$3'; }"
}

# start_nginx_root <workers> <folder> <default content type>: nginx serving
# the files of folder (its paths are the request paths).
start_nginx_root() {
  start_nginx_with "$1" "root $2; default_type $3;"
}

# start_nginx_with <workers> <server directives>: sets NGINX_PORT and NGINX_PID.
start_nginx_with() {
  local workers=$1 directives=$2
  for _ in $(seq 5); do
    NGINX_PORT=$(free_port)
    cat >"$TMP/nginx.conf" <<CONF
worker_processes $workers;
worker_rlimit_nofile 20000;
pid $TMP/nginx.pid;
error_log $TMP/error.log;
events { worker_connections 16384; }
http {
  access_log off;
  client_body_temp_path $TMP; proxy_temp_path $TMP; fastcgi_temp_path $TMP;
  uwsgi_temp_path $TMP; scgi_temp_path $TMP;
  keepalive_requests 100000000;
  keepalive_timeout 60s;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    $directives
  }
}
CONF
    nginx -p "$TMP" -c "$TMP/nginx.conf" -e "$TMP/error.log" -g 'daemon off;' &
    NGINX_PID=$!
    for _ in $(seq 50); do
      (exec 3<>/dev/tcp/127.0.0.1/$NGINX_PORT) 2>/dev/null && return 0
      kill -0 "$NGINX_PID" 2>/dev/null || break
      sleep 0.05
    done
    kill "$NGINX_PID" 2>/dev/null || true; wait "$NGINX_PID" 2>/dev/null || true; NGINX_PID=""
  done
  cat "$TMP/error.log" >&2 2>/dev/null || true
  fail "nginx did not start"
}

stop_nginx() {
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  NGINX_PID=""
}

# nginx_pids: the master and its workers.
nginx_pids() {
  echo "$NGINX_PID" $(pgrep -P "$NGINX_PID" 2>/dev/null)
}

# cpu_ticks <pid>...: user plus system clock ticks used so far by the processes.
cpu_ticks() {
  local total=0 pid f
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] || continue
    # Fields after the command name: utime is the 14th, stime the 15th.
    f=$(sed 's/^.*) //' "/proc/$pid/stat")
    set -- $f
    total=$((total + ${12} + ${13}))
  done
  echo "$total"
}

# run_wrk <port> <connections> <path> <server pid>...: prints
# "<req/s> <p99 us> <errors> <server CPU us per request>", and says so on
# standard error when wrk's own threads were saturated.
run_wrk() {
  local port=$1 conns=$2 path=$3
  shift 3
  local threads=$WRK_THREADS before after
  [ "$threads" -le "$conns" ] || threads=$conns
  before=$(cpu_ticks "$@")
  local TIMEFORMAT='%U %S'
  { time wrk -t"$threads" -c"$conns" -d"$DURATION" --latency "http://127.0.0.1:$port$path" \
      >"$TMP/wrk.out" 2>&1; } 2>"$TMP/wrk.time" || true
  after=$(cpu_ticks "$@")
  awk -v ticks=$((after - before)) -v hz="$CLK_TCK" -v threads="$threads" -v dur="$DURATION" \
      -v timef="$TMP/wrk.time" '
    /Requests\/sec:/ { rps = $2 }
    / requests in / { requests = $1 }
    /^ +99%/ { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
               p99 = (u == "us") ? v : (u == "ms") ? v * 1000 : (u == "s") ? v * 1000000 : v }
    /Socket errors:/ { gsub(/,/, ""); errors += $4 + $6 + $8 + $10 }
    /Non-2xx/ { errors += $NF }
    END {
      cpu = requests > 0 ? ticks / hz * 1e6 / requests : 0
      getline t < timef; split(t, w, " ")
      seconds = dur; sub(/s$/, "", seconds)
      busy = (w[1] + w[2]) / (seconds * threads)
      if (busy > 0.9)
        printf "note: wrk used %.0f%% of its %d threads: it may be the bottleneck\n", busy * 100, threads > "/dev/stderr"
      printf "%s %s %d %.3f\n", rps, p99, errors, cpu }' "$TMP/wrk.out"
}

# start_example_server <binary> [arguments...]: starts the example server on
# a free port of 127.0.0.1 with WORKERS threads, its console silenced and its
# input held open by a FIFO (so that it keeps running, and its pid is the
# server's own); sets OURS_PID and OURS_PORT. The caller closes fd 9 at the end.
start_example_server() {
  local bin=$1
  shift
  mkfifo "$TMP/stdin"
  "$bin" --port 0 --bind 127.0.0.1 --quiet --threads "$WORKERS" "$@" \
    <"$TMP/stdin" >"$TMP/ours.out" 2>&1 &
  OURS_PID=$!
  exec 9>"$TMP/stdin"
  for _ in $(seq 100); do grep -q 'listening on' "$TMP/ours.out" 2>/dev/null && break; sleep 0.05; done
  OURS_PORT=$(grep -o 'http://127.0.0.1:[0-9]*' "$TMP/ours.out" | head -n 1 | cut -d: -f3)
  [ -n "$OURS_PORT" ] || { cat "$TMP/ours.out" >&2; fail "the example server did not start"; }
}

# print_ratio <name> <our req/s> <peer req/s>: ours/peer time per request.
print_ratio() {
  awk -v n="$1" -v o="$2" -v p="$3" 'BEGIN {
    if (o <= 0 || p <= 0) { print "ratio " n ": n/a"; exit }
    printf "ratio %s: %.3f (tabrix %.3f us/req, nginx %.3f us/req)\n", n, p / o, 1e6 / o, 1e6 / p }'
}

# print_cpu_ratio <name> <our CPU us/req> <peer CPU us/req> <goal>: ours/peer
# server CPU time per request, against the goal ratio.
print_cpu_ratio() {
  awk -v n="$1" -v o="$2" -v p="$3" -v g="$4" 'BEGIN {
    if (o <= 0 || p <= 0) { print "ratio " n ": n/a"; exit }
    printf "ratio %s: %.3f (tabrix %.3f us CPU/req, nginx %.3f us CPU/req; goal <= %s)\n", n, o / p, o, p, g }'
}

# best_of <a> <b>: keeps, field by field, the better of two run_wrk lines
# (more req/s, lower p99, fewer errors, less CPU per request).
best_of() {
  [ -n "$1" ] || { echo "$2"; return; }
  awk -v a="$1" -v b="$2" 'BEGIN { split(a, x, " "); split(b, y, " ")
    printf "%s %s %d %s\n", (x[1] > y[1] ? x[1] : y[1]), (x[2] < y[2] ? x[2] : y[2]),
      (x[3] < y[3] ? x[3] : y[3]), (x[4] < y[4] ? x[4] : y[4]) }'
}

# wrk_compare <name> <our port> <our pid> <path> <goal> <connections>...:
# loads both servers at each connection count, WRK_ROUNDS times in turn
# (default 2; the best run of each side counts, which keeps a busy machine's
# noise out of the ratio), and prints the lines.
wrk_compare() {
  local name=$1 ours_port=$2 ours_pid=$3 path=$4 goal=$5
  shift 5
  local conns status=0 round ours peer
  for conns in "$@"; do
    ours="" peer=""
    for round in $(seq "${WRK_ROUNDS:-2}"); do
      ours=$(best_of "$ours" "$(run_wrk "$ours_port" "$conns" "$path" "$ours_pid")")
      peer=$(best_of "$peer" "$(run_wrk "$NGINX_PORT" "$conns" "$path" $(nginx_pids))")
    done
    read -r ours_rps ours_p99 ours_err ours_cpu <<<"$ours"
    read -r peer_rps peer_p99 peer_err peer_cpu <<<"$peer"
    echo "wrk -t$WRK_THREADS -c$conns -d$DURATION $path (best of ${WRK_ROUNDS:-2}): tabrix $ours_rps" \
         "req/s p99 ${ours_p99} us CPU ${ours_cpu} us/req (errors $ours_err), nginx $peer_rps req/s" \
         "p99 ${peer_p99} us CPU ${peer_cpu} us/req (errors $peer_err), $WORKERS workers each"
    print_ratio "${name}_wrk_c$conns" "$ours_rps" "$peer_rps"
    print_cpu_ratio "${name}_cpu_c$conns" "$ours_cpu" "$peer_cpu" "$goal"
    [ "$ours_err" = 0 ] || status=1
  done
  return $status
}
