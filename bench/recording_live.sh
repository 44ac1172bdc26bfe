#!/usr/bin/env bash
# Recording while live: the program's 1080p60 live stream of an animated Xvfb screen, measured on its own and
# then with the recording branch attached (the live frame rates, the frames the branch takes and encodes, CPU),
# and the recording read back by ffprobe. Prints figures only; nothing is asserted.
#   bench/recording_live.sh [seconds per phase]     (default: 20)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cmake --build "$top/build" --target recording_live_bench > /dev/null
exec "$top/build/tests/recording/recording_live_bench" "$@"
