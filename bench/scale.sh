#!/usr/bin/env bash
# What a request costs as the site grows: sites of two or three sizes written
# through the store (bench_scale_gen: S 1,000 pages and 10,000 entries, M
# 10,000 and 100,000, L 100,000 and 100,000, in fresh data directories; the
# store takes L's 100,000 pages in well under a minute, where the API would
# take several), each served by the Release program on loopback from a fresh
# copy; each operation is timed as the median of RUNS requests (5) after one
# warm-up, and the table gives the time at each size, the growth factor from
# one size to the next, and the server's resident memory after the reads
# and at the end (current and peak). Public pages carry a query of their
# own per request, so that the page cache never answers them. "last sitemap
# file" is sitemap.xml while it is a urlset, else the last numbered file
# (once more with "Accept-Encoding: gzip", as crawlers send it).
# After the reads, once each: deleting 1,002 pages as one subtree (a
# DELETE of its top page) and as a batch (three POST /api/v1/batch of 500,
# 500 and 2 deletes), each over pages made for it through the API; then the
# static ZIP and the search rebuild (polled to its end).
# With BEFORE=path/to/korvanecms that program serves the same sites too, in
# turn with this tree's at each size, and gets a table of its own.
# SERVER_CPUS pins the server (2 cores, as the targets are set), CLIENT_CPUS
# curl and the generator. HEAVY_SIZES names the sizes that get the static
# ZIP and the search rebuild (all by default; 0 stands for one left out).
# Usage: bench/scale.sh   (env: SIZES="S M" (add L), S_SIZE="1000 10000" M_SIZE="10000 100000"
#        L_SIZE="100000 100000" RUNS=5 PORT=18191 SERVER_CPUS=0,1 CLIENT_CPUS=2 HEAVY_SIZES= BEFORE=)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
need_tools curl awk taskset
build_bench_targets korvanecms bench_scale_gen
bench_workdir

RUNS=${RUNS:-5}
PORT=${PORT:-18191}
SIZES=${SIZES:-"S M"}
SERVER_PIN=(taskset -c "${SERVER_CPUS:-0,1}")
CLIENT_PIN=(taskset -c "${CLIENT_CPUS:-2}")
BASE="http://127.0.0.1:$PORT"
HOST_HDR="Host: bench.example"

declare -A SIZE=([S]="${S_SIZE:-1000 10000}" [M]="${M_SIZE:-10000 100000}" [L]="${L_SIZE:-100000 100000}")
for s in $SIZES; do
  read -r pages entries <<<"${SIZE[$s]}"
  start=$(date +%s)
  "${CLIENT_PIN[@]}" "$BENCH_BUILD/bench/bench_scale_gen" "$WORK/$s" "$pages" "$entries" >/dev/null
  echo "generated $s ($pages pages, $entries entries) in $(($(date +%s) - start)) s" >&2
done

