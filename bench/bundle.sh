#!/usr/bin/env bash
# Bundle export and import next to zip and unzip, in one run, on loopback:
# an instance with 5,000 pages, 5,000 entries and 2 GiB of media in 2,000
# files. The export (GET /api/v1/bundle) is compared with `zip -0 -r` of the
# same media directory, the import of that bundle into an empty instance
# (POST /api/v1/bundle: CRC checks, staging made durable, renames, the rows
# in one transaction, a backup of the empty instance first) with `unzip` of
# it into an empty directory. Prints MB/s of each and both ratios (goals: export at
# least 0.7 of zip's rate, import at least 0.5 of unzip's).
# Needs zip, unzip, sqlite3 and curl; builds Release into build-bench unless
# BIN names a built program. PAGES (default 5000) sets the pages and entries.
# Usage: [BIN=...] [PAGES=n] bench/bundle.sh [MiB of media, default 2048]
set -euo pipefail
cd "$(dirname "$0")/.."
MIB=${1:-2048}
FILES=2000
PORT_A=${PORT_A:-18095}
PORT_B=${PORT_B:-18096}
. bench/lib.sh
PAGES=${PAGES:-5000}
need_tools zip unzip sqlite3 curl
if [ -z "${BIN:-}" ]; then
  build_bench_targets korvanecms
  BIN=build-bench/korvanecms
fi

bench_workdir

now() { date +%s.%N; }
rate() { python3 -c "print(f'{$1 / 1048576 / ($3 - $2):.1f}')"; }

# The source instance: rows through SQL, media as files of random bytes.
TOKEN_A=$("$BIN" -data "$WORK/a" -create-token bench | awk '{print $NF}')
python3 - "$WORK/a/korvane.db" "$PAGES" <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
n = int(sys.argv[2])
db.execute("INSERT INTO pages (id, slug, title, created_at, updated_at) VALUES (1, '', 'Home', 1, 1)")
db.executemany("INSERT INTO pages (parent_id, slug, title, html, created_at, updated_at) VALUES (1, ?, ?, ?, 1, 1)",
               [(f"p{i}", f"Page {i}", "<p>" + "text " * 200 + "</p>") for i in range(n - 1)])
db.execute("INSERT INTO collections (id, slug, name, created_at, updated_at) VALUES (1, 'items', 'Items', 1, 1)")
db.executemany("INSERT INTO collection_items (collection_id, data, created_at, updated_at) VALUES (1, ?, 1, 1)",
               [('{"title":"Entry %d","text":"%s"}' % (i, "x" * 400),) for i in range(n)])
db.commit()
PY
mkdir -p "$WORK/a/media/bench"
PER=$((MIB * 1024 / FILES))
for i in $(seq 1 $FILES); do head -c "${PER}K" /dev/urandom > "$WORK/a/media/bench/f$i.bin"; done
BYTES=$(du -sb "$WORK/a/media" | cut -f1)

"$BIN" -data "$WORK/a" -addr "127.0.0.1:$PORT_A" -cache-mb 0 >/dev/null 2>&1 & PIDS="$PIDS $!"
TOKEN_B=$("$BIN" -data "$WORK/b" -create-token bench | awk '{print $NF}')
"$BIN" -data "$WORK/b" -addr "127.0.0.1:$PORT_B" -cache-mb 0 >/dev/null 2>&1 & PIDS="$PIDS $!"
for port in $PORT_A $PORT_B; do
  for _ in $(seq 50); do curl -sf "http://127.0.0.1:$port/healthz" >/dev/null && break; sleep 0.1; done
done
geo_off "http://127.0.0.1:$PORT_A" "$TOKEN_A"; geo_off "http://127.0.0.1:$PORT_B" "$TOKEN_B"

# Each timed step starts with nothing of the one before waiting to be
# written out (an untimed sync): the import makes its media durable before
# its commit and would otherwise also wait for the disk to write the files
# of the export and of zip, which the other steps never wait for.
sync; t0=$(now); curl -sf -H "Authorization: Bearer $TOKEN_A" -o "$WORK/site.krb" "http://127.0.0.1:$PORT_A/api/v1/bundle"; t1=$(now)
sync; t1=$(now); (cd "$WORK/a/media" && zip -q -0 -r "$WORK/media.zip" .); t2=$(now)
sync; t2=$(now); curl -sf -H "Authorization: Bearer $TOKEN_B" -H "Expect:" -X POST -T "$WORK/site.krb" -o /dev/null "http://127.0.0.1:$PORT_B/api/v1/bundle"; t3=$(now)
sync; t3=$(now); mkdir "$WORK/unzipped"; unzip -q "$WORK/site.krb" -d "$WORK/unzipped"; t4=$(now)

EXPORT=$(rate "$BYTES" "$t0" "$t1"); ZIP=$(rate "$BYTES" "$t1" "$t2")
IMPORT=$(rate "$BYTES" "$t2" "$t3"); UNZIP=$(rate "$BYTES" "$t3" "$t4")
echo "media: $BYTES bytes in $FILES files, $PAGES pages, $PAGES entries; load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "export  $EXPORT MB/s   zip -0 -r  $ZIP MB/s   ratio $(python3 -c "print(f'{$EXPORT / $ZIP:.2f}')") (goal >= 0.7)"
echo "import  $IMPORT MB/s   unzip      $UNZIP MB/s   ratio $(python3 -c "print(f'{$IMPORT / $UNZIP:.2f}')") (goal >= 0.5)"
