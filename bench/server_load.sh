#!/usr/bin/env bash
# The playback server under load: a store of a 25 fps recording (320x240
# H.264 and AAC, FFmpeg's own encoders), nimbo-server on it pinned to two
# CPUs, and server_load's WebSocket viewers playing it at real time, one run
# per viewer count (a fresh server each). Then the store -> service cost per
# record (Store/throughput of nimbo_bench) from the same build, to set the
# server's CPU per frame against.
#
# usage: bench/server_load.sh [BUILD_DIR] [VIEWERS ...]
#   BUILD_DIR: a build with the server and the benchmarks, e.g.
#     cmake --preset linux -B build/linux -DNIMBO_BENCH=ON
#     cmake --build build/linux -j 6
#     (default build/linux)
#   VIEWERS: viewer counts to run (default 100)
# Environment: LOAD_SECONDS (recording each viewer plays, default 60),
# LOAD_MINUTES (the recording's length, default 3), SERVER_CPUS (default
# 0,1), CLIENT_CPUS (default 2,3), BASE_BUILD (other builds, e.g. of older
# commits, separated by spaces: each viewer count runs on their servers and
# server_loads too, in that order, just before this build's, so that they
# are measured side by side; a count given twice alternates them twice).
# The clip and the store are made in a temporary directory, removed at the
# end. The last lines set each run's server CPU per frame against
# the store -> service cost per record, at the run's bytes per frame
# (between the 64-byte and the 8 KiB records of Store/throughput, linearly).
set -euo pipefail

build=${1:-build/linux}
shift || true
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(100)
build=$(cd "$build" && pwd)
seconds=${LOAD_SECONDS:-60}
minutes=${LOAD_MINUTES:-3}
server_cpus=${SERVER_CPUS:-0,1}
client_cpus=${CLIENT_CPUS:-2,3}
bases=()
for b in ${BASE_BUILD:-}; do bases+=("$(cd "$b" && pwd)"); done
for b in "$build" "${bases[@]}"; do
  for exe in server/nimbo-server bench/server_load/server_load; do
    [ -x "$b/$exe" ] || { echo "no $b/$exe (see the usage)" >&2; exit 2; }
  done
done
[ -x "$build/tools/nimbo-search" ] || { echo "no $build/tools/nimbo-search" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/nimbo-server-load-XXXXXX")
server_pid=
stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}
trap 'stop_server; rm -rf "$work"' EXIT

ffmpeg -v error -y -f lavfi -i "testsrc2=size=320x240:rate=25" \
  -f lavfi -i "sine=frequency=440:sample_rate=48000" -t $((minutes * 60)) \
  -pix_fmt yuv420p -c:v libx264 -preset veryfast -g 25 -keyint_min 25 \
  -sc_threshold 0 -c:a aac -b:a 64k "$work/source.mp4"
"$build/tools/nimbo-search" record "$work/source.mp4" --db "$work/store.nimbo" \
  --start 2024-01-01T00:00:00Z >/dev/null
echo "store: $minutes min of 25 fps 320x240 H.264 + AAC, $(du -h "$work/store.nimbo" | cut -f1)"

# One run: the server of build $1 under $2 viewers of its server_load; the
# output also goes to $work/run-NAME-N-TURN.txt for the summary.
run() {
  local b=$1 n=$2 name=$3 k=$4
  # Started in the background with its output in a file (a pipe would keep
  # this shell waiting on it); the URL is its first line.
  taskset -c "$server_cpus" "$b/server/nimbo-server" --db "$work/store.nimbo" \
    --listen 127.0.0.1:0 --max-sessions $((n + 1)) \
    >"$work/url" 2>"$work/server.log" &
  server_pid=$!
  url=
  for _ in $(seq 100); do
    url=$(grep -m1 '^http://' "$work/url" || true)
    [ -n "$url" ] && break
    sleep 0.1
  done
  [ -n "$url" ] || { echo "nimbo-server printed no URL" >&2; cat "$work/server.log" >&2; exit 1; }
  sleep 1  # let it settle before the idle sample
  echo "--- $name ($b) turn $k: $n viewers (server on CPUs $server_cpus, viewers on $client_cpus)"
  taskset -c "$client_cpus" "$b/bench/server_load/server_load" --url "$url" \
    --viewers "$n" --seconds "$seconds" --server-pid "$server_pid" \
    | tee "$work/run-$name-$n-$k.txt" || true
  stop_server
}

# Runs are named by build and by turn: base1-100-1, this-100-1, ...
declare -A turn
for n in "${counts[@]}"; do
  turn[$n]=$((${turn[$n]:-0} + 1))
  i=0
  for b in "${bases[@]}"; do
    i=$((i + 1))
    run "$b" "$n" "base$i" "${turn[$n]}"
  done
  run "$build" "$n" this "${turn[$n]}"
done

if [ -x "$build/bench/nimbo_bench" ]; then
  echo "--- store -> service cost per record (Store/throughput)"
  taskset -c "$server_cpus" "$build/bench/nimbo_bench" --benchmark_filter='^Store/throughput' \
    --benchmark_out="$work/store.json" --benchmark_out_format=json >/dev/null 2>&1
  python3 -c '
import json, sys
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        print("%s: service %.0f ns per record (raw sqlite3_step loop %.0f ns)"
              % (b["run_name"], b["service_ns_per_record"], b["raw_ns_per_record"]))' "$work/store.json"
  python3 - "$work" <<'PY'
import glob, json, os, re, sys
work = sys.argv[1]
store = {}
for b in json.load(open(os.path.join(work, "store.json")))["benchmarks"]:
    if b.get("aggregate_name") == "median":
        size = re.match(r"Store/throughput/(\d+)", b["run_name"])
        if size:
            store[int(size.group(1))] = b["service_ns_per_record"]
if 64 not in store or 8192 not in store:
    sys.exit(0)
for path in sorted(glob.glob(os.path.join(work, "run-*.txt"))):
    text = open(path).read()
    frames = re.search(r"delivered: .* s of recording, (\d+) frames .*, ([\d.]+) MiB", text)
    cost = re.search(r"([\d.]+) us per frame,", text)
    if not frames or not cost:
        continue
    size = float(frames.group(2)) * (1 << 20) / max(1, int(frames.group(1)))
    w = min(1.0, max(0.0, (size - 64) / (8192 - 64)))
    service = store[64] + w * (store[8192] - store[64])
    name = os.path.basename(path)[4:-4]
    print("%s: %.2f us per frame of %.0f bytes = %.1f times the store -> "
          "service cost (%.0f ns)" % (name, float(cost.group(1)), size,
                                      float(cost.group(1)) * 1000 / service, service))
PY
fi
