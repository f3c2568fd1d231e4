#!/usr/bin/env bash
# Push to a peer instance next to curl uploading the same kind of bundle, in
# one run, on loopback: an instance with 1 GiB of media in 1,024 files is
# pushed (POST /api/v1/bundle/push: the check, the export into a spool file,
# the streamed upload and the peer's import, polled until done) to a fresh
# peer, and its bundle (GET /api/v1/bundle) is uploaded with
# curl (streamed from the file) to the POST /api/v1/bundle of a second
# fresh peer with that peer's write token, so that both peers do the same
# import. Prints both times and the ratio (goal: push at most 1.5 times
# curl's time), what each includes, the push's phases and the machine load.
# Needs sqlite3, python3 and curl; builds Release into build-bench unless
# KR_BIN names a program to use instead.
# Usage: bench/sync-push.sh [MiB of media, default 1024]
set -euo pipefail
cd "$(dirname "$0")/.."
MIB=${1:-1024}
FILES=1024
PORT_A=${PORT_A:-18195}
PORT_B=${PORT_B:-18196}
PORT_C=${PORT_C:-18197}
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

# The source: a few pages and the media as files of random bytes.
TOKEN_A=$("$BIN" -data "$WORK/a" -create-token bench | awk '{print $NF}')
sqlite3 "$WORK/a/korvane.db" "INSERT INTO pages (id, slug, title, created_at, updated_at) VALUES (1, '', 'Home', 1, 1);"
mkdir -p "$WORK/a/media/bench"
PER=$((MIB * 1024 / FILES))
for i in $(seq 1 $FILES); do head -c "${PER}K" /dev/urandom > "$WORK/a/media/bench/f$i.bin"; done
BYTES=$(du -sb "$WORK/a/media" | cut -f1)
TOKEN_B=$("$BIN" -data "$WORK/b" -create-token bench | awk '{print $NF}')
TOKEN_C=$("$BIN" -data "$WORK/c" -create-token bench | awk '{print $NF}')

for x in "a $PORT_A" "b $PORT_B" "c $PORT_C"; do
  set -- $x
  "$BIN" -data "$WORK/$1" -addr "127.0.0.1:$2" -cache-mb 0 -rate-limit 0 >/dev/null 2>&1 & PIDS="$PIDS $!"
done
for port in $PORT_A $PORT_B $PORT_C; do
  for _ in $(seq 300); do curl -sf "http://127.0.0.1:$port/healthz" >/dev/null && break; sleep 0.1; done
done
geo_off "http://127.0.0.1:$PORT_A" "$TOKEN_A"; geo_off "http://127.0.0.1:$PORT_B" "$TOKEN_B"
geo_off "http://127.0.0.1:$PORT_C" "$TOKEN_C"

# An admin session on the source (the push is for sessions only): the
# first-run setup signs the new account in.
A="http://127.0.0.1:$PORT_A"
curl -sf -c "$WORK/jar" -H 'Content-Type: application/json' \
  -d '{"username":"admin","password":"bench password 1234"}' "$A/api/v1/auth/setup" >/dev/null
curl -sf -H "Authorization: Bearer $TOKEN_A" -o "$WORK/bundle.krb" "$A/api/v1/bundle"
sync

t0=$(now)
curl -sf -b "$WORK/jar" -H 'X-KR-CSRF: 1' -H 'Content-Type: application/json' \
  -d "{\"url\":\"http://127.0.0.1:$PORT_B\",\"token\":\"$TOKEN_B\"}" "$A/api/v1/bundle/push" >/dev/null
# The phases as the state reports them, for the breakdown printed below.
T_UPLOAD=""; T_IMPORT=""
while :; do
  state=$(curl -sf -b "$WORK/jar" "$A/api/v1/bundle/push")
  case "$state" in
    *'"phase":"upload"'*) [ -n "$T_UPLOAD" ] || T_UPLOAD=$(now) ;;
    *'"phase":"import"'*) [ -n "$T_UPLOAD" ] || T_UPLOAD=$(now); [ -n "$T_IMPORT" ] || T_IMPORT=$(now) ;;
  esac
  case "$state" in *'"status":"running"'*) sleep 0.02 ;; *) break ;; esac
done
t1=$(now)
[ -n "$T_UPLOAD" ] || T_UPLOAD=$t1; [ -n "$T_IMPORT" ] || T_IMPORT=$t1
case "$state" in *'"status":"done"'*) ;; *) echo "push failed: $state" >&2; exit 1 ;; esac
# Both sides start with the disk's write-back done (not timed).
sync
tc=$(now)
# --data-binary @file would hold the whole file in memory (curl refuses a
# 1 GiB one); -T streams the same bytes with the same Content-Length.
curl -sf -H "Authorization: Bearer $TOKEN_C" -H 'Content-Type: application/zip' -H 'Expect:' -X POST \
  -T "$WORK/bundle.krb" -o /dev/null "http://127.0.0.1:$PORT_C/api/v1/bundle"
t2=$(now)

PUSH=$(python3 -c "print(f'{$t1 - $t0:.2f}')"); CURL=$(python3 -c "print(f'{$t2 - $tc:.2f}')")
echo "media: $BYTES bytes in $FILES files; load: $(uptime | sed 's/.*load average: //')"
echo "push $PUSH s   curl upload $CURL s   ratio $(python3 -c "print(f'{$PUSH / $CURL:.2f}')") (goal <= 1.5)"
echo "  push: from POST /api/v1/bundle/push to the state \"done\" (peer check, export into the spool file, upload, peer import);"
python3 -c "print(f'        check+export {$T_UPLOAD - $t0:.2f} s, upload {$T_IMPORT - $T_UPLOAD:.2f} s, peer import after the last byte {$t1 - $T_IMPORT:.2f} s (phases as polled every 20 ms)')"
echo "  curl: upload of the bundle file written beforehand (not timed) until the peer's answer (upload and peer import)"
