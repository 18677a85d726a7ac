#!/usr/bin/env bash
# The PostgreSQL engine's benchmarks: builds nimbo_pg_bench in Release (the
# benchmarks' build, build/bench, as scripts/bench.sh), starts a throwaway
# cluster (bench/pg_cluster.sh) and runs it there. Writes, in the build
# directory: pg-results.json (Google Benchmark's JSON) and pg-summary.md (the
# figures with their targets). Run as root (the server runs as postgres).
#
#   bench/pg_bench.sh [benchmark flags...]
#     e.g. --benchmark_filter=Pg/seek
#   NIMBO_BENCH_REPETITIONS (default 5): repetitions of the read benchmarks.
#   NIMBO_BENCH_BUILD_DIR (default build/bench): the build directory.
#   PG_SHARED_BUFFERS, PG_KEEP: see bench/pg_cluster.sh.
source "$(dirname "$0")/../scripts/lib.sh"
set -euo pipefail

ensure_base_packages
ensure_packages libbenchmark-dev libavcodec-dev libavutil-dev libpq-dev \
  postgresql-15

dir="${NIMBO_BENCH_BUILD_DIR:-$NIMBO_ROOT/build/bench}"
(cd "$NIMBO_ROOT" && cmake --preset bench -B "$dir") >&2
cmake --build "$dir" -j "$NIMBO_JOBS" --target nimbo_pg_bench >&2

log "running the PostgreSQL benchmarks (they load their stores first: about a minute)"
"$NIMBO_ROOT/bench/pg_cluster.sh" "$dir/bench/nimbo_pg_bench" \
  --benchmark_out="$dir/pg-results.json" --benchmark_out_format=json \
  --nimbo_summary="$dir/pg-summary.md" "$@"
log "results: $dir/pg-results.json, $dir/pg-summary.md"
