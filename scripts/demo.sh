#!/usr/bin/env bash
# The main job: builds nimbo-search and runs its demo, which makes two short
# recordings with FFmpeg's encoders, stores them, searches them forward,
# moved in time and backward, and exports a clip. Its files stay in
# build/demo.
source "$(dirname "$0")/lib.sh"
ensure_base_packages
dir="$NIMBO_ROOT/build/linux"
(cd "$NIMBO_ROOT" && cmake --preset linux -B "$dir") >&2
cmake --build "$dir" -j "$NIMBO_JOBS" --target nimbo-search >&2
mkdir -p "$NIMBO_ROOT/build/demo"
"$dir/tools/nimbo-search" demo --dir "$NIMBO_ROOT/build/demo"
