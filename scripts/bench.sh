#!/usr/bin/env bash
# Builds the benchmarks in Release (build/bench), runs them and writes, in
# build/bench: results.json (Google Benchmark's JSON), summary.md (the
# figures with their targets) and benchmarks.png (the plot). Record stores
# that the benchmarks make are kept in build/bench/bench-cache between runs.
#
#   scripts/bench.sh [--docs] [benchmark flags...]
#     --docs  also copy the plot to docs/benchmarks.png
#   NIMBO_BENCH_REPETITIONS (default 5): repetitions of each benchmark.
#   NIMBO_BENCH_BUILD_DIR (default build/bench): the build directory.
source "$(dirname "$0")/lib.sh"

docs=0
args=()
for a in "$@"; do
  if [ "$a" = "--docs" ]; then docs=1; else args+=("$a"); fi
done

ensure_base_packages
ensure_packages libbenchmark-dev libavcodec-dev libavutil-dev python3-matplotlib

dir="${NIMBO_BENCH_BUILD_DIR:-$NIMBO_ROOT/build/bench}"
(cd "$NIMBO_ROOT" && cmake --preset bench -B "$dir") >&2
cmake --build "$dir" -j "$NIMBO_JOBS" >&2

log "running the benchmarks (a first run also makes the record stores)"
"$dir/bench/nimbo_bench" \
  --benchmark_out="$dir/results.json" --benchmark_out_format=json \
  --nimbo_summary="$dir/summary.md" ${args[@]+"${args[@]}"}

# Debian's matplotlib belongs to Debian's interpreter.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
"$python" "$NIMBO_ROOT/scripts/plot_bench.py" "$dir/results.json" "$dir/benchmarks.png"
if [ "$docs" = 1 ]; then
  cp "$dir/benchmarks.png" "$NIMBO_ROOT/docs/benchmarks.png"
  log "docs/benchmarks.png updated"
fi
log "results: $dir/results.json, $dir/summary.md, $dir/benchmarks.png"
