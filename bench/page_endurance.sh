#!/usr/bin/env bash
# Endurance through the page in the real window (after a build): bench/page_endurance.sh [minutes] [cycles]
# (defaults 30 and 20). It goes live, so it takes the machine's live-stream lock.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
[ -x "$top/build/kelvane" ] || { echo "build first: ./scripts/build" >&2; exit 1; }
"$top/ui/node_modules/.bin/esbuild" "$top/bench/page_endurance.ts" --bundle --platform=node --format=esm \
  --outfile="$out/page_endurance.mjs" --log-level=warning
cd "$top"
NODE_PATH="$top/ui/node_modules:$top/tests/fake-service/node_modules" \
  flock -o /tmp/kelvane-live.lock node "$out/page_endurance.mjs" "$top/build/kelvane" "${1:-30}" "${2:-20}"
