#!/usr/bin/env bash
# The lock contracts, checked at compile time: clang with -Wthread-safety
# and -Werror builds the module, the platform layer, the store and the tests
# in build/thread-safety (the thread-safety preset; the host tool, which
# holds no annotated lock, stays out to keep the stage cheap). A field read
# without the lock that guards it, a helper called without the lock it
# requires, or a lock taken twice fails the build. Nothing runs: the other
# stages run the tests.
source "$(dirname "$0")/../lib.sh"
ensure_base_packages
ensure_packages clang libclang-rt-14-dev
configure_preset thread-safety
log "the lock contracts hold"
