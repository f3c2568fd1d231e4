#!/usr/bin/env bash
# 100 mails of 20 KB over STARTTLS to aiosmtpd (tests/peers/smtp_peer.py) on
# loopback: through our sendMail, then through Python's smtplib (one
# connection per mail, as sendMail makes), to the same server in one run.
# Needs python3-aiosmtpd and openssl (scripts/install-deps.sh); builds Release
# into build-bench. Usage: bench/mail.sh [COUNT, default 100] [BYTES, default 20480]
set -euo pipefail
cd "$(dirname "$0")/.."
COUNT=${1:-100}
BYTES=${2:-20480}
/usr/bin/python3 -c 'import aiosmtpd' 2>/dev/null || { echo "missing python3-aiosmtpd" >&2; exit 1; }

. bench/lib.sh
build_bench_targets mail_send

WORK=$(mktemp -d)
SRV_PID=""
cleanup() {
  [ -n "$SRV_PID" ] && kill "$SRV_PID" 2>/dev/null && wait "$SRV_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

(cd "$WORK" &&
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=bench-ca &&
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 &&
  printf 'subjectAltName=IP:127.0.0.1\n' > ext.cnf &&
  openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 -extfile ext.cnf) >/dev/null 2>&1

/usr/bin/python3 tests/peers/smtp_peer.py --record "$WORK/record.jsonl" --starttls --cert "$WORK/srv.pem" \
  --key "$WORK/srv.key" > "$WORK/peer.out" &
SRV_PID=$!
for _ in $(seq 100); do
  grep -q "listening on" "$WORK/peer.out" 2>/dev/null && break
  sleep 0.1
done
PORT=$(sed -n 's/.*listening on 127.0.0.1:\([0-9]*\).*/\1/p' "$WORK/peer.out")
[ -n "$PORT" ] || { echo "the SMTP peer did not start" >&2; exit 1; }

OURS=$(build-bench/bench/mail_send "$PORT" "$WORK/ca.pem" "$COUNT" "$BYTES" | awk '{ print $2 }')
PY=$(/usr/bin/python3 - "$PORT" "$WORK/ca.pem" "$COUNT" "$BYTES" <<'PY'
import smtplib, ssl, sys, time
from email.message import EmailMessage
port, ca, count, size = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
body = ("a" * 71 + "\n") * (size // 72 + 1)
ctx = ssl.create_default_context(cafile=ca)
t = time.monotonic()
for i in range(count):
    m = EmailMessage()
    m["From"], m["To"], m["Subject"] = "Bench <bench@example.test>", "rcpt@example.test", "Bench message"
    m.set_content(body[:size], cte="quoted-printable")
    with smtplib.SMTP("127.0.0.1", port, local_hostname="localhost", timeout=30) as s:
        s.starttls(context=ctx)
        s.ehlo("localhost")
        s.send_message(m)
print("%.3f" % (time.monotonic() - t))
PY
)
GOT=$(wc -l < "$WORK/record.jsonl")
[ "$GOT" -eq $((2 * COUNT)) ] || { echo "the peer received $GOT of $((2 * COUNT)) mails" >&2; exit 1; }
awk -v o="$OURS" -v p="$PY" -v n="$COUNT" -v b="$BYTES" 'BEGIN {
  printf "%d mails of %d bytes over STARTTLS: korvane %.2f s (%.1f ms/mail), smtplib %.2f s (%.1f ms/mail), ratio %.2f (smtplib time / ours)\n",
    n, b, o, 1000 * o / n, p, 1000 * p / n, p / o }'
