#!/usr/bin/env bash
# Memory and disk of bundle uploads that unpack to far more than they are:
# a pages table of 400 MiB (deflated about 90 times), a manifest of 300 MiB
# (about 1,000 times) and two media entries of 1 GiB of zeros each. Each is
# uploaded once (POST /api/v1/bundle) into an instance on loopback; printed
# are the answer, the server's peak resident memory (VmHWM, reset before each
# upload) and the data directory's growth, the largest seen while it ran.
# The bundles are made here, streamed through zlib; nothing is committed.
# Needs python3 and curl; builds Release into build-bench unless BIN is set.
# Usage: [BIN=path/to/korvanecms] bench/bundle-bounds.sh
set -euo pipefail
cd "$(dirname "$0")/.."
PORT=${PORT:-18097}
. bench/lib.sh
need_tools python3 curl
if [ -z "${BIN:-}" ]; then
  build_bench_targets korvanecms
  BIN=build-bench/korvanecms
fi
bench_workdir

python3 - "$WORK" <<'PY'
import os, random, sys, zipfile
work = sys.argv[1]
manifest = b'{"format":"korvanecms-bundle","version":1,"schema":1}'

def deflated(name):
    info = zipfile.ZipInfo(name)
    info.compress_type = zipfile.ZIP_DEFLATED
    return info

def bundle(name, entries):
    with zipfile.ZipFile(os.path.join(work, name), "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        z.writestr("manifest.json", manifest)
        for entry, chunks in entries:
            with z.open(deflated(entry), "w", force_zip64=True) as f:
                for c in chunks:
                    f.write(c)

def pages():
    # A website root and 10,000 pages, each with HTML of one random block of
    # 512 letters said 80 times: text that deflates about 90 times.
    rnd = random.Random(1)
    yield b'[{"id":1,"slug":"","title":"Home","created_at":1,"updated_at":1}'
    for i in range(2, 10002):
        block = "".join(rnd.choice("abcdefghijklmnopqrstuvwxyz ") for _ in range(512))
        yield (',{"id":%d,"parent_id":1,"slug":"p%d","title":"Page %d","html":"<p>%s</p>","created_at":1,"updated_at":1}'
               % (i, i, i, block * 80)).encode()
    yield b"]"

def repeat(piece, total):
    for _ in range(total // len(piece)):
        yield piece

bundle("table.krb", [("tables/pages.json", pages())])
with zipfile.ZipFile(os.path.join(work, "manifest.krb"), "w", zipfile.ZIP_DEFLATED) as z:
    with z.open(deflated("manifest.json"), "w", force_zip64=True) as f:
        f.write(b'{"format":"korvanecms-bundle","version":1,"pad":"')
        for c in repeat(b"x" * (1 << 20), 300 << 20):
            f.write(c)
        f.write(b'"}')
bundle("media.krb", [("media/a.bin", repeat(bytes(1 << 20), 1 << 30)), ("media/b.bin", repeat(bytes(1 << 20), 1 << 30))])
PY

TOKEN=$("$BIN" -data "$WORK/data" -create-token bench | awk '{print $NF}')
"$BIN" -data "$WORK/data" -addr "127.0.0.1:$PORT" -cache-mb 0 >"$WORK/server.log" 2>&1 & SERVER=$!; PIDS="$PIDS $SERVER"
for _ in $(seq 50); do curl -sf "http://127.0.0.1:$PORT/healthz" >/dev/null && break; sleep 0.1; done
geo_off "http://127.0.0.1:$PORT" "$TOKEN"

mb() { echo $(( $1 / 1048576 )); }
hwm() { awk '/VmHWM/ {print $2 * 1024}' "/proc/$SERVER/status"; }
echo "load $(cut -d' ' -f1-3 /proc/loadavg); unpacked sizes: table 400 MiB, manifest 300 MiB, media 2 GiB"
for b in table manifest media; do
  size=$(stat -c %s "$WORK/$b.krb")
  before=$(du -sb "$WORK/data" | cut -f1)
  echo 5 > "/proc/$SERVER/clear_refs"
  rss=$(awk '/VmRSS/ {print $2 * 1024}' "/proc/$SERVER/status")
  curl -s -H "Authorization: Bearer $TOKEN" -H "Expect:" -X POST -T "$WORK/$b.krb" -o "$WORK/answer" \
    -w '%{http_code}' "http://127.0.0.1:$PORT/api/v1/bundle" >"$WORK/status" & CURL=$!
  peak=$before
  while kill -0 "$CURL" 2>/dev/null; do
    d=$(du -sb "$WORK/data" 2>/dev/null | cut -f1 || echo 0)
    [ "${d:-0}" -gt "$peak" ] && peak=$d
    sleep 0.2
  done
  wait "$CURL" || true
  after=$(du -sb "$WORK/data" | cut -f1)
  printf '%-8s %8s KiB upload: %s %-40.40s peak RSS %s MB (from %s), disk +%s MB peak, +%s MB after\n' \
    "$b" "$((size / 1024))" "$(cat "$WORK/status")" "$(tr -d '\n' <"$WORK/answer" | cut -c1-120)" \
    "$(mb "$(hwm)")" "$(mb "$rss")" "$(mb $((peak - before)))" "$(mb $((after - before)))"
done
