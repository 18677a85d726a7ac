#!/usr/bin/env bash
source "$(dirname "$0")/lib.sh"
ensure_base_packages
configure_build "$NIMBO_ROOT/build/linux" -DCMAKE_BUILD_TYPE=RelWithDebInfo
