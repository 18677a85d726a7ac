#!/usr/bin/env bash
# Motion analysis cost per camera against decoding the same pictures alone,
# side by side in one run: the CPU time (user + system) that
# `nimbo-search record --motion` takes beyond `nimbo-search record`, and the
# CPU time of `ffmpeg -i SRC -vf fps=5,scale=160:90 -f null -` (with one
# decoding thread, as the analyser decodes, and with FFmpeg's default).
# Usage: bench/motion_vs_ffmpeg.sh NIMBO_SEARCH [SRC]; SRC defaults to a
# minute of 1280x720 H.264 at 25 fps that ffmpeg makes.
set -euo pipefail
tool=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
src=${2:-$dir/cam.mp4}
if [[ -z ${2:-} ]]; then
  ffmpeg -v error -y -f lavfi -i testsrc2=s=1280x720:r=25 -t 60 \
    -c:v libx264 -preset veryfast -g 50 -pix_fmt yuv420p "$src"
fi
cpu() {  # the CPU seconds of a command, the best of three
  local best=
  for _ in 1 2 3; do
    rm -f "$dir"/s.db*
    local t
    /usr/bin/time -o "$dir/time" -f '%U %S' "$@" >/dev/null 2>&1
    t=$(awk '{print $1 + $2}' "$dir/time")
    if [[ -z $best ]] || awk "BEGIN{exit !($t < $best)}"; then best=$t; fi
  done
  echo "$best"
}
plain=$(cpu "$tool" record "$src" --db "$dir/s.db")
motion=$(cpu "$tool" record "$src" --db "$dir/s.db" --motion)
one=$(cpu ffmpeg -v error -threads 1 -i "$src" -vf fps=5,scale=160:90 -f null -)
all=$(cpu ffmpeg -v error -i "$src" -vf fps=5,scale=160:90 -f null -)
awk -v p="$plain" -v m="$motion" -v o="$one" -v a="$all" 'BEGIN {
  printf "record: %.2f s CPU, record --motion: %.2f s, analysis: %.2f s\n", p, m, m - p
  printf "ffmpeg fps=5,scale (1 thread): %.2f s, (default threads): %.2f s\n", o, a
  printf "analysis / ffmpeg: %.2f (1 thread), %.2f (default)\n", (m - p) / o, (m - p) / a
}'
