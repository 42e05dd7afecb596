#!/bin/sh
# Browser tests of kelpix serve: Debian's Chromium driven by playwright-core
# (tests/web), with a private sound server (null sink) for playback and
# recording, and a static HTTP server (in the test) for the reference files.
set -e
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=${KELPIX_WEB_BUILD:-build/test}
if [ ! -x "$BUILD/host/kelpix" ]; then
  cmake -S "$ROOT" -B "$BUILD" >/dev/null
  cmake --build "$BUILD" -j "$(nproc 2>/dev/null || echo 2)"
fi
command -v chromium >/dev/null || { echo "chromium is not installed (scripts/packages/web.txt)"; exit 1; }
# npm comes with some builds of nodejs; Debian's own nodejs needs its npm package.
if ! command -v npm >/dev/null && [ -z "$KELPIX_SKIP_APT" ]; then
  SUDO=""; [ "$(id -u)" != 0 ] && SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y npm
fi
command -v npm >/dev/null || { echo "npm is not installed"; exit 1; }
(cd tests/web && npm ci --no-audit --no-fund --loglevel=error)

WORK=$(mktemp -d)
cleanup() {
  sh scripts/sound-server.sh stop "$WORK/sound" || true
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM
mkdir -p "$WORK/tmp" "$WORK/out"
sh scripts/example.sh "$WORK/example" >/dev/null
sh scripts/sound-server.sh start "$WORK/sound"
set -a
. "$WORK/sound/env"
set +a

export KELPIX_BIN="$ROOT/$BUILD/host/kelpix"
export KELPIX_EXAMPLE="$WORK/example"
export KELPIX_WEB_TMP="$WORK/tmp"
export KELPIX_WEB_OUT="${KELPIX_WEB_OUT:-$ROOT/build/web}"
export KELPIX_REGISTRY="$WORK/registry"
# Loopback only: no proxy between the browser, the tests and the servers.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
mkdir -p "$KELPIX_WEB_OUT"
if ! timeout 240 node --test ${KELPIX_WEB_TEST_ARGS} --test-concurrency=1 --test-reporter=tap tests/web/browser.test.mjs; then
  echo "browser tests failed; the server's log and screenshots are in $KELPIX_WEB_OUT"
  exit 1
fi
