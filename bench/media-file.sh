#!/usr/bin/env bash
# Requests per second of GET /media/<key> of a 200 KB public image from the
# program, next to nginx serving the same bytes from a file on another
# loopback port: wrk, keep-alive, CONNS connections (default 64). The sides
# alternate over ROUNDS rounds (which side goes first alternates too), so
# that a shared machine's drift slows both alike; each figure is the median
# of the rounds' ratios, and every round prints the load beside it, with
# each server's CPU time per request.
# OLD_BIN, the korvanecms of another revision, runs in the same rounds as a
# third side (before and after in one run).
# On a shared machine, pin the servers and wrk to their own cores, e.g.
# SERVER_CPUS=0-3 WRK_CPUS=4-7 (every server gets the same SERVER_CPUS).
# Needs wrk and nginx (Debian packages wrk, nginx-light); builds Release into
# BENCH_BUILD (default build-bench) unless BIN names the program.
# KEY is the file's key in the media folder (default photo.jpg; uploads
# have the form 2025/03/photo.jpg).
# Usage: bench/media-file.sh [seconds per run, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
DUR=${1:-5}
ROUNDS=${ROUNDS:-5}
CONNS=${CONNS:-64}
THREADS=${THREADS:-4}
PORT=${PORT:-18110}
KEY=${KEY:-photo.jpg}
SERVER_PIN=(); [ -n "${SERVER_CPUS:-}" ] && SERVER_PIN=(taskset -c "$SERVER_CPUS")
WRK_PIN=(); [ -n "${WRK_CPUS:-}" ] && WRK_PIN=(taskset -c "$WRK_CPUS")

. bench/lib.sh
need_tools wrk curl
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || { echo "missing nginx (apt-get install nginx-light)" >&2; exit 1; }
if [ -z "${BIN:-}" ]; then
  build_bench_targets korvanecms
  BIN="$BENCH_BUILD/korvanecms"
fi
bench_workdir
NGINX_STARTED=""
stop_nginx() { [ -n "$NGINX_STARTED" ] && "$NGINX" -p "$WORK" -c "$WORK/nginx.conf" -s quit 2>/dev/null || true; }
trap 'stop_nginx; bench_cleanup' EXIT
chmod 755 "$WORK"  # nginx workers run as another user
mkdir -p "$WORK/www" "$WORK/logs"
head -c 200000 /dev/urandom > "$WORK/www/photo.jpg"

# One program per binary, each with the same file in its media folder.
NAMES=(korvane); BINS=("$BIN")
[ -n "${OLD_BIN:-}" ] && { NAMES+=(before); BINS+=("$OLD_BIN"); }
URLS=(); SPIDS=()
for i in "${!BINS[@]}"; do
  data="$WORK/data$i" port=$((PORT + 1 + i))
  mkdir -p "$(dirname "$data/media/$KEY")"
  cp "$WORK/www/photo.jpg" "$data/media/$KEY"
  token=$("${BINS[$i]}" -data "$data" -create-token bench 2>/dev/null)
  KR_RATE_LIMIT=0 "${SERVER_PIN[@]}" "${BINS[$i]}" -data "$data" -addr "127.0.0.1:$port" 2>/dev/null &
  PIDS="$PIDS $!"
  SPIDS+=("$!")
  for _ in $(seq 100); do
    "${BINS[$i]}" -healthcheck -addr "127.0.0.1:$port" 2>/dev/null && break
    sleep 0.1
  done
  geo_off "http://127.0.0.1:$port" "$token"
  URLS+=("http://127.0.0.1:$port/media/$KEY")
done

start_static_nginx "$PORT"
NGINX_URL="http://127.0.0.1:$PORT/photo.jpg"
for _ in $(seq 50); do curl -sf -o /dev/null "$NGINX_URL" && break; sleep 0.1; done
NGINX_PIDS=("$(cat "$WORK/nginx.pid")"); mapfile -t -O 1 NGINX_PIDS < <(pgrep -P "${NGINX_PIDS[0]}")
for u in "${URLS[@]}"; do
  cmp -s <(curl -sf "$u") "$WORK/www/photo.jpg" || { echo "media bytes differ at $u" >&2; exit 1; }
done
cmp -s <(curl -sf "$NGINX_URL") "$WORK/www/photo.jpg" || { echo "nginx bytes differ" >&2; exit 1; }

# The CPU time so far of the given processes, in clock ticks.
cpu_ticks() { local p t=0; for p in "$@"; do t=$((t + $(awk '{ print $14 + $15 }' "/proc/$p/stat"))); done; echo "$t"; }
# url pid... -> requests per second and the server's CPU microseconds per
# request (steadier than the rate on a machine that others load).
rate() {
  local url=$1 before out; shift
  before=$(cpu_ticks "$@")
  out=$("${WRK_PIN[@]}" wrk -t"$THREADS" -c"$CONNS" -d"${DUR}s" "$url")
  awk -v b="$before" -v a="$(cpu_ticks "$@")" -v hz="$(getconf CLK_TCK)" '
    /requests in/ { n = $1 } /Requests\/sec/ { r = $2 } END { printf "%s %.2f\n", r, (a - b) * 1e6 / hz / n }' <<<"$out"
}
# Columns: nginx's rate and CPU per request, then the same per program.
: > "$WORK/rounds"
for round in $(seq "$ROUNDS"); do
  order=(nginx "${!URLS[@]}")
  if [ $((round % 2)) -eq 0 ]; then order=(); for ((i = ${#URLS[@]} - 1; i >= 0; i--)); do order+=("$i"); done; order+=(nginx); fi
  declare -A got=()
  for s in "${order[@]}"; do
    if [ "$s" = nginx ]; then got[nginx]=$(rate "$NGINX_URL" "${NGINX_PIDS[@]}"); else got[$s]=$(rate "${URLS[$s]}" "${SPIDS[$s]}"); fi
  done
  line="${got[nginx]}"; for i in "${!URLS[@]}"; do line="$line ${got[$i]}"; done
  echo "$line" >> "$WORK/rounds"
  read -r nr nc <<<"${got[nginx]}"
  printf 'round %d: nginx %.0f/s %.1f us' "$round" "$nr" "$nc"
  for i in "${!URLS[@]}"; do
    read -r r c <<<"${got[$i]}"
    awk -v n="${NAMES[$i]}" -v r="$r" -v c="$c" -v nr="$nr" -v nc="$nc" \
      'BEGIN { printf ", %s %.0f/s %.1f us (rate %.2f, CPU %.2f)", n, r, c, r / nr, c / nc }'
  done
  echo " (load $(cut -d' ' -f1 /proc/loadavg))"
  unset got
done
col() { awk -v c="$1" '{ print $c }' "$WORK/rounds" | median; }
ratio() { awk -v a="$1" -v b="$2" '{ print $a / $b }' "$WORK/rounds" | median; }
echo "media (200000 bytes, $CONNS connections), median of $ROUNDS rounds"
echo "  nginx:    $(col 1) requests/s, $(col 2) us CPU per request"
for i in "${!URLS[@]}"; do
  r=$((2 * i + 3)) c=$((2 * i + 4))
  printf '  %-9s %s requests/s, %s us CPU per request\n' "${NAMES[$i]}:" "$(col $r)" "$(col $c)"
  printf '            rate ratio %.2f (goal 1.00), CPU ratio %.2f (ours / nginx; medians of the rounds ratios)\n' \
    "$(ratio $r 1)" "$(ratio $c 2)"
done
