# Shared by the benchmark scripts: build the given targets of the Release
# benchmark configuration in BENCH_BUILD (default build-bench), showing the
# build log only when it fails.
BENCH_BUILD=${BENCH_BUILD:-build-bench}
build_bench_targets() {
  local log
  log=$(mktemp)
  if ! { cmake -S . -B "$BENCH_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKR_TESTS=OFF -DKR_BENCH=ON &&
         cmake --build "$BENCH_BUILD" --target "$@"; } >"$log" 2>&1; then
    tail -30 "$log" >&2
    rm -f "$log"
    exit 1
  fi
  rm -f "$log"
}

# Ends the script when one of the named programs is missing.
need_tools() {
  local p
  for p in "$@"; do command -v "$p" >/dev/null || { echo "missing $p" >&2; exit 1; }; done
}

# A scratch directory in WORK, removed at exit after every process whose
# pid the script appends to PIDS has been stopped.
bench_workdir() {
  WORK=$(mktemp -d)
  PIDS=""
  trap bench_cleanup EXIT
}
bench_cleanup() {
  local p
  for p in $PIDS; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}

# Switches a started instance's country data off, so that its maintenance
# pass never reaches out to the registries: bench traffic stays on loopback.
# Usage: geo_off BASE_URL TOKEN
geo_off() {
  curl -sf -X PUT -H "Authorization: Bearer $2" -H 'Content-Type: application/json' \
    --data '{"enabled":false}' -o /dev/null "$1/api/v1/geo" || { echo "could not switch country data off at $1" >&2; exit 1; }
}

# Starts nginx serving the files of $WORK/www on 127.0.0.1:PORT (logs in
# $WORK/logs) as its packaged configuration has it: files go out with
# sendfile, the head in the file's first segment, as the program sends its
# media. Runs under "${SERVER_PIN[@]}" when that is set; NGINX names the
# program, and NGINX_STARTED is set for the caller's stop.
# Usage: start_static_nginx PORT
start_static_nginx() {
  cat > "$WORK/nginx.conf" <<CONF
worker_processes auto;
pid $WORK/nginx.pid;
error_log $WORK/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  default_type text/html;
  types { image/jpeg jpg; }
  server {
    listen 127.0.0.1:$1;
    root $WORK/www;
  }
}
CONF
  "${SERVER_PIN[@]}" "$NGINX" -p "$WORK" -c "$WORK/nginx.conf"
  NGINX_STARTED=1
}

# The median of the numbers on standard input, one per line.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# Over a file of rounds, one line a round: the median of column C, the
# median of column C over column D, and column C's range ("low-high").
rounds_col() { awk -v c="$2" '{ print $c }' "$1" | median; }
rounds_ratio() { awk -v c="$2" -v d="$3" '{ print $c / $d }' "$1" | median; }
rounds_range() { awk -v c="$2" '{ print $c }' "$1" | sort -g | sed -n '1p;$p' | paste -sd-; }
