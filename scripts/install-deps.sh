#!/usr/bin/env bash
# Installs the Debian 12 packages that building needs (`make run`).
# Idempotent: when everything is present it only asks dpkg and returns.
# With --test it also installs the Node.js test peers (`make test`), with
# --bench the peers the benchmarks measure against, with --fuzz the clang
# toolchain and libFuzzer runtime the fuzz targets link with.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build ccache make pkg-config git
  libgtest-dev libgmock-dev
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev
  libsqlite3-dev
  libssl-dev libcrypt-dev libcjose-dev libjansson-dev
  libre2-dev libutf8proc-dev libgumbo-dev
  libcmark-gfm-dev libcmark-gfm-extensions-dev
  libjpeg62-turbo-dev libpng-dev libwebp-dev libgif-dev
  libpugixml-dev libarchive-dev zlib1g-dev
  libmozjs-102-dev libcctz-dev tzdata libmimalloc-dev
  esbuild ca-certificates
  openssl python3-boto3 python3-aiosmtpd unzip
)

# Only the benchmarks build with Google Benchmark and compare against these
# peers; `make bench` asks for them.
BENCH_PACKAGES=(libbenchmark-dev wrk nginx-light python3-django python3-jinja2 libvips-tools cmark-gfm zip sqlite3 curl)
FUZZ_PACKAGES=(clang libclang-rt-14-dev binutils)
TEST_PEERS=0
for arg in "$@"; do
  case "$arg" in
    --test) TEST_PEERS=1 ;;
    --bench) PACKAGES+=("${BENCH_PACKAGES[@]}") ;;
    --fuzz) PACKAGES+=("${FUZZ_PACKAGES[@]}") ;;
    *) echo "install-deps: unknown option $arg" >&2; exit 2 ;;
  esac
done
# The storage tests' S3 peer and the sign-on tests' OpenID provider run on
# Node.js; a machine whose Node.js came from elsewhere (with its own npm)
# keeps it.
if [ "$TEST_PEERS" = 1 ] && ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi
# The importer's tests scan and import a real documentation website.
if [ "$TEST_PEERS" = 1 ]; then
  PACKAGES+=(sqlite3-doc)
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -ne 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
  fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The S3-compatible test server, the MCP client library and the OpenID
# provider, pinned by the committed lockfile: only the tests talk to them.
[ "$TEST_PEERS" = 1 ] || exit 0
PEERS="$(cd "$(dirname "$0")/.." && pwd)/tests/peers"
if [ ! -f "$PEERS/node_modules/s3rver/package.json" ] ||
   [ ! -f "$PEERS/node_modules/@modelcontextprotocol/sdk/package.json" ] ||
   [ ! -f "$PEERS/node_modules/oidc-provider/package.json" ]; then
  echo "install-deps: installing the test peers in tests/peers"
  (cd "$PEERS" && npm ci --no-audit --no-fund --loglevel=error)
fi
