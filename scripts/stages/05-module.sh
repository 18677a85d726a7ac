#!/usr/bin/env bash
# The module alone, as a host's engineers build it: the module preset in a
# fresh build/module, then its tests, among them its install used by a host
# project that finds the package (tests/install). Nothing of the store, the
# host media, the tool or the server may be looked for, even where it is
# installed: cmake/RefuseHostDependencies.cmake fails any find_package of it,
# and the cache must hold no lookup of it by other means.
source "$(dirname "$0")/../lib.sh"
ensure_packages build-essential cmake ninja-build libgtest-dev libgmock-dev
dir=$(build_dir module)
rm -rf "$dir"
configure_preset module \
  -DCMAKE_PROJECT_TOP_LEVEL_INCLUDES="$NIMBO_ROOT/cmake/RefuseHostDependencies.cmake"
found=$(grep -vE '^(//|#|NIMBO_)' "$dir/CMakeCache.txt" |
  grep -iE 'sqlite|libpq|postgres|ffmpeg|libav|swscale|swresample|boost|pkg_config' || true)
if [ -n "$found" ]; then
  log "the module build looked for what only the other parts need:"
  printf '  %s\n' "$found" >&2
  exit 1
fi
log "the module build looked for none of the store's, tool's or server's dependencies"
ctest --test-dir "$dir" --output-on-failure -j "$NIMBO_JOBS"
