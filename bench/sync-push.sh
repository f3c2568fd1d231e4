#!/usr/bin/env bash
# Push to a peer instance next to curl uploading the same kind of bundle, in
# one run, on loopback: an instance with 1 GiB of media in 1,024 files is
# pushed (POST /api/v1/bundle/push: the check, the export into a spool file,
# the streamed upload and the peer's import, polled until done) to a fresh
# peer, and its bundle (GET /api/v1/bundle, written beforehand) is uploaded
# with curl (streamed from the file) to the POST /api/v1/bundle of a second
# fresh peer with that peer's write token, so that both peers do the same
# import. The two sides alternate over ROUNDS rounds (default 3; which side
# goes first alternates too, each round with two new peers), so that a
# shared machine's drift slows both alike. Prints each round's times and
# the push's phases, then the medians and the median of the rounds' ratios
# (goal: push at most 1.5 times curl's time) with the machine load.
# On a shared machine, pin the servers and curl, e.g. SERVER_CPUS=0-1
# CLIENT_CPUS=2 (all three servers get SERVER_CPUS).
# Needs sqlite3, python3 and curl; builds Release into build-bench unless
# KR_BIN names a program to use instead.
# Usage: bench/sync-push.sh [MiB of media, default 1024]
set -euo pipefail
cd "$(dirname "$0")/.."
MIB=${1:-1024}
FILES=1024
ROUNDS=${ROUNDS:-3}
PORT_A=${PORT_A:-18195}
PORT_B=${PORT_B:-18196}
PORT_C=${PORT_C:-18197}
SERVER_PIN=(); [ -n "${SERVER_CPUS:-}" ] && SERVER_PIN=(taskset -c "$SERVER_CPUS")
CLIENT_PIN=(); [ -n "${CLIENT_CPUS:-}" ] && CLIENT_PIN=(taskset -c "$CLIENT_CPUS")
. bench/lib.sh
need_tools sqlite3 curl python3
if [ -n "${KR_BIN:-}" ]; then
  BIN=$KR_BIN
else
  build_bench_targets korvanecms
  BIN=build-bench/korvanecms
fi

bench_workdir

now() { date +%s.%N; }
start() {  # name port -> pid in STARTED
  "${SERVER_PIN[@]}" "$BIN" -data "$WORK/$1" -addr "127.0.0.1:$2" -cache-mb 0 -rate-limit 0 >/dev/null 2>&1 &
  STARTED=$!
  PIDS="$PIDS $STARTED"
  for _ in $(seq 300); do curl -sf "http://127.0.0.1:$2/healthz" >/dev/null && return; sleep 0.1; done
  echo "instance $1 did not start" >&2
  exit 1
}
stop() { kill "$1" 2>/dev/null && wait "$1" 2>/dev/null || true; }

# The source: a few pages and the media as files of random bytes.
TOKEN_A=$("$BIN" -data "$WORK/a" -create-token bench | awk '{print $NF}')
sqlite3 "$WORK/a/korvane.db" "INSERT INTO pages (id, slug, title, created_at, updated_at) VALUES (1, '', 'Home', 1, 1);"
mkdir -p "$WORK/a/media/bench"
PER=$((MIB * 1024 / FILES))
for i in $(seq 1 $FILES); do head -c "${PER}K" /dev/urandom > "$WORK/a/media/bench/f$i.bin"; done
BYTES=$(du -sb "$WORK/a/media" | cut -f1)
start a "$PORT_A"
A="http://127.0.0.1:$PORT_A"
geo_off "$A" "$TOKEN_A"
# An admin session on the source (the push is for sessions only): the
# first-run setup signs the new account in.
curl -sf -c "$WORK/jar" -H 'Content-Type: application/json' \
  -d '{"username":"admin","password":"bench password 1234"}' "$A/api/v1/auth/setup" >/dev/null
curl -sf -H "Authorization: Bearer $TOKEN_A" -o "$WORK/bundle.krb" "$A/api/v1/bundle"