# name|path|auth ("token" sends the bearer token); "{mid}" is an entry in
# the middle of the collection, "{lastmap}" the last sitemap file.
OPS=(
  "data endpoint limit=20|/api/v1/data/articles?limit=20|token"
  "data endpoint sort=-date limit=20|/api/v1/data/articles?sort=-date&limit=20|token"
  "data endpoint slug={mid}|/api/v1/data/articles?slug={mid}|token"
  "one entry|/api/v1/collections/articles/items/{midid}|token"
  "public list page of 20|/articles?n=|"
  "public detail page|/article/{mid}?n=|"
  "collection feed|/article/feed.xml|"
  "sitemap.xml|/sitemap.xml|"
  "last sitemap file|/{lastmap}|"
  "last sitemap file, gzip|/{lastmap}|gzip"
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

# Milliseconds since t0 (from date +%s%N) with one decimal.
since() { printf '%.1f' "$((($(date +%s%N) - $1) / 100000))e-1"; }

api() {  # method path [curl args...] -> body on stdout
  local m=$1 p=$2
  shift 2
  "${CLIENT_PIN[@]}" curl -sf -X "$m" -H "Authorization: Bearer $TOKEN" "$@" "$BASE$p"
}

# A page below the root with 1,001 children, made with four API calls; its
# id, then the children's ids, one a line.
make_subtree() {
  local slug=$1 parent b i ops
  parent=$(api POST /api/v1/pages -H "Content-Type: application/json" \
    -d "{\"parent_id\":1,\"slug\":\"$slug\",\"title\":\"$slug\"}" | grep -o '"id":[0-9]*' | head -1 | cut -d: -f2)
  echo "$parent"
  for b in 0 1 2; do
    ops=$(awk -v p="$parent" -v b="$b" 'BEGIN { n = b < 2 ? 500 : 1; for (i = 0; i < n; i++)
      printf "%s{\"op\":\"create\",\"kind\":\"page\",\"data\":{\"parent_id\":%d,\"slug\":\"c%d\",\"title\":\"c\"}}",
        (i ? "," : ""), p, b * 500 + i }')
    api POST /api/v1/batch -H "Content-Type: application/json" -d "{\"ops\":[$ops]}" |
      grep -o '"id":[0-9]*' | cut -d: -f2
  done
}

# One batch of deletes of the ids on standard input (at most 500).
delete_batch() {
  local ops
  ops=$(awk '{ printf "%s{\"op\":\"delete\",\"kind\":\"page\",\"id\":%d}", (NR > 1 ? "," : ""), $1 }')
  api POST /api/v1/batch -H "Content-Type: application/json" -d "{\"ops\":[$ops]}" >/dev/null
}

# bin size -> one line per operation "name<TAB>ms", and "rss..." lines
measure() {
  local bin=$1 s=$2 entries mid midid lastmap data="$WORK/run"
  read -r _ entries <<<"${SIZE[$s]}"
  mid="article-$((entries / 2))"
  rm -rf "$data"
  cp -a "$WORK/$s" "$data"
  TOKEN=$("$bin" -data "$data" -create-token bench 2>/dev/null)
  KR_RATE_LIMIT=0 "${SERVER_PIN[@]}" "$bin" -data "$data" -addr "127.0.0.1:$PORT" 2>>"$WORK/server.log" &
  SERVER=$!
  PIDS="$PIDS $SERVER"
  for _ in $(seq 300); do
    "$bin" -healthcheck -addr "127.0.0.1:$PORT" 2>/dev/null && break
    sleep 0.1
  done
  geo_off "$BASE" "$TOKEN"
  midid=$(api GET "/api/v1/data/articles?slug=$mid" | grep -o '"id":[0-9]*' | head -1 | cut -d: -f2)
  lastmap=$(curl -s -H "$HOST_HDR" "$BASE/sitemap.xml" | grep -o 'sitemap-[0-9]*\.xml' | tail -1 || true)
  lastmap=${lastmap:-sitemap.xml}
  local op name path auth url i n=0
  for op in "${OPS[@]}"; do
    IFS='|' read -r name path auth <<<"$op"
    path=${path//\{midid\}/$midid}
    path=${path//\{mid\}/$mid}
    path=${path//\{lastmap\}/$lastmap}
    local hdr=(-H "$HOST_HDR")
    [ "$auth" = token ] || [ "$auth" = write ] && hdr+=(-H "Authorization: Bearer $TOKEN")
    [ "$auth" = gzip ] && hdr+=(-H "Accept-Encoding: gzip")
    : >"$WORK/times"
    for i in $(seq 0 "$RUNS"); do
      n=$((n + 1))
      url="$BASE$path"
      [ "$auth" = write ] && "${CLIENT_PIN[@]}" curl -s -o /dev/null -X POST "${hdr[@]}" -H "Content-Type: application/json" \
        -d "{\"parent_id\":1,\"slug\":\"w$n\",\"title\":\"w$n\"}" "$BASE/api/v1/pages"
      [[ "$path" == *"?n=" ]] && url="$url$n"
      local t
      t=$("${CLIENT_PIN[@]}" curl -s -o "$WORK/body" -w '%{http_code} %{time_total}' "${hdr[@]}" "$url")
      [ "${t%% *}" = 200 ] || { echo "$name: HTTP ${t%% *} at $s" >&2; exit 1; }
      [ "$i" -gt 0 ] && echo "${t##* }" >>"$WORK/times"
    done
    printf '%s\t%.1f\n' "$name" "$(median <"$WORK/times" | awk '{ print $1 * 1000 }')"
  done
  awk '/^VmRSS/ { r = $2 } /^VmHWM/ { h = $2 } END { printf "rss after the reads\t%d/%d\n", r / 1024, h / 1024 }' "/proc/$SERVER/status"
  # Once each, after the reads.
  local top t0
  make_subtree drop-tree >"$WORK/ids"
  top=$(head -1 "$WORK/ids")
  t0=$(date +%s%N)
  api DELETE "/api/v1/pages/$top" >/dev/null
  printf 'delete 1,002 pages: a subtree (once)\t%s\n' "$(since "$t0")"
  # Children first, then their parent, 500 to a batch.
  make_subtree drop-batch >"$WORK/ids"
  { tail -n +2 "$WORK/ids"; head -1 "$WORK/ids"; } >"$WORK/order"
  t0=$(date +%s%N)
  sed -n '1,500p' "$WORK/order" | delete_batch
  sed -n '501,1000p' "$WORK/order" | delete_batch
  sed -n '1001,$p' "$WORK/order" | delete_batch
  printf 'delete 1,002 pages: 3 batches (once)\t%s\n' "$(since "$t0")"
  if [[ " ${HEAVY_SIZES:-$SIZES} " == *" $s "* ]]; then
    t0=$(date +%s%N)
    "${CLIENT_PIN[@]}" curl -s -o "$WORK/site.zip" -H "$HOST_HDR" -H "Authorization: Bearer $TOKEN" "$BASE/api/v1/sites/1/static"
    printf 'static ZIP (once)\t%s\n' "$(since "$t0")"
    t0=$(date +%s%N)
    api POST /api/v1/search/rebuild >/dev/null
    for _ in $(seq 6000); do
      api GET /api/v1/search/status | grep -q '"running":true' || break
      sleep 0.1
    done
    printf 'search rebuild (once)\t%s\n' "$(since "$t0")"
  else
    printf 'static ZIP (once)\t0\nsearch rebuild (once)\t0\n'
  fi
  awk '/^VmRSS/ { r = $2 } /^VmHWM/ { h = $2 } END { printf "rss at the end\t%d/%d\n", r / 1024, h / 1024 }' "/proc/$SERVER/status"
  stop_server
  rm -rf "$data"
}

# The programs in turn at each size, so that both meet the same load.
BINS=("$BENCH_BUILD/korvanecms")
[ -n "${BEFORE:-}" ] && BINS=("$BEFORE" "${BINS[@]}")
for s in $SIZES; do
  for b in "${!BINS[@]}"; do
    measure "${BINS[$b]}" "$s" >"$WORK/$b.$s.out"
    echo "$(cut -d' ' -f1-3 /proc/loadavg)" >"$WORK/$b.$s.load"
  done
done

for b in "${!BINS[@]}"; do
  title="this tree"
  [ "${BINS[$b]}" = "${BEFORE:-}" ] && title="before: $BEFORE"
  echo "## $title (load after each size: $(for s in $SIZES; do printf '%s %s; ' "$s" "$(cat "$WORK/$b.$s.load")"; done))"
  hdr="| operation |" sep="|---|"
  prev=""
  for s in $SIZES; do
    hdr+=" $s ms |"
    sep+="---:|"
    [ -n "$prev" ] && hdr+=" $s/$prev |" && sep+="---:|"
    prev=$s
  done
  echo "$hdr"
  echo "$sep"
  files=()
  for s in $SIZES; do files+=("$WORK/$b.$s.out"); done
  paste "${files[@]}" | awk -F'\t' '
    {
      line = "| " $1 " |"
      for (i = 2; i <= NF; i += 2) {
        line = line " " $i " |"
        if (i > 2) line = line ($1 ~ /^rss / ? " |" : sprintf(" %.1f |", ($(i - 2) > 0 ? $i / $(i - 2) : 0)))
      }
      if ($1 ~ /^rss /) sub(/^\| rss /, "| server RSS MB (current/peak) ", line)
      print line
    }'
  echo
done
