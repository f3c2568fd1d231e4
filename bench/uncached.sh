#!/usr/bin/env bash
# The server's CPU time per uncached request of the realistic page (the
# templates of bench/render_pages: a layout, 20 snippets, 100 child pages)
# against the render alone (bench_render's RenderPage of the same page), in
# one run. Every request asks another query variant past the ones the page
# cache keeps, so that each one renders; wrk, keep-alive, 8 connections.
# OLD_BUILD, a build folder of another revision with korvanecms and
# bench_render, runs in the same rounds (before and after); the sides
# alternate round by round. Each round asks once without Accept-Encoding
# (identity answers) and once with "Accept-Encoding: gzip".
# SERVER_CPUS and WRK_CPUS pin the servers (and the render bench) and wrk
# with taskset (e.g. SERVER_CPUS=4-5 WRK_CPUS=6).
# Needs wrk; builds Release into BENCH_BUILD (default build-bench).
# Usage: bench/uncached.sh [seconds per run, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
DUR=${1:-5}
ROUNDS=${ROUNDS:-5}
PORT=${PORT:-18097}
SERVER_PIN=(); [ -n "${SERVER_CPUS:-}" ] && SERVER_PIN=(taskset -c "$SERVER_CPUS")
WRK_PIN=(); [ -n "${WRK_CPUS:-}" ] && WRK_PIN=(taskset -c "$WRK_CPUS")
. bench/lib.sh
need_tools wrk curl
[ -n "${SKIP_BUILD:-}" ] || build_bench_targets korvanecms bench_render
bench_workdir
BUILDS=("$BENCH_BUILD")
[ -n "${OLD_BUILD:-}" ] && BUILDS+=("$OLD_BUILD")

# One server per build, each with the same site.
start() {  # index build
  local data="$WORK/data$1" port=$((PORT + $1)) token base
  mkdir -p "$data"
  token=$("$2"/korvanecms -data "$data" -create-token bench 2>/dev/null)
  KR_RATE_LIMIT=0 "${SERVER_PIN[@]}" "$2"/korvanecms -data "$data" -addr "127.0.0.1:$port" 2>/dev/null &
  PIDS="$PIDS $!"
  echo "$!" > "$WORK/pid$1"
  for _ in $(seq 50); do
    "$2"/korvanecms -healthcheck -addr "127.0.0.1:$port" 2>/dev/null && break
    sleep 0.1
  done
  base="http://127.0.0.1:$port"
  geo_off "$base" "$token"
  api() { curl -sf -X "$1" -H "Authorization: Bearer $token" -H 'Content-Type: application/json' --data "$3" "$base$2"; }
  local site blog f name
  site=$(api POST /api/v1/sites '{"title":"Korvane Demo","domains":""}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
  for f in bench/render_pages/*.html; do
    name=$(basename "$f")
    [ "$name" = page.html ] && continue
    api POST /api/v1/snippets "$(python3 -c 'import json,sys
t = open(sys.argv[1]).read().replace("@CHILDREN@", "children()").replace("@NAV@", "nav()")
print(json.dumps({"name": sys.argv[2], "content": t}))' "$f" "$name")" >/dev/null
  done
  blog=$(api POST /api/v1/pages "{\"parent_id\":$site,\"slug\":\"blog\",\"title\":\"the blog of things\",\"published\":true}" |
         python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
  api PUT "/api/v1/pages/$blog" "$(python3 -c 'import json
t = open("bench/render_pages/page.html").read().replace("@CHILDREN@", "children()").replace("@NAV@", "nav()")
print(json.dumps({"slug": "blog", "title": "the blog of things", "published": True, "html": t,
                  "description": "A page that lists every entry of the blog.\nNew entries every week.\n<b>Enjoy</b>"}))')" >/dev/null
  for i in $(seq 0 99); do
    api POST /api/v1/pages "{\"parent_id\":$blog,\"slug\":\"entry-$i\",\"title\":\"Entry number $i about <things> & stuff that matter\",\"published\":true,\"description\":\"lorem ipsum dolor sit amet consectetur adipiscing elit\"}" >/dev/null
  done
  # The variants the page cache keeps go first.
  for i in $(seq 60); do curl -sf -o /dev/null "$base/blog?warm=$i"; done
  curl -sf -D - -o /dev/null "$base/blog?warm=61" | tr -d '\r' | grep -qi '^x-cache: MISS' ||
    { echo "the page is not rendered per request at $base" >&2; exit 1; }
  [ "$(curl -sf "$base/blog?warm=62" | wc -c)" -gt 20000 ] || { echo "the page does not render at $base" >&2; exit 1; }
}
for i in "${!BUILDS[@]}"; do start "$i" "${BUILDS[$i]}"; done

cat > "$WORK/vary.lua" <<'LUA'
local n = 0
request = function()
  n = n + 1
  return wrk.format(nil, "/blog?v=" .. n .. "-" .. math.random(1e9))
end
LUA
cpu() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
uncached() {  # index [wrk header...] -> server CPU microseconds per request
  local pid before out i=$1
  shift
  pid=$(cat "$WORK/pid$i")
  before=$(cpu "$pid")
  out=$("${WRK_PIN[@]}" wrk -t2 -c8 -d"${DUR}s" "$@" -s "$WORK/vary.lua" "http://127.0.0.1:$((PORT + i))/blog")
  awk -v b="$before" -v a="$(cpu "$pid")" -v hz="$(getconf CLK_TCK)" \
    '/requests in/ { n = $1 } END { printf "%.1f\n", (a - b) * 1e6 / hz / n }' <<<"$out"
}
render() {  # build -> CPU microseconds of RenderPage
  "${SERVER_PIN[@]}" "$1"/bench/bench_render --benchmark_filter='RenderPage$' --benchmark_min_time=1 --benchmark_format=json 2>/dev/null |
    python3 -c 'import json,sys; print(round(json.load(sys.stdin)["benchmarks"][0]["cpu_time"], 1))'
}
for round in $(seq "$ROUNDS"); do
  line="round $round:"
  order=("${!BUILDS[@]}")
  [ $((round % 2)) -eq 0 ] && order=($(printf '%s\n' "${order[@]}" | tac))
  for i in "${order[@]}"; do
    u=$(uncached "$i"); g=$(uncached "$i" -H 'Accept-Encoding: gzip'); r=$(render "${BUILDS[$i]}")
    echo "$i $u $g $r" >> "$WORK/rounds"
    line="$line ${BUILDS[$i]}: render $r us, request $u us (ratio $(awk -v u="$u" -v r="$r" 'BEGIN { printf "%.2f", u / r }')),"
    line="$line gzip $g us (ratio $(awk -v u="$g" -v r="$r" 'BEGIN { printf "%.2f", u / r }'));"
  done
  echo "$line load $(cut -d' ' -f1 /proc/loadavg)"
done
for i in "${!BUILDS[@]}"; do
  req=$(awk -v i="$i" '$1 == i { print $2 }' "$WORK/rounds" | median)
  gz=$(awk -v i="$i" '$1 == i { print $3 }' "$WORK/rounds" | median)
  ren=$(awk -v i="$i" '$1 == i { print $4 }' "$WORK/rounds" | median)
  rat=$(awk -v i="$i" '$1 == i { print $2 / $4 }' "$WORK/rounds" | median)
  grat=$(awk -v i="$i" '$1 == i { print $3 / $4 }' "$WORK/rounds" | median)
  echo "${BUILDS[$i]}: render $ren us; uncached request $req us of server CPU, ratio $rat; with gzip $gz us, ratio $grat (median of rounds; goal at most 1.3)"
done
