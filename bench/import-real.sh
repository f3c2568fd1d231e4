#!/usr/bin/env bash
# A real website scanned and imported next to a wget mirror of it, in one
# run: a documentation site from a Debian package (by default sqlite3-doc,
# 766 pages with their stylesheet and images, 30 MB), served by nginx on
# loopback. The program scans it (POST /api/v1/import/scan with crawling
# on), then imports every page the scan lists (POST /api/v1/import/run),
# into a fresh data directory each round; wget fetches it with
#   wget --mirror --page-requisites --convert-links --no-host-directories
# into an empty directory. The two alternate over ROUNDS rounds. Prints per
# round and as medians the seconds of scan plus run and of wget, the ratio
# import/wget (the goal is at most 1), the server's CPU seconds (user+sys)
# over scan and run, and its peak resident memory (VmHWM) over the round,
# next to the size of the site's HTML, and the load.
# OLD_BIN, the korvanecms of another revision, imports in the same rounds as
# a third side (before and after in one run; the order of the sides rotates
# from round to round). On a shared machine pin the sides to their own cores:
# CMS_CPUS for the program and its poller, WGET_CPUS for wget (the same
# cores as the program's, so that both sides get the same machine), SITE_CPUS
# for nginx, e.g. CMS_CPUS=7-8 WGET_CPUS=7-8 SITE_CPUS=9.
# Needs wget, nginx (nginx-light) and python3; builds Release into
# build-bench, or runs the program named by BIN.
# Usage: [ROUNDS=3] [SITE=/usr/share/doc/sqlite3] [BIN=...] [OLD_BIN=...] bench/import-real.sh
set -euo pipefail
cd "$(dirname "$0")/.."
SITE=${SITE:-/usr/share/doc/sqlite3}
SITE_PORT=${SITE_PORT:-18107}
CMS_PORT=${CMS_PORT:-18108}
ROUNDS=${ROUNDS:-3}
CMS_PIN=(); [ -n "${CMS_CPUS:-}" ] && CMS_PIN=(taskset -c "$CMS_CPUS")
WGET_PIN=(); [ -n "${WGET_CPUS:-}" ] && WGET_PIN=(taskset -c "$WGET_CPUS")
SITE_PIN=(); [ -n "${SITE_CPUS:-}" ] && SITE_PIN=(taskset -c "$SITE_CPUS")
[ -d "$SITE" ] || { echo "missing $SITE (apt-get install sqlite3-doc)" >&2; exit 1; }
command -v wget >/dev/null || { echo "missing wget (apt-get install wget)" >&2; exit 1; }
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || { echo "missing nginx (apt-get install nginx-light)" >&2; exit 1; }

. bench/lib.sh
if [ -z "${BIN:-}" ]; then
  build_bench_targets korvanecms
  BIN=build-bench/korvanecms
fi

bench_workdir
chmod 755 "$WORK"
mkdir -p "$WORK/logs"
cat > "$WORK/nginx.conf" <<CONF
worker_processes 2;
pid $WORK/nginx.pid;
error_log $WORK/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  default_type application/octet-stream;
  types { text/html html; text/css css; text/javascript js; image/gif gif; image/png png; image/jpeg jpg;
          image/svg+xml svg; }
  server {
    listen 127.0.0.1:$SITE_PORT;
    root $SITE;
  }
}
CONF
"${SITE_PIN[@]}" "$NGINX" -p "$WORK" -c "$WORK/nginx.conf"
PIDS="$PIDS $(sleep 0.3; cat "$WORK/nginx.pid")"
HTML_MB=$(find "$SITE/" -name '*.html' -printf '%s\n' | awk '{ s += $1 } END { printf "%.1f", s / 1048576 }')

