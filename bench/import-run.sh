#!/usr/bin/env bash
# A website import next to a wget mirror of the same site, in one run: a
# 300-page site on loopback (pages linking each other, 600 GIF and SVG images,
# two per page, for which no resized variants are made, and 20 stylesheets,
# four per page, served by nginx), imported by the program
# (POST /api/v1/import/run with every page, polled until it ends) and fetched
# by
#   wget --mirror --page-requisites --convert-links --no-host-directories
# into an empty directory. Prints both times, the CPU time each used (the
# server's user+sys over the import, wget's own) and the ratio import/wget;
# the goal is at most 1.5 (the import also stores every page, file and
# stylesheet, and makes each durable before its row commits).
# Needs wget and nginx (Debian packages wget, nginx-light) and python3; builds
# Release into build-bench.
# Usage: bench/import-run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
SITE_PORT=${SITE_PORT:-18097}
CMS_PORT=${CMS_PORT:-18098}
PAGES=${PAGES:-300}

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
now() { echo "$EPOCHREALTIME"; }  # the import is timed inside the poller, from its request on

RES=$(python3 - "$API" "$TOKEN" "http://127.0.0.1:$SITE_PORT" "$PAGES" "$CMS_PID" <<'PY'
import json, os, sys, time, urllib.request
api, token, base, n, pid = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
def cpu():  # the server's user+sys seconds
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(f[11]) + int(f[12])) / os.sysconf("SC_CLK_TCK")
h = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
site = json.dumps({"title": "Bench", "domains": "bench.test"}).encode()
root = json.load(urllib.request.urlopen(urllib.request.Request(api + "/sites", site, h)))["id"]
urls = [base + "/"] + [f"{base}/p{i}.html" for i in range(1, n)]
body = json.dumps({"base": base + "/", "urls": urls, "target_page_id": root, "overwrite": True}).encode()
start, cpu0 = time.monotonic(), cpu()
job = json.load(urllib.request.urlopen(urllib.request.Request(api + "/import/run", body, h)))
t0, saving = time.monotonic(), None
while True:
    time.sleep(0.01)  # the end is seen at most this late
    s = json.load(urllib.request.urlopen(urllib.request.Request(f"{api}/import/jobs/{job['id']}?log_since=100000", None, h)))
    if saving is None and s.get("phase_code") == "import.phaseCreate":
        saving = time.monotonic()
    if s["status"] != "running":
        break
if s["status"] != "done":
    sys.exit("import ended " + s["status"] + ": " + s.get("error", ""))
end, used = time.monotonic(), cpu() - cpu0
r = s["result"]
load = f"loading {saving - t0:.2f} s, saving {end - saving:.2f} s; " if saving else ""
print(f"{end - start:.2f} server CPU {used:.2f} s; {load}{r['created'] + r['updated']} pages, {r['files']} files, {r['assets']} assets, {r['failed']} failed")
PY
)
SECS=${RES%% *}; RES=${RES#* }
T1=$(now)
mkdir "$WORK/mirror"
TIMEFORMAT='%U %S'
{ time (cd "$WORK/mirror" && wget --mirror --page-requisites --convert-links --no-host-directories --quiet \
  "http://127.0.0.1:$SITE_PORT/" || true); } 2>"$WORK/wget.cpu"
T2=$(now)
echo "import: $SECS s ($RES)"
echo "wget:   $(awk -v a="$T1" -v b="$T2" 'BEGIN { printf "%.2f", b - a }') s (CPU $(awk '{ printf "%.2f", $1 + $2 }' "$WORK/wget.cpu") s; $(find "$WORK/mirror" -type f | wc -l) files)"
awk -v s="$SECS" -v b="$T1" -v c="$T2" 'BEGIN { printf "import/wget: %.2f\n", s / (c - b) }'
