#!/usr/bin/env bash
# The CSV exchange of entries at scale, each next to a plain tool doing the
# least of the same work in the same run:
# - a dry-run import of 50,000 rows of 8 columns (about 20 MB) through the
#   route (upload, parse, convert every value, plan against the entries),
#   next to Python's csv module reading the same file into lists;
# - the export of the same 50,000 entries through the route, next to the
#   sqlite3 command writing the same rows as CSV from the database file.
# Each time is the median of REPS runs. Needs python3 and sqlite3 (Debian
# package sqlite3); builds Release into build-bench.
# Usage: bench/csv.sh [rows, default 50000]
set -euo pipefail
cd "$(dirname "$0")/.."
ROWS=${1:-50000}
REPS=${REPS:-3}
PORT=${CMS_PORT:-18097}
command -v sqlite3 >/dev/null || { echo "missing sqlite3 (apt-get install sqlite3)" >&2; exit 1; }

. bench/lib.sh
build_bench_targets korvanecms

WORK=$(mktemp -d)
CMS_PID=""
cleanup() {
  [ -n "$CMS_PID" ] && kill "$CMS_PID" 2>/dev/null && wait "$CMS_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

TOKEN=$(build-bench/korvanecms -data "$WORK/data" -create-token bench 2>/dev/null)
KR_RATE_LIMIT=0 build-bench/korvanecms -data "$WORK/data" -addr "127.0.0.1:$PORT" 2>/dev/null &
CMS_PID=$!
for _ in $(seq 50); do
  build-bench/korvanecms -healthcheck -addr "127.0.0.1:$PORT" 2>/dev/null && break
  sleep 0.1
done
geo_off "http://127.0.0.1:$PORT" "$TOKEN"
BASE="http://127.0.0.1:$PORT"
api() {  # method path body
  curl -sf -X "$1" -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' --data "$3" "$BASE$2"
}
api PUT /api/v1/geo '{"enabled":false}' >/dev/null
api POST /api/v1/collections '{"name":"Produkte","slug":"produkte","fields":[
  {"name":"titel","type":"text"},{"name":"preis","type":"number"},{"name":"aktiv","type":"boolean"},
  {"name":"datum","type":"date"},{"name":"farbe","type":"color"},{"name":"kategorie","type":"text"},
  {"name":"menge","type":"number"},{"name":"beschreibung","type":"markdown"}]}' >/dev/null

python3 - "$ROWS" > "$WORK/rows.csv" <<'PY'
import csv, sys
w = csv.writer(sys.stdout, lineterminator="\n")
w.writerow(["titel", "preis", "aktiv", "datum", "farbe", "kategorie", "menge", "beschreibung"])
text = ("Ein Satz über das Produkt, mit \"Anführungszeichen\", Kommas; und genug Text, "
        "dass eine Zeile so lang ist wie in einer echten Liste. ") * 3
for i in range(int(sys.argv[1])):
    w.writerow([f"Produkt {i}", f"{i % 997},{i % 100:02d}", "ja" if i % 2 else "nein",
                f"{1 + i % 28:02d}.{1 + i % 12:02d}.2025", f"#{i % 256:02x}{(i * 7) % 256:02x}{(i * 13) % 256:02x}",
                f"Kategorie {i % 40}", str(i % 500), text + str(i)])
PY
SIZE=$(stat -c %s "$WORK/rows.csv")

import() {  # query -> seconds; fails unless the answer is 200
  curl -s -o "$WORK/answer.json" -w '%{http_code} %{time_total}\n' -H "Authorization: Bearer $TOKEN" \
    -F "file=@$WORK/rows.csv;type=text/csv" "$BASE/api/v1/collections/produkte/import$1" |
    awk -v a="$WORK/answer.json" '$1 != 200 { system("head -c 400 " a " >&2"); exit 1 } { print $2 }'
}

DRY=$(for _ in $(seq "$REPS"); do import "?dry_run=1"; done | median)
PY_READ=$(for _ in $(seq "$REPS"); do
  python3 -c 'import csv, sys, time
t = time.perf_counter()
with open(sys.argv[1], newline="", encoding="utf-8") as f:
    rows = list(csv.reader(f))
print(time.perf_counter() - t)' "$WORK/rows.csv"
done | median)

import "" >/dev/null
COUNT=$(sqlite3 "$WORK/data/korvane.db" "SELECT COUNT(*) FROM collection_items")
[ "$COUNT" = "$ROWS" ] || { echo "the import wrote $COUNT entries, not $ROWS" >&2; exit 1; }

EXPORT=$(for _ in $(seq "$REPS"); do
  curl -sf -o "$WORK/export.csv" -w '%{time_total}\n' -H "Authorization: Bearer $TOKEN" \
    "$BASE/api/v1/collections/produkte/export"
done | median)
COLS=""
for f in titel preis aktiv datum farbe kategorie menge beschreibung; do COLS+="${COLS:+, }json_extract(data, '\$.$f')"; done
SQLITE=$(for _ in $(seq "$REPS"); do
  s=$(date +%s.%N)
  sqlite3 -csv -header "$WORK/data/korvane.db" "SELECT id, $COLS FROM collection_items ORDER BY sort, id" > "$WORK/sqlite.csv"
  e=$(date +%s.%N)
  awk -v s="$s" -v e="$e" 'BEGIN { print e - s }'
done | median)
[ "$(wc -l < "$WORK/export.csv")" -gt "$ROWS" ] || { echo "the export is short" >&2; exit 1; }

awk -v rows="$ROWS" -v size="$SIZE" -v dry="$DRY" -v py="$PY_READ" -v ex="$EXPORT" -v sq="$SQLITE" 'BEGIN {
  printf "rows %d, file %.1f MB\n", rows, size / 1e6
  printf "dry-run import  %8.3f s   python3 csv read %8.3f s   ratio %.2f\n", dry, py, dry / py
  printf "export          %8.3f s   sqlite3 -csv     %8.3f s   ratio %.2f\n", ex, sq, ex / sq
}'
