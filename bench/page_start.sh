#!/usr/bin/env bash
# Start-up times of the page in the real window: bench/page_start.sh [runs] (after a build).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$top/ui/node_modules/.bin/esbuild" "$top/bench/page_start.ts" --bundle --platform=node --format=esm \
  --outfile="$out/page_start.mjs" --log-level=warning
cd "$top"
NODE_PATH="$top/ui/node_modules:$top/tests/fake-service/node_modules" node "$out/page_start.mjs" "$top/build/kelvane" "${1:-5}"
