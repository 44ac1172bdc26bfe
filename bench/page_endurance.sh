#!/usr/bin/env bash
# Endurance through the page in the real window (after a build): bench/page_endurance.sh [minutes] [cycles]
# (defaults 30 and 20). It goes live on the fixed local ports 5003 and 5005: on a machine where others stream
# too, run it in a network namespace of its own (loopback only) so that the ports never collide.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
[ -x "$top/build/kelvane" ] || { echo "build first: ./scripts/build" >&2; exit 1; }
# Written under the page's node_modules so that its packages (ws and the like) resolve from there.
out="$top/ui/node_modules/.cache/kelvane-bench"
mkdir -p "$out"
"$top/ui/node_modules/.bin/esbuild" "$top/bench/page_endurance.ts" --bundle --platform=node --format=esm \
  --packages=external --outfile="$out/page_endurance.mjs" --log-level=warning
cd "$top"
node "$out/page_endurance.mjs" "$top/build/kelvane" "${1:-30}" "${2:-20}"
