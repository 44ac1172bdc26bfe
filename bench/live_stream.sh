#!/usr/bin/env bash
# Live stream benchmark: the program's live pipeline (720p30 at 3500 kbit/s and 1080p60 at 8000 kbit/s), with and
# without its preview branch, from an animated Xvfb screen to loopback ports, next to a pipeline of stock elements
# doing the same work (capture, scaling, the same H.264 settings, system sound as Opus, RTP out; once without and
# once with a preview of the same JPEGs), with ratios.
# Prints figures only; nothing is asserted.
#   bench/live_stream.sh [seconds] [720p30] [1080p60]     (default: 30 seconds, both presets)
# Where the delay goes, stage by stage (the delay since capture at each element's source pad on the video path):
#   KELVANE_BENCH_STAGES=1 build/tests/live/live_bench --run kelvane-no-preview 1080p60 15
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cmake --build "$top/build" --target live_bench > /dev/null
exec "$top/build/tests/live/live_bench" "$@"
