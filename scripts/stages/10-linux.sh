#!/usr/bin/env bash
# The native build with every test.
source "$(dirname "$0")/../lib.sh"
ensure_base_packages
configure_build "$NIMBO_ROOT/build/linux" -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir "$NIMBO_ROOT/build/linux" --output-on-failure -j "$NIMBO_JOBS"
