#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# sanitizers on the whole build) in build/fuzz and runs each for a bounded
# time, NIMBO_FUZZ_SECONDS (60) by default, from its seed corpus in
# fuzz/corpus/<target>. A crash, a leak, a sanitizer report or a timeout
# fails the stage; the input that did it is kept in build/fuzz/artifacts.
source "$(dirname "$0")/../lib.sh"
ensure_base_packages
ensure_packages clang libclang-rt-14-dev
dir=$(build_dir fuzz)
seconds=${NIMBO_FUZZ_SECONDS:-60}
configure_preset fuzz

export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
summary="$dir/summary.txt"
: >"$summary"
targets=$(find "$dir/fuzz" -maxdepth 1 -type f -executable -name '*_fuzz' -printf '%f\n' | sort)
[ -n "$targets" ] || { log "no fuzz targets were built"; exit 1; }
for target in $targets; do
  seeds="$NIMBO_ROOT/fuzz/corpus/$target"
  work="$dir/corpus/$target"
  artifacts="$dir/artifacts/$target/"
  mkdir -p "$work" "$artifacts"
  log "fuzzing $target for ${seconds}s"
  # New inputs go to the work corpus; the repository's seeds stay as they are.
  "$dir/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
    -print_final_stats=1 -artifact_prefix="$artifacts" "$work" "$seeds" \
    >"$dir/$target.log" 2>&1 || {
    tail -n 60 "$dir/$target.log" >&2
    log "$target failed; the input is in $artifacts"
    exit 1
  }
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/$target.log" | tail -n 1)
  cov=$(grep -o 'cov: [0-9]*' "$dir/$target.log" | tail -n 1 | cut -d' ' -f2)
  printf '%s: %s executions in %ss, coverage %s, corpus %s inputs\n' \
    "$target" "${execs:-?}" "$seconds" "${cov:-?}" "$(ls "$work" | wc -l)" | tee -a "$summary" >&2
done
