#!/usr/bin/env bash
# The whole program's cost live with its window open (after a build): bench/page_cost.sh [seconds] [rounds]
# (defaults 15 and 2). It goes live on the fixed local ports 5003 and 5005: on a machine where others stream
# too, run it in a network namespace of its own (loopback only) so that the ports never collide.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
[ -x "$top/build/kelvane" ] || { echo "build first: ./scripts/build" >&2; exit 1; }
# Written under the page's node_modules so that its packages (ws and the like) resolve from there.
out="$top/ui/node_modules/.cache/kelvane-bench"
mkdir -p "$out"
"$top/ui/node_modules/.bin/esbuild" "$top/bench/page_cost.ts" --bundle --platform=node --format=esm \
  --packages=external --outfile="$out/page_cost.mjs" --log-level=warning
cd "$top"
node "$out/page_cost.mjs" "$top/build/kelvane" "$top/build/kelvane-invoke" "${1:-15}" "${2:-2}"
