#!/usr/bin/env bash
# Requests per second of our trivial 10 KB handler against nginx serving the
# same 10 KB file, side by side on loopback: wrk, keep-alive, 64 connections.
# Needs wrk and nginx (Debian packages wrk, nginx-light); builds Release into
# build-bench. Usage: bench/http.sh [seconds per run, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."
DUR=${1:-10}
OURS_PORT=${OURS_PORT:-18080}
NGINX_PORT=${NGINX_PORT:-18081}
THREADS=${THREADS:-4}

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { [ -x "/usr/sbin/$tool" ] || { echo "missing $tool (apt-get install wrk nginx-light)" >&2; exit 1; }; }
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

. bench/lib.sh
build_bench_targets http_bench_server

WORK=$(mktemp -d)
OURS_PID=""; NGINX_STARTED=""
cleanup() {
  [ -n "$OURS_PID" ] && kill "$OURS_PID" 2>/dev/null && wait "$OURS_PID" 2>/dev/null || true
  [ -n "$NGINX_STARTED" ] && "$NGINX" -p "$WORK" -c "$WORK/nginx.conf" -s quit 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

chmod 755 "$WORK"  # nginx workers run as another user
mkdir -p "$WORK/www" "$WORK/logs"
head -c 10240 /dev/zero | tr '\0' 'x' > "$WORK/www/page"
cat > "$WORK/nginx.conf" <<CONF
worker_processes auto;
pid $WORK/nginx.pid;
error_log $WORK/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000;
  default_type text/html;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $WORK/www;
  }
}
CONF

"$NGINX" -p "$WORK" -c "$WORK/nginx.conf"
NGINX_STARTED=1
build-bench/bench/http_bench_server "127.0.0.1:$OURS_PORT" "$WORK/www/page" 2>/dev/null &
OURS_PID=$!
sleep 0.5

rate() {  # url -> requests per second
  wrk -t"$THREADS" -c64 -d"${DUR}s" "$1" | awk '/Requests\/sec/ {print $2}'
}
for url in "http://127.0.0.1:$OURS_PORT/page" "http://127.0.0.1:$NGINX_PORT/page"; do
  [ "$(curl -s -o /dev/null -w '%{size_download}' "$url")" = 10240 ] || { echo "no 10 KB answer from $url" >&2; exit 1; }
done

OURS=$(rate "http://127.0.0.1:$OURS_PORT/page")
NGINX_RATE=$(rate "http://127.0.0.1:$NGINX_PORT/page")
echo "korvane: $OURS requests/s"
echo "nginx:   $NGINX_RATE requests/s"
awk -v a="$OURS" -v b="$NGINX_RATE" 'BEGIN { printf "ratio:   %.2f (goal: at least 0.70)\n", a / b }'
