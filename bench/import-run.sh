#!/usr/bin/env bash
# A website import next to a wget mirror of the same site, in one run: a
# 300-page site on loopback (pages linking each other, 600 GIF and SVG images,
# two per page, for which no resized variants are made, and 20 stylesheets,
# four per page, served by nginx), imported by the program
# (POST /api/v1/import/run with every page, polled until it ends) and fetched
# by
#   wget --mirror --page-requisites --convert-links --no-host-directories
# into an empty directory, the two alternating over ROUNDS rounds (each
# import into a fresh data directory). Prints per round and as medians both
# times, the CPU time each used (the server's user+sys over the import,
# wget's own) and the ratio import/wget, as the median of the rounds'
# ratios; the goal is at most 1.5 (the import also stores every page, file
# and stylesheet, and makes each durable before its row commits).
# OLD_BIN, the korvanecms of another revision, imports in the same rounds as
# a third side (before and after in one run; the order of the sides rotates
# from round to round). On a shared machine pin the sides to their own cores:
# CMS_CPUS for the program and its poller, WGET_CPUS for wget (the same
# cores as the program's), SITE_CPUS for nginx, e.g. CMS_CPUS=7-8
# WGET_CPUS=7-8 SITE_CPUS=9.
# Needs wget and nginx (Debian packages wget, nginx-light) and python3; builds
# Release into build-bench, or runs the program named by BIN.
# Usage: [ROUNDS=3] [SITE_PORT=..] [CMS_PORT=..] [BIN=...] [OLD_BIN=...] bench/import-run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
SITE_PORT=${SITE_PORT:-18097}
CMS_PORT=${CMS_PORT:-18098}
PAGES=${PAGES:-300}
ROUNDS=${ROUNDS:-3}
CMS_PIN=(); [ -n "${CMS_CPUS:-}" ] && CMS_PIN=(taskset -c "$CMS_CPUS")
WGET_PIN=(); [ -n "${WGET_CPUS:-}" ] && WGET_PIN=(taskset -c "$WGET_CPUS")
SITE_PIN=(); [ -n "${SITE_CPUS:-}" ] && SITE_PIN=(taskset -c "$SITE_CPUS")

