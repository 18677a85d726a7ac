#!/usr/bin/env bash
# The 64-bit Windows cross build (mingw-w64) in build/windows: the module, the
# platform layer and their unit tests, run under Wine through CTest. The
# record store, the tool and the benchmarks are Linux-only.
source "$(dirname "$0")/../lib.sh"
ensure_base_packages
ensure_packages g++-mingw-w64-x86-64-posix wine wine64
dir=$(build_dir windows)
configure_preset windows

# The package's own loader and server: the `wine` on the path is a wrapper.
winedir=""
for d in /usr/lib/wine /usr/lib/x86_64-linux-gnu/wine; do
  [ -x "$d/wine64" ] && [ -x "$d/wineserver" ] && { winedir=$d; break; }
done
[ -n "$winedir" ] || { log "no wine64 loader found"; exit 1; }

export WINEPREFIX="$dir/wine-prefix" WINEARCH=win64 WINEDEBUG=-all
# A crash ends the test instead of starting the debugger; no Mono or Gecko
# install is attempted while the prefix is made.
export WINEDLLOVERRIDES="winedbg.exe=d;mscoree=d;mshtml=d"

# One persistent server for the whole run, so each test starts fast. The
# server and the services that the first Wine process starts outlive it and
# would hold whatever output they inherit open (CTest's pipes, CI's log), so
# they start here with their output going nowhere.
stop_wine() {
  "$winedir/wineserver" -k >/dev/null 2>&1 || true
  "$winedir/wineserver" -w >/dev/null 2>&1 || true
}
trap stop_wine EXIT
mkdir -p "$WINEPREFIX"
"$winedir/wineserver" -p </dev/null >/dev/null 2>&1
log "preparing the Wine prefix $WINEPREFIX"
"$winedir/wine64" wineboot --init </dev/null >"$dir/wineboot.log" 2>&1 || {
  cat "$dir/wineboot.log" >&2
  exit 1
}

ctest --test-dir "$dir" --output-on-failure -j "$NIMBO_JOBS"
