#!/usr/bin/env bash
# A website scan with crawl next to a recursive wget of the same site, in one
# run: a 2,000-page site on loopback (pages of 30 KB with 20 links each, no
# sitemap, served by nginx), scanned by the program
# (POST /api/v1/import/scan with "crawl", polled until it ends) and fetched by
#   wget --recursive --level=8 --delete-after --no-directories --quiet
# Prints both times and the ratio scan/wget. The scan fetches 4 pages at a
# time, wget one, so the goal is a ratio of at most 1.
# Needs wget and nginx (Debian packages wget, nginx-light) and python3; builds
# Release into build-bench.
# Usage: bench/import-scan.sh
set -euo pipefail
cd "$(dirname "$0")/.."
SITE_PORT=${SITE_PORT:-18095}
CMS_PORT=${CMS_PORT:-18096}
PAGES=${PAGES:-2000}

command -v wget >/dev/null || { echo "missing wget (apt-get install wget)" >&2; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || { echo "missing nginx (apt-get install nginx-light)" >&2; exit 1; }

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

python3 - "$WORK/site" "$PAGES" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
os.makedirs(root)
filler = ("<p>" + "Lorem ipsum dolor sit amet, consectetur adipiscing elit. " * 8 + "</p>\n") * 60
for i in range(n):
    def href(j):
        return "/" if j == 0 else f"/p{j}.html"
    links = "".join(f'<li><a href="{href((i * 20 + k) % n)}">Page {(i * 20 + k) % n}</a></li>' for k in range(1, 21))
    html = f"<!doctype html><html><head><title>Page {i}</title></head><body><ul>{links}</ul>{filler}</body></html>"
    name = "index.html" if i == 0 else f"p{i}.html"
    with open(os.path.join(root, name), "w") as f:
        f.write(html[:30 * 1024] + "</body></html>")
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
  server {
    listen 127.0.0.1:$SITE_PORT;
    root $WORK/site;
  }
}
CONF
"$NGINX" -p "$WORK" -c "$WORK/nginx.conf"
NGINX_STARTED=1
TOKEN=$(build-bench/korvanecms -data "$WORK/data" -create-token bench 2>/dev/null)
KR_RATE_LIMIT=0 build-bench/korvanecms -data "$WORK/data" -addr "127.0.0.1:$CMS_PORT" 2>/dev/null &
CMS_PID=$!
for _ in $(seq 50); do
  build-bench/korvanecms -healthcheck -addr "127.0.0.1:$CMS_PORT" 2>/dev/null && break
  sleep 0.1
done
geo_off "http://127.0.0.1:$CMS_PORT" "$TOKEN"
for _ in $(seq 50); do
  python3 -c "import urllib.request; urllib.request.urlopen('http://127.0.0.1:$SITE_PORT/')" 2>/dev/null && break
  sleep 0.1
done

API="http://127.0.0.1:$CMS_PORT/api/v1"
now() { python3 -c 'import time; print(time.monotonic())'; }

T0=$(now)
ID=$(python3 - "$API" "$TOKEN" "http://127.0.0.1:$SITE_PORT/" <<'PY'
import json, sys, time, urllib.request
api, token, url = sys.argv[1:4]
h = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
body = json.dumps({"url": url, "crawl": True, "max_pages": 5000}).encode()
job = json.load(urllib.request.urlopen(urllib.request.Request(api + "/import/scan", body, h)))
while True:
    time.sleep(0.05)
    s = json.load(urllib.request.urlopen(urllib.request.Request(f"{api}/import/jobs/{job['id']}?log_since=100000", None, h)))
    if s["status"] != "running":
        break
if s["status"] != "done":
    sys.exit("scan ended " + s["status"] + ": " + s.get("error", ""))
print(job["id"], s["total"])
PY
)
T1=$(now)
(cd "$WORK" && wget --recursive --level=8 --delete-after --no-directories --quiet "http://127.0.0.1:$SITE_PORT/") || true
T2=$(now)
echo "scan:  $(awk -v a="$T0" -v b="$T1" 'BEGIN { printf "%.2f", b - a }') s (${ID#* } pages)"
echo "wget:  $(awk -v a="$T1" -v b="$T2" 'BEGIN { printf "%.2f", b - a }') s"
awk -v a="$T0" -v b="$T1" -v c="$T2" 'BEGIN { printf "scan/wget: %.2f\n", (b - a) / (c - b) }'
