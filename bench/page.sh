#!/usr/bin/env bash
# Requests per second of a cached public page and of one media file from
# the program, next to nginx serving the same bytes from files on another
# loopback port, in one run: wrk, keep-alive, 64 connections. The two sides
# alternate over ROUNDS rounds (which side goes first alternates too), so
# that a shared machine's drift slows both alike; each figure is the median
# of the rounds' ratios.
# On a shared machine, pin the servers and wrk to their own cores, e.g.
# SERVER_CPUS=0-3 WRK_CPUS=4-5 (both servers get the same SERVER_CPUS).
# Needs wrk and nginx (Debian packages wrk, nginx-light); builds Release into
# BENCH_BUILD (default build-bench). Usage: bench/page.sh [seconds per run, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
DUR=${1:-5}
ROUNDS=${ROUNDS:-5}
SERVER_PIN=(); [ -n "${SERVER_CPUS:-}" ] && SERVER_PIN=(taskset -c "$SERVER_CPUS")
WRK_PIN=(); [ -n "${WRK_CPUS:-}" ] && WRK_PIN=(taskset -c "$WRK_CPUS")
CMS_PORT=${CMS_PORT:-18095}
NGINX_PORT=${NGINX_PORT:-18096}
THREADS=${THREADS:-4}

for tool in wrk nginx; do
  command -v "$tool" >/dev/null || { [ -x "/usr/sbin/$tool" ] || { echo "missing $tool (apt-get install wrk nginx-light)" >&2; exit 1; }; }
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

. bench/lib.sh
build_bench_targets korvanecms

WORK=$(mktemp -d)
CMS_PID=""; NGINX_STARTED=""
cleanup() {
  [ -n "$CMS_PID" ] && kill "$CMS_PID" 2>/dev/null && wait "$CMS_PID" 2>/dev/null || true
  [ -n "$NGINX_STARTED" ] && "$NGINX" -p "$WORK" -c "$WORK/nginx.conf" -s quit 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
chmod 755 "$WORK"  # nginx workers run as another user
mkdir -p "$WORK/www" "$WORK/logs" "$WORK/data/media"

TOKEN=$("$BENCH_BUILD"/korvanecms -data "$WORK/data" -create-token bench 2>/dev/null)
KR_RATE_LIMIT=0 "${SERVER_PIN[@]}" "$BENCH_BUILD"/korvanecms -data "$WORK/data" -addr "127.0.0.1:$CMS_PORT" 2>/dev/null &
CMS_PID=$!
for _ in $(seq 50); do
  "$BENCH_BUILD"/korvanecms -healthcheck -addr "127.0.0.1:$CMS_PORT" 2>/dev/null && break
  sleep 0.1
done
geo_off "http://127.0.0.1:$CMS_PORT" "$TOKEN"
BASE="http://127.0.0.1:$CMS_PORT"
api() {  # method path body
  curl -sf -X "$1" -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' --data "$3" "$BASE$2"
}

# A realistic page: a head with meta tags and assets, navigation, twenty
# articles with headings, paragraphs and images, a footer (about 20 KB).
python3 - > "$WORK/page.json" <<'PY'
import json
parts = ['<header><nav><ul>' + ''.join(f'<li><a href="/section-{i}">Section {i}</a></li>' for i in range(8)) + '</ul></nav></header><main>']
for i in range(20):
    parts.append(f'<article id="a{i}"><h2>{{{{ page.title }}}} – article {i}</h2>'
                 f'<img src="/media/photo-{i}.jpg" alt="photo {i}" width="640" height="480" loading="lazy">'
                 + ''.join(f'<p>Paragraph {j} of article {i}: the quick brown fox jumps over the lazy dog, '
                           f'and the page carries enough ordinary text to look like a real one.</p>' for j in range(5))
                 + '</article>')
parts.append('</main><footer><p>© Bench</p></footer>')
print(json.dumps({"title": "Bench", "domains": "", "html": "".join(parts),
                  "head": '<meta name="description" content="bench"><link rel="stylesheet" href="/site.css">'}))
PY
# No registry is asked for country data while the benchmark runs (the
# nightly loop's first pass comes a minute after start).
api PUT /api/v1/geo '{"enabled":false}' >/dev/null
SITE=$(api POST /api/v1/sites '{"title":"Bench","domains":""}' | python3 -c 'import json,sys; print(json.load(sys.stdin)["id"])')
api PUT "/api/v1/pages/$SITE" "$(cat "$WORK/page.json")" >/dev/null

head -c 200000 /dev/urandom > "$WORK/data/media/photo.jpg"
cp "$WORK/data/media/photo.jpg" "$WORK/www/photo.jpg"
curl -sf "$BASE/" -o "$WORK/www/index.html"
[ "$(curl -sf -D - -o /dev/null "$BASE/" | tr -d '\r' | awk -F': ' 'tolower($1)=="x-cache" {print $2}')" = HIT ] ||
  { echo "the page is not served from the cache" >&2; exit 1; }

start_static_nginx "$NGINX_PORT"
sleep 0.3
NGINX_BASE="http://127.0.0.1:$NGINX_PORT"
cmp -s <(curl -sf "$BASE/") <(curl -sf "$NGINX_BASE/index.html") || { echo "page bytes differ" >&2; exit 1; }
cmp -s <(curl -sf "$BASE/media/photo.jpg") <(curl -sf "$NGINX_BASE/photo.jpg") || { echo "media bytes differ" >&2; exit 1; }

rate() {  # url -> requests per second
  "${WRK_PIN[@]}" wrk -t"$THREADS" -c64 -d"${DUR}s" "$1" | awk '/Requests\/sec/ {print $2}'
}
# The program's CPU time so far, in clock ticks.
cms_cpu() { awk '{ print $14 + $15 }' "/proc/$CMS_PID/stat"; }
rate_ua() {  # url user-agent -> requests per second and the program's CPU microseconds per request
  local before out
  before=$(cms_cpu)
  out=$("${WRK_PIN[@]}" wrk -t"$THREADS" -c64 -d"${DUR}s" -H "User-Agent: $2" "$1")
  awk -v b="$before" -v a="$(cms_cpu)" -v hz="$(getconf CLK_TCK)" '
    /requests in/ { n = $1 } /Requests\/sec/ { r = $2 } END { printf "%s %.2f\n", r, (a - b) * 1e6 / hz / n }' <<<"$out"
}
# The same cached page for a browser (counted as a visit) and for a crawler
# (not counted): counting may cost a cache hit at most 5 % of its rate.
BROWSER="Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0"
CRAWLER="Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)"
: > "$WORK/rounds"
for round in $(seq "$ROUNDS"); do
  if [ $((round % 2)) -eq 1 ]; then
    P=$(rate "$BASE/"); PN=$(rate "$NGINX_BASE/index.html")
    M=$(rate "$BASE/media/photo.jpg"); MN=$(rate "$NGINX_BASE/photo.jpg")
    read -r PC PCC < <(rate_ua "$BASE/" "$BROWSER"); read -r PK PKC < <(rate_ua "$BASE/" "$CRAWLER")
  else
    PN=$(rate "$NGINX_BASE/index.html"); P=$(rate "$BASE/")
    MN=$(rate "$NGINX_BASE/photo.jpg"); M=$(rate "$BASE/media/photo.jpg")
    read -r PK PKC < <(rate_ua "$BASE/" "$CRAWLER"); read -r PC PCC < <(rate_ua "$BASE/" "$BROWSER")
  fi
  echo "$P $PN $M $MN $PC $PK $PCC $PKC" >> "$WORK/rounds"
  awk -v r="$round" -v p="$P" -v pn="$PN" -v m="$M" -v mn="$MN" -v pc="$PC" -v pk="$PK" \
      -v load="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN {
    printf "round %d: page %.0f / %.0f = %.2f, media %.0f / %.0f = %.2f, counted %.0f / %.0f = %.2f (load %s)\n",
           r, p, pn, p / pn, m, mn, m / mn, pc, pk, pc / pk, load }'
