#!/usr/bin/env bash
# Load test of the net server against nginx on loopback, plain and TLS 1.3, in one run.
# Both answer GET /v1/ping with 204 and POST /v1/echo with 200 and the request body;
# nginx gets as many workers as our server has I/O threads. Prints requests per second
# and latency of each, the ratios, and ends with "ratio plain X" and "ratio tls X"
# (our requests per second on /v1/ping over nginx's).
#
# Settings (environment): THREADS (2), DURATION (10s), CONNS (64), WRK_THREADS (2),
# ROUNDS (2), BUILD (build folder, default <repo>/build).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD:-$root/build}"
bin="$build/bench/http_bench_server"
threads="${THREADS:-2}"
duration="${DURATION:-10s}"
conns="${CONNS:-64}"
wrk_threads="${WRK_THREADS:-2}"

for tool in nginx wrk openssl curl python3; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "http_bench: $tool is missing" >&2; exit 1; }
done
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
[ -x "$bin" ] || { echo "http_bench: build $bin first (cmake --build build --target http_bench_server)" >&2; exit 1; }

tmp="$(mktemp -d /tmp/http_bench.XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -f "$tmp/nginx.pid" ]; then kill "$(cat "$tmp/nginx.pid" 2>/dev/null)" 2>/dev/null || true; fi
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# Four free loopback ports.
read -r p_ours p_ours_tls p_nginx p_nginx_tls < <(python3 - <<'EOF'
import socket
socks = []
for _ in range(4):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
EOF
)

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -keyout "$tmp/key.pem" -out "$tmp/cert.pem" 2>/dev/null

# nginx: own prefix, pid, logs and temp paths; /v1/echo reads the body through mirror and
# writes it back with an SSI echo of $request_body.
mkdir -p "$tmp/www" "$tmp/logs"
printf '%s' '<!--# echo var="request_body" encoding="none" default="" -->' >"$tmp/www/echo.html"
user_line=""
[ "$(id -u)" -eq 0 ] && user_line="user root;"
cat >"$tmp/nginx.conf" <<EOF
$user_line
worker_processes $threads;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log warn;
events { worker_connections 16384; }
http {
  access_log off;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  keepalive_requests 100000000;
  keepalive_timeout 300s;
  server {
    listen 127.0.0.1:$p_nginx;
    listen 127.0.0.1:$p_nginx_tls ssl;
    ssl_certificate $tmp/cert.pem;
    ssl_certificate_key $tmp/key.pem;
    ssl_protocols TLSv1.3;
    location = /v1/ping { return 204; }
    location = /v1/echo {
      client_max_body_size 1m;
      client_body_buffer_size 1m;
      client_body_in_single_buffer on;
      mirror /mirror-sink;
      mirror_request_body on;
      ssi on;
      ssi_types *;
      default_type application/octet-stream;
      root $tmp/www;
      # The static handler refuses POST with 405; serve the page anyway.
      error_page 405 =200 /echo.html;
      try_files /echo.html =404;
    }
    location = /echo.html {
      internal;
      ssi on;
      ssi_types *;
      default_type application/octet-stream;
      root $tmp/www;
    }
    location = /mirror-sink { internal; return 204; }
  }
}
EOF
"$nginx_bin" -p "$tmp" -e "$tmp/logs/error.log" -c "$tmp/nginx.conf" &
pids+=($!)
"$bin" -listen "127.0.0.1:$p_ours" -threads "$threads" 2>"$tmp/ours.log" &
pids+=($!)
"$bin" -listen "127.0.0.1:$p_ours_tls" -threads "$threads" -tls-cert "$tmp/cert.pem" -tls-key "$tmp/key.pem" \
  2>"$tmp/ours_tls.log" &
pids+=($!)

