#!/usr/bin/env bash
# The first play of a long recording in the Clip Studio (after a build): bench/first_play.sh [file] [seconds] [wait]
# (without a file it makes a 120 s fragmented recording at about 20 Mbit/s; 40 s of play by default, pressed
# `wait` seconds after the metadata, at once by default). Run it in a network namespace of its own (loopback
# only) on a shared machine.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
[ -x "$top/build/kelvane" ] || { echo "build first: ./scripts/build" >&2; exit 1; }
out="$top/ui/node_modules/.cache/kelvane-bench"
mkdir -p "$out"
"$top/ui/node_modules/.bin/esbuild" "$top/bench/first_play.ts" --bundle --platform=node --format=esm \
  --packages=external --outfile="$out/first_play.mjs" --log-level=warning
cd "$top"
file=${1:-}
[ -z "$file" ] || file=$(realpath "$file")
KELVANE_AUTOMATION=1 node "$out/first_play.mjs" "$top/build/kelvane" "$file" "${2:-40}" "${3:-0}"