done
col() { awk -v c="$1" '{ print $c }' "$WORK/rounds" | median; }
ratio() { awk -v a="$1" -v b="$2" '{ print $a / $b }' "$WORK/rounds" | median; }
echo "page ($(stat -c %s "$WORK/www/index.html") bytes), median of $ROUNDS rounds"
echo "  korvane: $(col 1) requests/s"
echo "  nginx:   $(col 2) requests/s"
awk -v r="$(ratio 1 2)" 'BEGIN { printf "  ratio:   %.2f (median of the rounds ratios; floor 0.85, goal 1.00)\n", r }'
echo "media (200000 bytes), median of $ROUNDS rounds"
echo "  korvane: $(col 3) requests/s"
echo "  nginx:   $(col 4) requests/s"
awk -v r="$(ratio 3 4)" 'BEGIN { printf "  ratio:   %.2f (median of the rounds ratios; floor 0.85)\n", r }'
echo "page with a browser's User-Agent (counted) and a crawler's (not counted), median of $ROUNDS rounds"
echo "  counted:     $(col 5) requests/s"
echo "  not counted: $(col 6) requests/s"
awk -v r="$(ratio 5 6)" 'BEGIN { printf "  ratio:       %.2f (median of the rounds ratios; floor 0.95)\n", r }'
# CPU time per request is steadier than the rate on a machine that others load.
echo "  CPU per request: counted $(col 7) us, not counted $(col 8) us"
awk -v r="$(ratio 8 7)" 'BEGIN { printf "  CPU ratio:   %.2f (not counted / counted, median of the rounds ratios)\n", r }'
