#!/usr/bin/env bash
# Clip export speed: a 30 s 1080p60 recording cut, cropped to 9:16 and scaled to 1080 x 1920 by export_clip
# (through kelvane-invoke, with the program's own plugin folder), next to ffmpeg doing the same cut, crop and
# scale with libx264 at the same settings (20000 kbit/s constant rate, superfast, zero latency, key frame every
# 120 frames, no B-frames, 4:2:0, bilinear scale; AAC 128 kbit/s). Prints wall time, CPU time and the ratios.
#
#   bench/export_clip_vs_ffmpeg.sh [build folder] [start secs] [end secs]
set -euo pipefail

build=${1:-build}
start=${2:-5}
end=${3:-25}
invoke=$(realpath "$build/kelvane-invoke")
work=$(mktemp -d /tmp/kelvane-bench-export-XXXXXX)
trap 'rm -rf "$work"' EXIT

source="$work/recording.mp4"
echo "making a 30 s 1080p60 recording (H.264 20000 kbit/s, AAC, fragmented MP4)..."
ffmpeg -hide_banner -loglevel error -y \
  -f lavfi -i testsrc2=size=1920x1080:rate=60 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 30 \
  -c:v libx264 -preset superfast -tune zerolatency -b:v 20000k -g 120 -bf 0 -pix_fmt yuv420p \
  -c:a aac -b:a 128k -movflags frag_keyframe+empty_moov "$source"

# The crop of a 1920 x 1080 frame at offset 0.5: 608 columns kept, 656 removed on each side.
crop_offset=0.5

# The program keeps its plugin registry in its cache folder and builds it at its first start only; a short export
# before the measured one builds it, so that the figure is that of an export and not of the first start.
echo "{\"id\":0,\"cmd\":\"export_clip\",\"args\":{\"clipId\":\"warm-up\",\"input\":\"$source\",\"output\":\"$work/warm-up.mp4\",\"startSecs\":0,\"endSecs\":0.5,\"cropOffset\":$crop_offset,\"watermark\":false}}" |
  XDG_CACHE_HOME="$work/cache" "$invoke" 3>"$work/warm-up.jsonl" >"$work/warm-up.log" 2>&1
if ! grep -q '"id":0,"ok":null' "$work/warm-up.jsonl"; then
  echo "warm-up export_clip failed:"; grep '"id":0' "$work/warm-up.jsonl" || cat "$work/warm-up.log"; exit 1
fi

TIMEFORMAT='%R %U %S'
ours_times=$( { time (
  echo "{\"id\":1,\"cmd\":\"export_clip\",\"args\":{\"clipId\":\"bench\",\"input\":\"$source\",\"output\":\"$work/ours.mp4\",\"startSecs\":$start,\"endSecs\":$end,\"cropOffset\":$crop_offset,\"watermark\":false}}" |
    XDG_CACHE_HOME="$work/cache" "$invoke" 3>"$work/ours.jsonl" >"$work/ours.log" 2>&1
); } 2>&1 )
if ! grep -q '"id":1,"ok":null' "$work/ours.jsonl"; then
  echo "export_clip failed:"; grep '"id":1' "$work/ours.jsonl" || cat "$work/ours.log"; exit 1
fi

ffmpeg_times=$( { time (
  ffmpeg -hide_banner -loglevel error -y -ss "$start" -to "$end" -i "$source" \
    -vf "crop=608:1080:656:0,scale=1080:1920:flags=bilinear,format=yuv420p" \
    -c:v libx264 -preset superfast -tune zerolatency -b:v 20000k -maxrate 20000k -bufsize 12000k -g 120 -bf 0 \
    -c:a aac -b:a 128k "$work/ffmpeg.mp4"
); } 2>&1 )

describe() {
  ffprobe -v error -select_streams v:0 -count_packets \
    -show_entries stream=width,height,pix_fmt,nb_read_packets:format=duration,size -of default=nw=1 "$1" | tr '\n' ' '
}

read -r ours_wall ours_user ours_sys <<<"$ours_times"
read -r ff_wall ff_user ff_sys <<<"$ffmpeg_times"
echo "clip: ${start} s to ${end} s of the recording"
echo "export_clip: $(describe "$work/ours.mp4")"
echo "ffmpeg:      $(describe "$work/ffmpeg.mp4")"
awk -v ow="$ours_wall" -v ou="$ours_user" -v os="$ours_sys" -v fw="$ff_wall" -v fu="$ff_user" -v fs="$ff_sys" \
  -v len="$(awk -v s="$start" -v e="$end" 'BEGIN { print e - s }')" 'BEGIN {
  oc = ou + os; fc = fu + fs;
  printf "export_clip: wall %.2f s, CPU %.2f s (user %.2f, sys %.2f), %.2fx real time\n", ow, oc, ou, os, len / ow;
  printf "ffmpeg:      wall %.2f s, CPU %.2f s (user %.2f, sys %.2f), %.2fx real time\n", fw, fc, fu, fs, len / fw;
  printf "ratio export_clip / ffmpeg: wall %.2f, CPU %.2f\n", ow / fw, oc / fc;
}'
