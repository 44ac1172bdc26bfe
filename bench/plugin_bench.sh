#!/usr/bin/env bash
# Benchmarks of the stand-in plugin, each next to a plain GStreamer pipeline doing the same with the system's
# own elements (ximagesrc, videoconvert, x264enc), with the ratio ours / theirs. Prints figures; asserts none.
#
#   bench/plugin_bench.sh [BUILD_DIR]     (default: build; the plugin must be built there)
#
# Capture: 1920x1080 at 60 fps from a private Xvfb for 10 s (frames per second reached, CPU cores used).
# H.264: 1080p60 at 8000 kbit/s and 720p30 at 3500 kbit/s, tuned as the live stream tunes them: 10 s of a live
# moving test picture (frames per second, CPU cores, mean time a frame spends in the encoder), and the most
# frames per second the encoder reaches on 600 pre-made frames. The test picture's own cost is shown as a
# "source only" row.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
plugin_dir=$build/gstreamer-1.0
[[ -f $plugin_dir/libgstkelvane.so ]] || { echo "no plugin in $plugin_dir: build first" >&2; exit 1; }

work=$(mktemp -d /tmp/kelvane-plugin-bench-XXXXXX)
xvfb_pid=
cleanup() {
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

g++ -O2 -std=c++20 -o "$work/plugin_bench" "$root/bench/plugin_bench.cpp" $(pkg-config --cflags --libs gstreamer-1.0)

# A private X server; Xvfb writes its display number to the descriptor once it accepts clients.
exec 9>"$work/display"
Xvfb -displayfd 9 -screen 0 1920x1080x24 -nolisten tcp +extension Composite +extension RANDR -noreset \
  >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.05; done
exec 9>&-
[[ -s $work/display ]] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"

ours() {  # SECONDS PIPELINE, with the program's own plugin folder only
  GST_PLUGIN_PATH=$plugin_dir GST_PLUGIN_SYSTEM_PATH_1_0= GST_PLUGIN_SYSTEM_PATH= \
    GST_REGISTRY_1_0=$work/ours.bin "$work/plugin_bench" "$@"
}
theirs() {  # SECONDS PIPELINE, with the system's plugins
  env -u GST_PLUGIN_PATH -u GST_PLUGIN_SYSTEM_PATH_1_0 -u GST_PLUGIN_SYSTEM_PATH \
    GST_REGISTRY_1_0=$work/theirs.bin "$work/plugin_bench" "$@"
}
field() { sed -E "s/.*$1=([^ ]+).*/\1/" <<<"$2"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f", a / b }'; }

printf '%-44s %8s %7s %11s | %8s %7s %11s | %6s %6s %7s\n' \
  "case" "fps" "cores" "latency_ms" "ref fps" "cores" "latency_ms" "fps x" "cores x" "lat x"
row() {  # NAME OURS_RESULT THEIRS_RESULT
  local o=$2 t=$3
  printf '%-44s %8s %7s %11s | %8s %7s %11s | %6s %6s %7s\n' "$1" \
    "$(field fps "$o")" "$(field cores "$o")" "$(field latency_ms "$o")" \
    "$(field fps "$t")" "$(field cores "$t")" "$(field latency_ms "$t")" \
    "$(ratio "$(field fps "$o")" "$(field fps "$t")")" "$(ratio "$(field cores "$o")" "$(field cores "$t")")" \
    "$(ratio "$(field latency_ms "$o")" "$(field latency_ms "$t")")"
}

capture_seconds=10
row "capture 1920x1080@60 (vs ximagesrc)" \
  "$(ours $capture_seconds 'd3d11screencapturesrc monitor-index=0 ! video/x-raw(memory:D3D11Memory),width=1920,height=1080,framerate=60/1 ! fakesink name=sink sync=false')" \
  "$(theirs $capture_seconds 'ximagesrc use-damage=false ! video/x-raw,width=1920,height=1080,framerate=60/1 ! fakesink name=sink sync=false')"
row "capture + cursor 1920x1080@60" \
  "$(ours $capture_seconds 'd3d11screencapturesrc show-cursor=true monitor-index=0 ! video/x-raw(memory:D3D11Memory),framerate=60/1 ! fakesink name=sink sync=false')" \
  "$(theirs $capture_seconds 'ximagesrc use-damage=false show-pointer=true ! video/x-raw,framerate=60/1 ! fakesink name=sink sync=false')"
row "capture + NV12 1920x1080@60 (vs videoconvert)" \
  "$(ours $capture_seconds 'd3d11screencapturesrc monitor-index=0 ! video/x-raw(memory:D3D11Memory),framerate=60/1 ! d3d11convert ! video/x-raw(memory:D3D11Memory),format=NV12 ! fakesink name=sink sync=false')" \
  "$(theirs $capture_seconds 'ximagesrc use-damage=false ! video/x-raw,framerate=60/1 ! videoconvert ! video/x-raw,format=NV12 ! fakesink name=sink sync=false')"

tuning() {  # KBPS GOP: the live stream's tuning of the hardware encoder
  echo "bitrate=$1 vbv-buffer-size=$((2 * $1 / 5)) preset=low-latency-hp gop-size=$2 b-adapt=false aud=false rc-mode=cbr bframes=0 zerolatency=true"
}
software() {  # KBPS GOP: the same tuning's software form
  echo "bitrate=$1 tune=zerolatency speed-preset=superfast key-int-max=$2 bframes=0"
}

for preset in "1920 1080 60 8000" "1280 720 30 3500"; do
  read -r width height fps kbps <<<"$preset"
  gop=$((2 * fps))
  raw="video/x-raw,format=NV12,width=$width,height=$height,framerate=$fps/1"
  live="videotestsrc is-live=true pattern=smpte horizontal-speed=4 ! $raw"
  made="videotestsrc num-buffers=600 pattern=smpte horizontal-speed=4 ! $raw"
  label="${height}p$fps $kbps kbit/s"
  row "source only, live $label" "$(ours 10 "$live ! fakesink name=sink sync=false")" \
    "$(theirs 10 "$live ! fakesink name=sink sync=false")"
  row "H.264 live $label (vs x264enc)" \
    "$(ours 10 "$live ! nvh264enc name=enc $(tuning "$kbps" "$gop") ! fakesink name=sink sync=false")" \
    "$(theirs 10 "$live ! x264enc name=enc $(software "$kbps" "$gop") ! fakesink name=sink sync=false")"
  row "H.264 max rate $label (vs x264enc)" \
    "$(ours 0 "$made ! queue max-size-buffers=600 max-size-bytes=0 max-size-time=0 ! nvh264enc name=enc $(tuning "$kbps" "$gop") ! fakesink name=sink sync=false")" \
    "$(theirs 0 "$made ! queue max-size-buffers=600 max-size-bytes=0 max-size-time=0 ! x264enc name=enc $(software "$kbps" "$gop") ! fakesink name=sink sync=false")"
done
