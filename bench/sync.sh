#!/usr/bin/env bash
# Connected instances: the push next to curl's upload of the same bundle
# (bench/sync-push.sh), then the remote admin proxy next to the peer answering
# directly (bench/sync-proxy.sh). Each prints its two figures and the ratio.
# Usage: bench/sync.sh [MiB of media for the push, default 1024] [seconds per wrk run, default 10]
set -euo pipefail
cd "$(dirname "$0")/.."
bash bench/sync-push.sh "${1:-1024}"
bash bench/sync-proxy.sh "${2:-10}"
