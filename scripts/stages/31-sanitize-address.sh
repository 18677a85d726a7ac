#!/usr/bin/env bash
# The whole test suite under AddressSanitizer, UndefinedBehaviorSanitizer and
# LeakSanitizer, in build/asan. A finding of any of them fails the stage.
source "$(dirname "$0")/../lib.sh"
ensure_base_packages
ensure_live_test_packages
ensure_pg_test_packages
dir=$(build_dir asan)
configure_preset asan

# An impossible allocation fails as it does in a plain build (null or
# std::bad_alloc) instead of stopping the test.
export ASAN_OPTIONS="allocator_may_return_null=1:detect_leaks=1:halt_on_error=1:abort_on_error=0:exitcode=66:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export LSAN_OPTIONS="exitcode=66${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
ctest --test-dir "$dir" --output-on-failure -j "$NIMBO_JOBS"
