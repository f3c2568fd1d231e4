#!/usr/bin/env bash
# One client over loopback, keep-alive, the same tokens: the MCP tool
# get_page by numeric id (POST /mcp, tools/call) next to GET
# /api/v1/pages/{id}, in one run; prints the median and p99 latency of each
# and the ratio of the medians (goal: at most 2, since the MCP path does the
# same REST work plus JSON-RPC, validation and re-indenting).
# Needs wrk (Debian package wrk); builds Release into build-bench.
# Usage: bench/mcp.sh [seconds per run, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."
DUR=${1:-10}

command -v wrk >/dev/null || { echo "missing wrk (apt-get install wrk)" >&2; exit 1; }

. bench/lib.sh
build_bench_targets mcp_bench_server

WORK=$(mktemp -d)
PID=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -n "$PID" ] && { kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null || true; }
  rm -rf "$WORK"
}
trap cleanup EXIT

mkfifo "$WORK/in"
build-bench/bench/mcp_bench_server <"$WORK/in" >"$WORK/out" 2>/dev/null &
PID=$!
exec 3>"$WORK/in"
for _ in $(seq 300); do [ "$(wc -l <"$WORK/out")" -ge 3 ] && break; sleep 0.1; done
BASE=$(sed -n 1p "$WORK/out")
PAGE=$(sed -n 2p "$WORK/out")
TOKENS=$(sed -n 3p "$WORK/out" | sed 's/[^ ][^ ]*/"&"/g; s/ /,/g')
PORT=${BASE##*:}

# Both runs rotate through the same tokens: the endpoint admits 600 requests
# per token in 10 minutes. The host name keeps the kit's loopback check
# content.
cat >"$WORK/rest.lua" <<LUA
local tokens, n = {$TOKENS}, 0
request = function()
  n = n % #tokens + 1
  return wrk.format("GET", nil, {["Authorization"] = "Bearer " .. tokens[n]})
end
LUA
cat >"$WORK/mcp.lua" <<LUA
local tokens, n = {$TOKENS}, 0
local body = '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_page","arguments":{"page":"$PAGE"}}}'
request = function()
  n = n % #tokens + 1
  return wrk.format("POST", nil, {["Authorization"] = "Bearer " .. tokens[n], ["Content-Type"] = "application/json",
                                  ["Accept"] = "application/json, text/event-stream"}, body)
end
LUA

wrk -t1 -c1 -d"${DUR}s" --latency -s "$WORK/rest.lua" "http://localhost:$PORT/api/v1/pages/$PAGE" >"$WORK/rest.txt"
wrk -t1 -c1 -d"${DUR}s" --latency -s "$WORK/mcp.lua" "http://localhost:$PORT/mcp" >"$WORK/mcp.txt"
lat() { awk -v p="$2" '$1 == p {print $2}' "$1"; }
echo "REST GET /api/v1/pages/$PAGE: median $(lat "$WORK/rest.txt" 50%), p99 $(lat "$WORK/rest.txt" 99%)"
echo "MCP get_page:              median $(lat "$WORK/mcp.txt" 50%), p99 $(lat "$WORK/mcp.txt" 99%)"
if grep -q "Non-2xx" "$WORK/mcp.txt" "$WORK/rest.txt"; then echo "note: some answers were refusals (rate limit?)"; fi
to_us() { awk '{v=$1; if (v ~ /us$/) {sub(/us$/,"",v); print v} else if (v ~ /ms$/) {sub(/ms$/,"",v); print v*1000} else {sub(/s$/,"",v); print v*1000000}}'; }
R=$(lat "$WORK/rest.txt" 50% | to_us)
M=$(lat "$WORK/mcp.txt" 50% | to_us)
awk -v r="$R" -v m="$M" 'BEGIN { printf "mcp/rest median: %.2f\n", m / r }'
