#!/usr/bin/env bash
# Times the page's streaming session against the fake media server with the real program behind it
# (build/kelvane-invoke): from startSharing to the first RTP packet at the server, and from the server's
# StartStream over the events socket to the first packet, each the median over N runs (default 10).
#   bench/session_first_packet.sh [runs]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-10}
[ -x "$top/build/kelvane-invoke" ] || { echo "build first: cmake --build build" >&2; exit 1; }
cd "$top/ui"
KELVANE_BENCH_RUNS="$runs" flock /tmp/kelvane-live.lock \
  npx vitest run -c vitest.e2e.config.ts tests/e2e/session-stream.test.ts 2>&1 | grep '^\[bench\]'