wait_up() {
  for _ in $(seq 100); do
    if curl -sk -o /dev/null "$1/v1/ping"; then return 0; fi
    sleep 0.05
  done
  echo "http_bench: $1 did not come up" >&2
  cat "$tmp/logs/error.log" "$tmp"/ours*.log >&2 || true
  exit 1
}
targets=(
  "ours plain|http://127.0.0.1:$p_ours"
  "nginx plain|http://127.0.0.1:$p_nginx"
  "ours tls|https://127.0.0.1:$p_ours_tls"
  "nginx tls|https://127.0.0.1:$p_nginx_tls"
)
for t in "${targets[@]}"; do wait_up "${t#*|}"; done

# Both answer alike before they are measured.
for t in "${targets[@]}"; do
  url="${t#*|}"
  ping="$(curl -sk -o /dev/null -w '%{http_code}' "$url/v1/ping")"
  echo_body="$(curl -sk --data-binary 'hello echo' -H 'Content-Type: application/octet-stream' "$url/v1/echo")"
  if [ "$ping" != 204 ] || [ "$echo_body" != "hello echo" ]; then
    echo "http_bench: ${t%%|*} answers ping $ping, echo '$echo_body'" >&2
    exit 1
  fi
done

cat >"$tmp/echo.lua" <<'EOF'
wrk.method = "POST"
wrk.body = string.rep("x", 1024)
wrk.headers["Content-Type"] = "application/octet-stream"
EOF

# run NAME URL [script] -> "rps avg_latency p99_latency"
run() {
  local url="$1" script="${2:-}"
  local args=(-t"$wrk_threads" -c"$conns" -d"$duration" --latency)
  [ -n "$script" ] && args+=(-s "$script")
  local out
  out="$(wrk "${args[@]}" "$url" 2>&1)"
  local rps avg p99
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  avg="$(awk '$1 == "Latency" {print $2; exit}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  if [ -z "$rps" ] || grep -q 'Non-2xx' <<<"$out"; then
    echo "http_bench: wrk failed for $url:" >&2
    echo "$out" >&2
    exit 1
  fi
  echo "$rps $avg $p99"
}

echo "threads=$threads duration=$duration connections=$conns wrk_threads=$wrk_threads cpus=$(nproc) load=$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-12s %-10s %12s %10s %10s\n' server route req/s avg p99
declare -A rps
# Ours and nginx take turns, ROUNDS times each (default 2), and each keeps its best run,
# so load from elsewhere on the machine hurts both alike.
rounds="${ROUNDS:-2}"
for route in ping echo; do
  for round in $(seq "$rounds"); do
    for t in "${targets[@]}"; do
      name="${t%%|*}"
      url="${t#*|}"
      if [ "$route" = ping ]; then res="$(run "$url/v1/ping")"; else res="$(run "$url/v1/echo" "$tmp/echo.lua")"; fi
      read -r r a p <<<"$res"
      printf '%-12s %-10s %12s %10s %10s  (round %s)\n' "$name" "/v1/$route" "$r" "$a" "$p" "$round"
      best="${rps["$name $route"]:-0}"
      if python3 -c "import sys; sys.exit(0 if float('$r') > float('$best') else 1)"; then rps["$name $route"]="$r"; fi
    done
  done
done
for route in ping echo; do
  for t in "${targets[@]}"; do
    name="${t%%|*}"
    printf 'best %-12s %-10s %12s\n' "$name" "/v1/$route" "${rps["$name $route"]}"
  done
done

ratio() { python3 -c "print(f'{float($1) / float($2):.2f}')"; }
echo "ratio echo plain $(ratio "${rps[ours plain echo]}" "${rps[nginx plain echo]}")"
echo "ratio echo tls $(ratio "${rps[ours tls echo]}" "${rps[nginx tls echo]}")"
echo "ratio plain $(ratio "${rps[ours plain ping]}" "${rps[nginx plain ping]}")"
echo "ratio tls $(ratio "${rps[ours tls ping]}" "${rps[nginx tls ping]}")"
