#!/usr/bin/env bash
# A website scan with crawl next to a recursive wget of the same site, in one
# run: a 2,000-page site on loopback (pages of 30 KB with 20 links each, no
# sitemap, served by Python's threading HTTP server), scanned by the program
# (POST /api/v1/import/scan with "crawl", polled until it ends) and fetched by
#   wget --recursive --level=8 --delete-after --no-directories --quiet
# Prints both times and the ratio scan/wget. The scan fetches 4 pages at a
# time, wget one, so the goal is a ratio of at most 1.
# Needs wget (Debian package wget) and python3; builds Release into build-bench.
# Usage: bench/import-scan.sh
set -euo pipefail
cd "$(dirname "$0")/.."
SITE_PORT=${SITE_PORT:-18095}
CMS_PORT=${CMS_PORT:-18096}
PAGES=${PAGES:-2000}

command -v wget >/dev/null || { echo "missing wget (apt-get install wget)" >&2; exit 1; }

. bench/lib.sh
build_bench_targets korvanecms

WORK=$(mktemp -d)
SITE_PID=""; CMS_PID=""
cleanup() {
  for p in $SITE_PID $CMS_PID; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

python3 - "$WORK/site" "$PAGES" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
os.makedirs(root)
filler = ("<p>" + "Lorem ipsum dolor sit amet, consectetur adipiscing elit. " * 8 + "</p>\n") * 60
for i in range(n):
    links = "".join(f'<li><a href="/p{(i * 20 + k) % n}.html">Page {(i * 20 + k) % n}</a></li>' for k in range(1, 21))
    html = f"<!doctype html><html><head><title>Page {i}</title></head><body><ul>{links}</ul>{filler}</body></html>"
    name = "index.html" if i == 0 else f"p{i}.html"
    with open(os.path.join(root, name), "w") as f:
        f.write(html[:30 * 1024] + "</body></html>")
PY

python3 -m http.server "$SITE_PORT" --bind 127.0.0.1 --directory "$WORK/site" >/dev/null 2>&1 &
SITE_PID=$!
TOKEN=$(build-bench/korvanecms -data "$WORK/data" -create-token bench 2>/dev/null)
KR_RATE_LIMIT=0 build-bench/korvanecms -data "$WORK/data" -addr "127.0.0.1:$CMS_PORT" 2>/dev/null &
CMS_PID=$!
for _ in $(seq 50); do
  build-bench/korvanecms -healthcheck -addr "127.0.0.1:$CMS_PORT" 2>/dev/null && break
  sleep 0.1
done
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
