#!/usr/bin/env bash
# An export of ten minutes of a recording against the ffmpeg program cutting
# the same ten minutes out of the source file (-ss ... -t ... -c copy), run
# in turns, whole process each, and timed from outside. Prints each run's
# wall seconds, the medians, and the median of the ratios pair by pair.
#
# usage: bench/export_vs_ffmpeg.sh [NIMBO_SEARCH] [RUNS]
#   NIMBO_SEARCH: the built tool (default build/linux/tools/nimbo-search)
#   RUNS: pairs to time (default 15), after one pair not counted
# The source (15 minutes of 320x240 H.264 and AAC from FFmpeg's own
# encoders) and its store are made in a temporary directory, removed at the
# end.
set -euo pipefail

tool=${1:-build/linux/tools/nimbo-search}
runs=${2:-15}
tool=$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")
work=$(mktemp -d "${TMPDIR:-/tmp}/nimbo-export-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 \
  -f lavfi -i sine=frequency=440:sample_rate=48000 -t 900 -pix_fmt yuv420p \
  -c:v libx264 -preset veryfast -g 50 -c:a aac -b:a 64k source.mp4
"$tool" record source.mp4 --db source.nimbo --start 2024-01-01T00:00:00Z >/dev/null

ours=("$tool" search --db source.nimbo --from 2024-01-01T00:02:00Z
      --to 2024-01-01T00:12:00Z --force --export clip.mp4)
theirs=(ffmpeg -v error -y -ss 120 -t 600 -i source.mp4 -c copy cut.mp4)

seconds() {  # wall seconds of one run of "$@"
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN {print b - a}'
}

"${ours[@]}" >/dev/null
"${theirs[@]}"
a=() b=() r=()
for ((i = 0; i < runs; i++)); do
  x=$(seconds "${ours[@]}")
  y=$(seconds "${theirs[@]}")
  a+=("$x") b+=("$y") r+=("$(awk -v x="$x" -v y="$y" 'BEGIN {print x / y}')")
  printf 'run %2d: export %.3f s, ffmpeg %.3f s\n' "$((i + 1))" "$x" "$y"
done
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
printf 'median: export %.3f s, ffmpeg %.3f s, export/ffmpeg pair by pair %.2f\n' \
  "$(median "${a[@]}")" "$(median "${b[@]}")" "$(median "${r[@]}")"
"$tool" search --db source.nimbo --from 2024-01-01T00:02:00Z \
  --to 2024-01-01T00:12:00Z --force --export clip.mp4 | grep -E '^(exported|  tracks)'