# One push to a fresh peer on PORT_B: seconds, then the phases, into PUSH_LINE.
push() {
  local t0 t1 state T_UPLOAD="" T_IMPORT=""
  t0=$(now)
  curl -sf -b "$WORK/jar" -H 'X-KR-CSRF: 1' -H 'Content-Type: application/json' \
    -d "{\"url\":\"http://127.0.0.1:$PORT_B\",\"token\":\"$TOKEN_B\"}" "$A/api/v1/bundle/push" >/dev/null
  while :; do
    state=$(curl -sf -b "$WORK/jar" "$A/api/v1/bundle/push")
    case "$state" in
      *'"phase":"upload"'*) [ -n "$T_UPLOAD" ] || T_UPLOAD=$(now) ;;
      *'"phase":"import"'*) [ -n "$T_UPLOAD" ] || T_UPLOAD=$(now); [ -n "$T_IMPORT" ] || T_IMPORT=$(now) ;;
    esac
    case "$state" in *'"status":"running"'*) sleep 0.02 ;; *) break ;; esac
  done
  t1=$(now)
  case "$state" in *'"status":"done"'*) ;; *) echo "push failed: $state" >&2; exit 1 ;; esac
  [ -n "$T_UPLOAD" ] || T_UPLOAD=$t1; [ -n "$T_IMPORT" ] || T_IMPORT=$t1
  PUSH_LINE=$(python3 -c "print(f'{$t1 - $t0:.3f} {$T_UPLOAD - $t0:.3f} {$T_IMPORT - $T_UPLOAD:.3f} {$t1 - $T_IMPORT:.3f}')")
}
# curl's upload of the bundle file to a fresh peer on PORT_C: seconds.
# (--data-binary @file would hold the whole file in memory, and curl refuses
# a 1 GiB one; -T streams the same bytes with the same Content-Length.)
upload() {
  local t0 t1
  t0=$(now)
  "${CLIENT_PIN[@]}" curl -sf -H "Authorization: Bearer $TOKEN_C" -H 'Content-Type: application/zip' -H 'Expect:' \
    -X POST -T "$WORK/bundle.krb" -o /dev/null "http://127.0.0.1:$PORT_C/api/v1/bundle"
  t1=$(now)
  CURL_TIME=$(python3 -c "print(f'{$t1 - $t0:.3f}')")
}

: > "$WORK/rounds"
for round in $(seq "$ROUNDS"); do
  rm -rf "$WORK/b" "$WORK/c"
  TOKEN_B=$("$BIN" -data "$WORK/b" -create-token bench | awk '{print $NF}')
  TOKEN_C=$("$BIN" -data "$WORK/c" -create-token bench | awk '{print $NF}')
  start b "$PORT_B"; PID_B=$STARTED
  start c "$PORT_C"; PID_C=$STARTED
  geo_off "http://127.0.0.1:$PORT_B" "$TOKEN_B"; geo_off "http://127.0.0.1:$PORT_C" "$TOKEN_C"
  # Each side starts with the disk's write-back done (not timed).
  if [ $((round % 2)) -eq 1 ]; then
    sync; push; sync; upload
  else
    sync; upload; sync; push
  fi
  set -- $PUSH_LINE
  echo "$1 $CURL_TIME $2 $3 $4" >> "$WORK/rounds"
  awk -v r="$round" -v p="$1" -v c="$CURL_TIME" -v e="$2" -v u="$3" -v i="$4" -v load="$(cut -d' ' -f1 /proc/loadavg)" 'BEGIN {
    printf "round %d: push %.2f s (check+export %.2f, upload %.2f, peer import %.2f), curl %.2f s, ratio %.2f (load %s)\n",
      r, p, e, u, i, c, p / c, load }'
  stop "$PID_B"; stop "$PID_C"
done

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
col() { awk -v c="$1" '{ print $c }' "$WORK/rounds" | median; }
echo "media: $BYTES bytes in $FILES files; load: $(uptime | sed 's/.*load average: //')"
awk -v p="$(col 1)" -v c="$(col 2)" -v e="$(col 3)" -v u="$(col 4)" -v i="$(col 5)" \
    -v r="$(awk '{ print $1 / $2 }' "$WORK/rounds" | median)" -v n="$ROUNDS" 'BEGIN {
  printf "push %.2f s   curl upload %.2f s   (medians of %d rounds)\n", p, c, n
  printf "ratio %.2f (median of the rounds ratios; goal <= 1.5)\n", r
  printf "  push: from POST /api/v1/bundle/push to the state \"done\": peer check and export into the spool file %.2f s,\n", e
  printf "        upload %.2f s, peer import after the last byte %.2f s (medians; phases as polled every 20 ms)\n", u, i }'
echo "  curl: upload of the bundle file written beforehand (not timed) until the peer's answer (upload and peer import)"
