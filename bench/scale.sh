#!/usr/bin/env bash
# What a request costs as the site grows: sites of two sizes written through
# the store (bench_scale_gen: S 1,000 pages and 10,000 entries, M 10,000 and
# 100,000, in fresh data directories), each served by the Release program on
# loopback; each operation is timed as the median of RUNS requests (5) after
# one warm-up, and the table gives the time at S, at M, their growth factor,
# and the server's resident memory after the reads and at the end (current
# and peak). The static ZIP and the search rebuild run once each, last.
# Public pages carry a query of their own per request, so that the page
# cache never answers them. With BEFORE=path/to/korvanecms the same sites
# are served by that program too, in a second table.
# Usage: bench/scale.sh   (env: S_SIZE="1000 10000" M_SIZE="10000 100000" RUNS=5 PORT=18191 BEFORE=)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
need_tools curl awk
build_bench_targets korvanecms bench_scale_gen
bench_workdir

RUNS=${RUNS:-5}
PORT=${PORT:-18191}
S_SIZE=${S_SIZE:-"1000 10000"}
M_SIZE=${M_SIZE:-"10000 100000"}
BASE="http://127.0.0.1:$PORT"
HOST_HDR="Host: bench.example"

declare -A SIZE=([S]="$S_SIZE" [M]="$M_SIZE")
for s in S M; do
  read -r pages entries <<<"${SIZE[$s]}"
  start=$(date +%s)
  "$BENCH_BUILD/bench/bench_scale_gen" "$WORK/$s" "$pages" "$entries" >/dev/null
  echo "generated $s ($pages pages, $entries entries) in $(($(date +%s) - start)) s" >&2
done

# name|path|auth ("token" sends the bearer token); "{mid}" is an entry in
# the middle of the collection.
OPS=(
  "data endpoint limit=20|/api/v1/data/articles?limit=20|token"
  "data endpoint sort=-date limit=20|/api/v1/data/articles?sort=-date&limit=20|token"
  "data endpoint slug={mid}|/api/v1/data/articles?slug={mid}|token"
  "one entry|/api/v1/collections/articles/items/{midid}|token"
  "public list page of 20|/articles?n=|"
  "public detail page|/article/{mid}?n=|"
  "collection feed|/article/feed.xml|"
  "sitemap.xml|/sitemap.xml|"
  # "write" posts a page first, so that the list is read after a write
  "pages list after a write|/api/v1/pages|write"
  # last: its answer holds every entry, the largest allocation of the run
  "entries list (every entry)|/api/v1/collections/articles/items|token"
)

SERVER=""
stop_server() {
  [ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null && wait "$SERVER" 2>/dev/null || true
  SERVER=""
}

# bin size -> one line per operation "name<TAB>ms" then "rss<TAB>current/peak MB"
measure() {
  local bin=$1 s=$2 token entries mid midid
  read -r _ entries <<<"${SIZE[$s]}"
  mid="article-$((entries / 2))"
  token=$("$bin" -data "$WORK/$s" -create-token bench 2>/dev/null)
  KR_RATE_LIMIT=0 "$bin" -data "$WORK/$s" -addr "127.0.0.1:$PORT" 2>>"$WORK/server.log" &
  SERVER=$!
  PIDS="$PIDS $SERVER"
  for _ in $(seq 300); do
    "$bin" -healthcheck -addr "127.0.0.1:$PORT" 2>/dev/null && break
    sleep 0.1
  done
  geo_off "$BASE" "$token"
  midid=$(curl -s -H "Authorization: Bearer $token" "$BASE/api/v1/data/articles?slug=$mid" | grep -o '"id":[0-9]*' | head -1 | cut -d: -f2)
  local op name path auth url i n=0
  for op in "${OPS[@]}"; do
    IFS='|' read -r name path auth <<<"$op"
    path=${path//\{midid\}/$midid}
    path=${path//\{mid\}/$mid}
    local hdr=(-H "$HOST_HDR")
    [ "$auth" = token ] || [ "$auth" = write ] && hdr+=(-H "Authorization: Bearer $token")
    : >"$WORK/times"
    for i in $(seq 0 "$RUNS"); do
      n=$((n + 1))
      url="$BASE$path"
      [ "$auth" = write ] && curl -s -o /dev/null -X POST "${hdr[@]}" -H "Content-Type: application/json" \
        -d "{\"parent_id\":1,\"slug\":\"w$n\",\"title\":\"w$n\"}" "$BASE/api/v1/pages"
      [[ "$path" == *"?n=" ]] && url="$url$n"
      local t
      t=$(curl -s -o "$WORK/body" -w '%{http_code} %{time_total}' "${hdr[@]}" "$url")
      [ "${t%% *}" = 200 ] || { echo "$name: HTTP ${t%% *} at $s" >&2; exit 1; }
      [ "$i" -gt 0 ] && echo "${t##* }" >>"$WORK/times"
    done
    printf '%s\t%.1f\n' "$name" "$(median <"$WORK/times" | awk '{ print $1 * 1000 }')"
  done
  awk '/^VmRSS/ { r = $2 } /^VmHWM/ { h = $2 } END { printf "rss after the reads\t%d/%d\n", r / 1024, h / 1024 }' "/proc/$SERVER/status"
  # Once each, after the reads: the static ZIP of the website, then the
  # search rebuild (it runs in the background; its end is polled).
  local t0
  t0=$(date +%s%N)
  curl -s -o "$WORK/site.zip" -H "$HOST_HDR" -H "Authorization: Bearer $token" "$BASE/api/v1/sites/1/static"
  printf 'static ZIP (once)\t%.1f\n' "$((($(date +%s%N) - t0) / 100000))e-1"
  t0=$(date +%s%N)
  curl -s -o /dev/null -X POST -H "Authorization: Bearer $token" "$BASE/api/v1/search/rebuild"
  for _ in $(seq 6000); do
    curl -s -H "Authorization: Bearer $token" "$BASE/api/v1/search/status" | grep -q '"running":true' || break
    sleep 0.1
  done
  printf 'search rebuild (once)\t%.1f\n' "$((($(date +%s%N) - t0) / 100000))e-1"
  awk '/^VmRSS/ { r = $2 } /^VmHWM/ { h = $2 } END { printf "rss at the end\t%d/%d\n", r / 1024, h / 1024 }' "/proc/$SERVER/status"
  stop_server
}

table() {  # bin title
  local bin=$1 title=$2
  measure "$bin" S >"$WORK/S.out"
  measure "$bin" M >"$WORK/M.out"
  echo "## $title (load: $(cut -d' ' -f1-3 /proc/loadavg))"
  echo "| operation | S ms | M ms | M/S |"
  echo "|---|---:|---:|---:|"
  paste "$WORK/S.out" "$WORK/M.out" | awk -F'\t' '
    $1 ~ /^rss / { printf "| server RSS MB (current/peak) %s | %s | %s | |\n", substr($1, 5), $2, $4; next }
    { printf "| %s | %s | %s | %.1f |\n", $1, $2, $4, ($2 > 0 ? $4 / $2 : 0) }'
}

if [ -n "${BEFORE:-}" ]; then
  table "$BEFORE" "before: $BEFORE"
  echo
fi
table "$BENCH_BUILD/korvanecms" "this tree"
