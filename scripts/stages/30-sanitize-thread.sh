#!/usr/bin/env bash
# The whole test suite under ThreadSanitizer, in build/tsan. Any report fails
# the stage: TSan exits non-zero on a race, and halt_on_error stops the test
# at the first one.
source "$(dirname "$0")/../lib.sh"
ensure_base_packages
ensure_live_test_packages
ensure_pg_test_packages
dir=$(build_dir tsan)
configure_preset tsan

# An impossible allocation fails as it does in a plain build (null or
# std::bad_alloc) instead of stopping the test.
export TSAN_OPTIONS="allocator_may_return_null=1:halt_on_error=1:exitcode=66:second_deadlock_stack=1:history_size=4${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
# TSan's shadow memory needs the classic address-space layout; kernels with
# more mmap randomisation than it expects make it abort at start-up.
run=()
if setarch "$(uname -m)" -R true 2>/dev/null; then
  run=(setarch "$(uname -m)" -R)
fi
"${run[@]}" ctest --test-dir "$dir" --output-on-failure -j "$NIMBO_JOBS"
