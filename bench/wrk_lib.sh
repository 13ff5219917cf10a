# Shared by the wrk load scripts (sourced, not run): set-up and clean-up,
# nginx as the peer on a free loopback port, wrk runs parsed into numbers, and
# the ratio line. The caller starts its own server with its pid in OURS_PID.

NGINX_PID=""
OURS_PID=""

# wrk_prepare <name>: checks the tools, makes the scratch folder TMP and
# stops both servers and removes TMP on exit.
wrk_prepare() {
  command -v wrk >/dev/null || { echo "wrk is not installed"; exit 1; }
  command -v nginx >/dev/null || { echo "nginx is not installed"; exit 1; }
  TMP=$(mktemp -d "/tmp/tabrix-$1-XXXXXX")
  trap wrk_cleanup EXIT
}

wrk_cleanup() {
  [ -n "$OURS_PID" ] && kill "$OURS_PID" 2>/dev/null && wait "$OURS_PID" 2>/dev/null || true
  stop_nginx
  rm -rf "$TMP"
}

# start_nginx <workers> <content type> <body>: sets NGINX_PORT and NGINX_PID.
start_nginx() {
  local workers=$1 type=$2 body=$3
  for _ in $(seq 20); do
    NGINX_PORT=$((20000 + RANDOM % 40000))
    (exec 3<>/dev/tcp/127.0.0.1/$NGINX_PORT) 2>/dev/null && continue
    cat >"$TMP/nginx.conf" <<CONF
worker_processes $workers;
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
    location / { default_type $type; return 200 '$body'; }
  }
}
CONF
    nginx -p "$TMP" -c "$TMP/nginx.conf" -e "$TMP/error.log" -g 'daemon off;' &
    NGINX_PID=$!
    for _ in $(seq 50); do (exec 3<>/dev/tcp/127.0.0.1/$NGINX_PORT) 2>/dev/null && return 0; sleep 0.05; done
    kill "$NGINX_PID" 2>/dev/null || true; wait "$NGINX_PID" 2>/dev/null || true; NGINX_PID=""
  done
  echo "nginx did not start"
  return 1
}

stop_nginx() {
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null || true
  NGINX_PID=""
}

# run_wrk <port> <connections> [path]: prints "<req/s> <p99 us> <errors>"
run_wrk() {
  wrk -t2 -c"$2" -d"$DURATION" --latency "http://127.0.0.1:$1${3:-/}" >"$TMP/wrk.out" 2>&1 || true
  awk '
    /Requests\/sec:/ { rps = $2 }
    /^ +99%/ { v = $2; u = v; sub(/[0-9.]+/, "", u); sub(/[a-z]+$/, "", v);
               p99 = (u == "us") ? v : (u == "ms") ? v * 1000 : (u == "s") ? v * 1000000 : v }
    /Socket errors:/ { gsub(/,/, ""); errors += $4 + $6 + $8 + $10 }
    /Non-2xx/ { errors += $NF }
    END { printf "%s %s %d\n", rps, p99, errors }' "$TMP/wrk.out"
}

# print_ratio <name> <our req/s> <peer req/s>: ours/peer time per request.
print_ratio() {
  awk -v n="$1" -v o="$2" -v p="$3" 'BEGIN {
    if (o <= 0 || p <= 0) { print "ratio " n ": n/a"; exit }
    printf "ratio %s: %.3f (tabrix %.3f us/req, nginx %.3f us/req)\n", n, p / o, 1e6 / o, 1e6 / p }'
}
