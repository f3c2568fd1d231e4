#!/usr/bin/env bash
# Connected instances on loopback, in one run.
#
# Remote admin proxy: GET /api/v1/pages of instance B (50 pages) through
# instance A's proxy (an admin session with B selected) next to the same
# request straight to B with the connection's token, both under wrk
# (keep-alive, 64 connections). Prints both rates and the ratio (goal: the
# proxy at least 0.5 of the direct rate).
#
# On a shared machine, pin the servers and wrk to their own cores, e.g.
# SERVER_CPUS=0-3 WRK_CPUS=4-5.
# Needs wrk, curl and sqlite3; builds Release into build-bench.
# Usage: bench/sync-proxy.sh [seconds per wrk run, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."
DUR=${1:-10}
PORT_A=${PORT_A:-18097}
PORT_B=${PORT_B:-18098}
THREADS=${THREADS:-4}
SERVER_PIN=(); [ -n "${SERVER_CPUS:-}" ] && SERVER_PIN=(taskset -c "$SERVER_CPUS")
WRK_PIN=(); [ -n "${WRK_CPUS:-}" ] && WRK_PIN=(taskset -c "$WRK_CPUS")
. bench/lib.sh
need_tools wrk curl sqlite3
build_bench_targets korvanecms
BIN=build-bench/korvanecms

bench_workdir

wait_up() {
  for _ in $(seq 50); do curl -sf "http://127.0.0.1:$1/healthz" >/dev/null && return; sleep 0.1; done
  echo "instance on port $1 did not start" >&2; cat "$WORK"/*.log >&2 2>/dev/null; exit 1
}

# B: the peer, with a website of 50 pages.
TOKEN_B=$("$BIN" -data "$WORK/b" -create-token peer | awk '{print $NF}')
sqlite3 "$WORK/b/korvane.db" <<'SQL'
INSERT INTO pages (id, slug, title, created_at, updated_at) VALUES (1, '', 'Home', 1, 1);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 49)
INSERT INTO pages (parent_id, slug, title, html, created_at, updated_at)
SELECT 1, 'p' || i, 'Page ' || i, '<p>text</p>', 1, 1 FROM n;
SQL

# A: the instance the admin works in, with the connection to B. The row is
# written before A starts, its token in the unsealed form the store still
# reads, so that this half does not depend on the connection routes.
TOKEN_A=$("$BIN" -data "$WORK/a" -create-token unused | awk '{print $NF}')
sqlite3 "$WORK/a/korvane.db" \
  "INSERT INTO connections (id, name, url, token, created_at) VALUES (1, 'B', 'http://127.0.0.1:$PORT_B', '$TOKEN_B', 1);"

"${SERVER_PIN[@]}" "$BIN" -data "$WORK/b" -addr "127.0.0.1:$PORT_B" -rate-limit 0 >/dev/null 2>"$WORK/b.log" & PIDS="$PIDS $!"
"${SERVER_PIN[@]}" "$BIN" -data "$WORK/a" -addr "127.0.0.1:$PORT_A" -rate-limit 0 >/dev/null 2>"$WORK/a.log" & PIDS="$PIDS $!"
wait_up "$PORT_B"; wait_up "$PORT_A"
geo_off "http://127.0.0.1:$PORT_B" "$TOKEN_B"; geo_off "http://127.0.0.1:$PORT_A" "$TOKEN_A"

# The admin session on A (first-run setup from loopback), then the selection.
SESSION=$(curl -sf -D - -o /dev/null -H 'Content-Type: application/json' \
  -d '{"username":"admin","password":"bench-password"}' "http://127.0.0.1:$PORT_A/api/v1/auth/setup" |
  sed -n 's/^[Ss]et-[Cc]ookie: kr_session=\([^;]*\).*/\1/p')
[ -n "$SESSION" ] || { echo "no session from the first-run setup" >&2; exit 1; }
curl -sf -o /dev/null -H "Cookie: kr_session=$SESSION" -H 'X-KR-CSRF: 1' -H 'Content-Type: application/json' \
  -d '{"id":1}' "http://127.0.0.1:$PORT_A/api/v1/connections/select"
COOKIE="Cookie: kr_session=$SESSION; kr_remote=1"

# The same bytes both ways, or the comparison means nothing.
cmp -s <(curl -sf -H "$COOKIE" "http://127.0.0.1:$PORT_A/api/v1/pages") \
       <(curl -sf -H "Authorization: Bearer $TOKEN_B" "http://127.0.0.1:$PORT_B/api/v1/pages") ||
  { echo "the proxy's answer differs from the peer's" >&2; exit 1; }

rate() {  # url header -> requests per second
  "${WRK_PIN[@]}" wrk -t"$THREADS" -c64 -d"${DUR}s" -H "$2" "$1" | awk '/Requests\/sec/ {print $2}'
}
DIRECT=$(rate "http://127.0.0.1:$PORT_B/api/v1/pages" "Authorization: Bearer $TOKEN_B")
PROXY=$(rate "http://127.0.0.1:$PORT_A/api/v1/pages" "$COOKIE")
echo "GET /api/v1/pages straight to the peer: $DIRECT requests/s"
echo "GET /api/v1/pages through the proxy:    $PROXY requests/s"
awk -v p="$PROXY" -v d="$DIRECT" 'BEGIN { printf "proxy/direct: %.2f (goal >= 0.5)\n", p / d }'
