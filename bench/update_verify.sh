#!/usr/bin/env bash
# Update verification of a 50 MB archive: the updater's minisign check (prehashed and legacy signatures)
# against `minisign -V` on the same file. Run from the top of the repository after a build.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
cmake --build "$build" --target update_verify_bench -j4 > /dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c 50000000 /dev/urandom > "$work/archive.tar.gz"
minisign -G -W -f -p "$work/key.pub" -s "$work/key.sec" > /dev/null
minisign -S -s "$work/key.sec" -m "$work/archive.tar.gz" -x "$work/prehashed.minisig" -t version:0.7.7 > /dev/null
minisign -S -l -s "$work/key.sec" -m "$work/archive.tar.gz" -x "$work/legacy.minisig" -t version:0.7.7 > /dev/null
for form in prehashed legacy; do
  "$build/bench/update_verify_bench" "$work/key.pub" "$work/$form.minisig" "$work/archive.tar.gz" 5
done
start=$(date +%s.%N)
minisign -V -q -p "$work/key.pub" -x "$work/prehashed.minisig" -m "$work/archive.tar.gz"
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" 'BEGIN { printf "minisign -V (prehashed, reading the file): %.0f MB/s\n", 50 / (e - s) }'