# One scan and import by the program $2 into a fresh data directory.
# Every round writes into directories of its own, kept until the end: the
# disk's no-journal ext4 scans the inodes freed in the last minutes on each
# file it creates, so that removing a round's files slowed the next one.
import_round() {
  local data="$WORK/data$1-$3" bin=$2 token pid
  token=$("$bin" -data "$data" -create-token bench 2>/dev/null)
  KR_RATE_LIMIT=0 "${CMS_PIN[@]}" "$bin" -data "$data" -addr "127.0.0.1:$CMS_PORT" 2>/dev/null &
  pid=$!
  for _ in $(seq 100); do
    "$bin" -healthcheck -addr "127.0.0.1:$CMS_PORT" 2>/dev/null && break
    sleep 0.05
  done
  geo_off "http://127.0.0.1:$CMS_PORT" "$token"
  "${CMS_PIN[@]}" python3 - "127.0.0.1:$CMS_PORT" "$token" "http://127.0.0.1:$SITE_PORT" "$pid" <<'PY'
import http.client, json, os, sys, time
addr, token, base, pid = sys.argv[1:5]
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
saving = None
def wait(job):
    global saving
    while True:
        time.sleep(0.01)
        s = call("GET", f"/import/jobs/{job['id']}?log_since=100000")
        if saving is None and s.get("phase_code") == "import.phaseCreate":
            saving = time.monotonic()
        if s["status"] != "running":
            if s["status"] != "done":
                sys.exit("job ended " + s["status"] + ": " + s.get("error", ""))
            return s
root = call("POST", "/sites", json.dumps({"title": "Bench", "domains": "bench.test"}))["id"]
start, cpu0 = time.monotonic(), cpu()
scan = wait(call("POST", "/import/scan", json.dumps({"url": base + "/", "crawl": True, "max_pages": 5000})))
scanned = time.monotonic()
urls = [p["url"] for p in scan["result"]["pages"] if not p.get("excluded")]
body = json.dumps({"base": base + "/", "urls": urls, "target_page_id": root, "overwrite": True})
run = wait(call("POST", "/import/run", body))
end, cpu1 = time.monotonic(), cpu()
hwm = [l for l in open(f"/proc/{pid}/status") if l.startswith("VmHWM")][0].split()[1]
r = run["result"]
print(f"{end - start:.3f} {scanned - start:.3f} {end - (saving or end):.3f} {int(hwm) / 1024:.0f} {len(urls)} {r['created'] + r['updated']} {r['files']} {r['assets']} {r['failed']} {cpu1 - cpu0:.2f}")
PY
  local rc=$?
  kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  return $rc
}

wget_round() {
  local dir="$WORK/mirror$1" t1 t2
  mkdir "$dir"
  t1=$EPOCHREALTIME
  (cd "$dir" && "${WGET_PIN[@]}" wget --mirror --page-requisites --convert-links --no-host-directories --quiet \
    "http://127.0.0.1:$SITE_PORT/" || true)
  t2=$EPOCHREALTIME
  echo "$(awk -v a="$t1" -v b="$t2" 'BEGIN { printf "%.3f", b - a }') $(find "$dir" -type f | wc -l)"
}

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
  read -r ws wf <<< "${OUT[wget]}"
  line="$ws $wf $load"
  for side in import before; do
    [ -n "${OUT[$side]:-}" ] || continue
    line="$line ${OUT[$side]}"
    read -r is ss sv hwm found pages files assets failed cpu <<< "${OUT[$side]}"
    echo "round $round: $side scan+import $is s (scan $ss s, saving $sv s; CPU $cpu s; peak $hwm MB; $found pages found, $pages imported," \
         "$files files, $assets assets, $failed failed), wget $ws s ($wf files): $(awk -v a="$is" -v b="$ws" 'BEGIN { printf "%.2f", a / b }')" \
         "(load $load)"
  done
  echo "$line" >> "$WORK/rounds"
done
# Columns: wget seconds, files, load, then each import side's ten figures.
col() { rounds_col "$WORK/rounds" "$1"; }
ratio() { rounds_ratio "$WORK/rounds" "$1" "$2"; }
echo "median of $ROUNDS rounds on $SITE ($HTML_MB MB of HTML; load $(col 3) median, $(rounds_range "$WORK/rounds" 3)):"
echo "wget:        $(col 1) s"
c=4
for side in import before; do
  [ "$side" = before ] && [ -z "${OLD_BIN:-}" ] && continue
  echo "$side: scan+import $(col $c) s (scan $(col $((c + 1))) s, saving $(col $((c + 2))) s, CPU $(col $((c + 9))) s), peak resident memory $(col $((c + 3))) MB"
  awk -v r="$(ratio $c 1)" -v s="$side" 'BEGIN { printf "%s/wget: %.2f (median of the rounds ratios; goal at most 1)\n", s, r }'
  c=$((c + 10))
done
[ -n "${OLD_BIN:-}" ] && awk -v r="$(ratio 4 14)" 'BEGIN { printf "import/before: %.2f (median of the rounds ratios)\n", r }'
exit 0
