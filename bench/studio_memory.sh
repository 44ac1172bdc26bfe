#!/usr/bin/env bash
# The web process's memory around the Clip Studio in the real window (after a build):
# bench/studio_memory.sh [rounds, default 3] [an earlier build's kelvane ...]. It streams nothing.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
[ -x "$top/build/kelvane" ] || { echo "build first: ./scripts/build" >&2; exit 1; }
# Written under the page's node_modules so that its packages (ws and the like) resolve from there.
out="$top/ui/node_modules/.cache/kelvane-bench"
mkdir -p "$out"
"$top/ui/node_modules/.bin/esbuild" "$top/bench/studio_memory.ts" --bundle --platform=node --format=esm \
  --packages=external --outfile="$out/studio_memory.mjs" --log-level=warning
cd "$top"
node "$out/studio_memory.mjs" "$top/build/kelvane" "${1:-3}" "${@:2}"
