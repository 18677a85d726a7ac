#!/usr/bin/env bash
# The native build with every test.
source "$(dirname "$0")/../lib.sh"
ensure_base_packages
# vtest.avi, the real clip of the motion tests (examples/data of opencv-doc).
ensure_packages opencv-doc
ensure_live_test_packages
ensure_pg_test_packages
configure_preset linux
ctest --test-dir "$(build_dir linux)" --output-on-failure -j "$NIMBO_JOBS"
