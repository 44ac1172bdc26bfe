#!/bin/sh
# The page's HTTP round trip through the shell against curl's command line, and a 100-key store save.
# Usage: bench/page_http.sh [build folder]   (CALLS=1000 by default)
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$here/ui/node_modules/.bin/esbuild" "$here/bench/page_http_bench.ts" --bundle --platform=node --format=cjs \
  --external:esbuild --outfile="$out/bench.cjs" --log-level=warning
cd "$here/ui"
NODE_PATH="$here/ui/node_modules" KELVANE_SOURCE_DIR="$here" KELVANE_BINARY="$build/kelvane" node "$out/bench.cjs"
