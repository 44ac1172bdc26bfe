#!/usr/bin/env bash
# Live changes benchmark: the preview branch's CPU cost at 1080p60 (the stream with and without it), the
# latency of get_preview_frame while live (p50/p99 over 1,000 calls, also with the blocking pool full), and the
# time from a switch_source call to the first picture of the new window at a loopback receiver. Prints figures
# only; nothing is asserted. It binds the live stream's local ports 5003 and 5005: run no live test meanwhile.
#   bench/live_changes.sh [seconds]     (default: 20 seconds per CPU window)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cmake --build "$top/build" --target live_changes_bench > /dev/null
exec "$top/build/tests/live_changes/live_changes_bench" "$@"
