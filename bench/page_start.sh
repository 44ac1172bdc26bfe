#!/usr/bin/env bash
# Start-up times of the page in the real window: bench/page_start.sh [runs] (after a build).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# Written under the page's node_modules so that its packages (ws and the like) resolve from there.
out="$top/ui/node_modules/.cache/kelvane-bench"
mkdir -p "$out"
"$top/ui/node_modules/.bin/esbuild" "$top/bench/page_start.ts" --bundle --platform=node --format=esm \
  --packages=external --outfile="$out/page_start.mjs" --log-level=warning
cd "$top"
node "$out/page_start.mjs" "${KELVANE_BINARY:-$top/build/kelvane}" "${1:-5}"