command -v wget >/dev/null || { echo "missing wget (apt-get install wget)" >&2; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || { echo "missing nginx (apt-get install nginx-light)" >&2; exit 1; }

. bench/lib.sh
if [ -z "${BIN:-}" ]; then
  build_bench_targets korvanecms
  BIN=build-bench/korvanecms
fi

WORK=$(mktemp -d)
NGINX_STARTED=""
cleanup() {  # the server of a round that was interrupted
  [ -s "$WORK/cms.pid" ] && kill "$(cat "$WORK/cms.pid")" 2>/dev/null || true
  [ -n "$NGINX_STARTED" ] && "$NGINX" -p "$WORK" -c "$WORK/nginx.conf" -s quit 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

python3 - "$WORK/site" "$PAGES" <<'PY'
import os, struct, sys, zlib
root, n = sys.argv[1], int(sys.argv[2])
os.makedirs(os.path.join(root, "img"))
os.makedirs(os.path.join(root, "css"))
def gif(i):
    # A 1x1 GIF whose colour differs per image, so every file is distinct.
    r, g, b = i % 256, (i // 256) % 256, 7
    return (b"GIF89a\x01\x00\x01\x00\x80\x00\x00" + bytes([r, g, b, 0, 0, 0]) +
            b"!\xf9\x04\x01\x00\x00\x00\x00,\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;")
for s in range(20):
    with open(os.path.join(root, "css", f"s{s}.css"), "w") as f:
        f.write(("body .c%d { margin: 0 auto; padding: 1em; color: #333; }\n" % s) * 200)
filler = ("<p>" + "Lorem ipsum dolor sit amet, consectetur adipiscing elit. " * 8 + "</p>\n") * 20
for i in range(n):
    with open(os.path.join(root, "img", f"g{i}.gif"), "wb") as f:
        f.write(gif(i))
    with open(os.path.join(root, "img", f"v{i}.svg"), "w") as f:
        f.write(f'<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="{i % 10 + 1}" height="10"/></svg>')
    href = lambda j: "/" if j == 0 else f"/p{j}.html"
    links = "".join(f'<li><a href="{href((i * 7 + k) % n)}">Page {(i * 7 + k) % n}</a></li>' for k in range(1, 11))
    css = "".join(f'<link rel="stylesheet" href="/css/s{(i + k) % 20}.css">' for k in range(4))
    html = (f"<!doctype html><html lang=en><head><title>Page {i}</title>{css}</head><body><ul>{links}</ul>"
            f'<img src="/img/g{i}.gif" alt=""><img src="/img/v{i}.svg" alt="">{filler}</body></html>')
    name = "index.html" if i == 0 else f"p{i}.html"
    with open(os.path.join(root, name), "w") as f:
        f.write(html)
PY

chmod 755 "$WORK" "$WORK/site"  # nginx workers run as another user
mkdir -p "$WORK/logs"
cat > "$WORK/nginx.conf" <<CONF
worker_processes 2;
pid $WORK/nginx.pid;
error_log $WORK/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  default_type text/html;
  types { text/html html; text/css css; image/gif gif; image/svg+xml svg; }
  server {
    listen 127.0.0.1:$SITE_PORT;
    root $WORK/site;
  }
}
CONF
"${SITE_PIN[@]}" "$NGINX" -p "$WORK" -c "$WORK/nginx.conf"
NGINX_STARTED=1
for _ in $(seq 50); do
  python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$SITE_PORT/')" 2>/dev/null && break
  sleep 0.1
done
API_PORT_BASE="http://127.0.0.1:$CMS_PORT"
now() { echo "$EPOCHREALTIME"; }

# One import into a fresh data directory (a second import into the same one
# would reuse the files of the first): prints its seconds, the server's CPU
# seconds, the loading and saving seconds and the counts. The import is
# timed inside the poller, from its request on; the poller keeps one
# connection, as a browser would, so that its polls cost the server little.
import_round() {
  local data="$WORK/data$1-$3" bin=$2 token pid
  token=$("$bin" -data "$data" -create-token bench 2>/dev/null)
  KR_RATE_LIMIT=0 "${CMS_PIN[@]}" "$bin" -data "$data" -addr "127.0.0.1:$CMS_PORT" 2>/dev/null &
  pid=$!
  echo "$pid" > "$WORK/cms.pid"
  for _ in $(seq 50); do
    "$bin" -healthcheck -addr "127.0.0.1:$CMS_PORT" 2>/dev/null && break
    sleep 0.1
  done
  geo_off "$API_PORT_BASE" "$token"
  "${CMS_PIN[@]}" python3 - "127.0.0.1:$CMS_PORT" "$token" "http://127.0.0.1:$SITE_PORT" "$PAGES" "$pid" <<'PY'
import http.client, json, os, sys, time
addr, token, base, n, pid = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
def cpu():  # the server's user+sys seconds
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")
conn = http.client.HTTPConnection(addr)
h = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
def call(method, path, body=None):
    conn.request(method, "/api/v1" + path, body, h)
    r = conn.getresponse()
    data = r.read()
    if r.status >= 300:
        sys.exit(f"{method} {path}: {r.status} {data[:200]!r}")
    return json.loads(data)
root = call("POST", "/sites", json.dumps({"title": "Bench", "domains": "bench.test"}))["id"]
urls = [base + "/"] + [f"{base}/p{i}.html" for i in range(1, n)]
body = json.dumps({"base": base + "/", "urls": urls, "target_page_id": root, "overwrite": True})
start, cpu0 = time.monotonic(), cpu()
job = call("POST", "/import/run", body)
t0, saving = time.monotonic(), None
while True:
    time.sleep(0.01)  # the end is seen at most this late
    s = call("GET", f"/import/jobs/{job['id']}?log_since=100000")
    if saving is None and s.get("phase_code") == "import.phaseCreate":
        saving = time.monotonic()
    if s["status"] != "running":
        break
if s["status"] != "done":
    sys.exit("import ended " + s["status"] + ": " + s.get("error", ""))
end, used = time.monotonic(), cpu() - cpu0
r = s["result"]
saving = saving or end
print(f"{end - start:.3f} {used:.2f} {saving - t0:.2f} {end - saving:.2f} {r['created'] + r['updated']} {r['files']} {r['assets']} {r['failed']}")
PY
  local rc=$?
  kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  : > "$WORK/cms.pid"
  return $rc
}

# One wget mirror into an empty directory: prints its seconds, its CPU
# seconds and the number of files it fetched.
wget_round() {
  local dir="$WORK/mirror$1" t1 t2
  mkdir "$dir"
  TIMEFORMAT='%U %S'
  t1=$(now)
  { time (cd "$dir" && "${WGET_PIN[@]}" wget --mirror --page-requisites --convert-links --no-host-directories --quiet \
    "http://127.0.0.1:$SITE_PORT/" || true); } 2>"$WORK/wget.cpu"
  t2=$(now)
  echo "$(awk -v a="$t1" -v b="$t2" 'BEGIN { printf "%.3f", b - a }') $(awk '{ printf "%.2f", $1 + $2 }' "$WORK/wget.cpu") $(find "$dir" -type f | wc -l)"
}

# The sides alternate over the rounds (which goes first rotates too),
# since wget's own time moves by half from run to run on a shared machine;
# each figure is the median over the rounds, the ratio the median of the
# rounds' ratios.
: > "$WORK/rounds"
SIDES=(wget import); [ -n "${OLD_BIN:-}" ] && SIDES+=(before)
for round in $(seq "$ROUNDS"); do
  declare -A OUT=()
  n=${#SIDES[@]}
  for k in $(seq 0 $((n - 1))); do
    side=${SIDES[$(((k + round - 1) % n))]}
    case $side in
      wget) OUT[wget]=$(wget_round "$round") ;;
      import) OUT[import]=$(import_round "$round" "$BIN" new) ;;
      before) OUT[before]=$(import_round "$round" "$OLD_BIN" old) ;;
    esac
  done
  load=$(cut -d' ' -f1 /proc/loadavg)
  read -r ws wc wf <<< "${OUT[wget]}"
  line="$ws $wc $wf $load"
  for side in import before; do
    [ -n "${OUT[$side]:-}" ] || continue
    line="$line ${OUT[$side]}"
    read -r is ic il isv ip ifl ia ifa <<< "${OUT[$side]}"
    awk -v r="$round" -v s="$side" -v is="$is" -v ic="$ic" -v il="$il" -v isv="$isv" -v ws="$ws" -v wc="$wc" -v load="$load" 'BEGIN {
      printf "round %d: %s %.2f s (loading %.2f, saving %.2f; CPU %.2f s), wget %.2f s (CPU %.2f s): %.2f (load %s)\n",
        r, s, is, il, isv, ic, ws, wc, is / ws, load }'
    echo "  $side: $ip pages, $ifl files, $ia assets, $ifa failed; wget: $wf files"
  done
  echo "$line" >> "$WORK/rounds"
done
# Columns: wget seconds, CPU, files, load, then each import side's eight figures.
col() { rounds_col "$WORK/rounds" "$1"; }
ratio() { rounds_ratio "$WORK/rounds" "$1" "$2"; }
echo "median of $ROUNDS rounds (load $(col 4) median, $(rounds_range "$WORK/rounds" 4)):"
echo "wget:   $(col 1) s (CPU $(col 2) s)"
c=5
for side in import before; do
  [ "$side" = before ] && [ -z "${OLD_BIN:-}" ] && continue
  echo "$side: $(col $c) s (server CPU $(col $((c + 1))) s; loading $(col $((c + 2))) s, saving $(col $((c + 3))) s)"
  awk -v r="$(ratio $c 1)" -v s="$side" 'BEGIN { printf "%s/wget: %.2f (median of the rounds ratios; goal at most 1.5)\n", s, r }'
  c=$((c + 8))
done
[ -n "${OLD_BIN:-}" ] && awk -v r="$(ratio 5 13)" 'BEGIN { printf "import/before: %.2f (median of the rounds ratios)\n", r }'
exit 0
