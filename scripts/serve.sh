#!/usr/bin/env bash
# Runs nimbo-server on the demo's store (build/demo/demo.db), making the
# store first with `nimbo-search demo` when it is missing. It prints the URL
# to open (with its access token) and serves until Ctrl-C. NIMBO_LISTEN
# changes the address (default 127.0.0.1:8080).
source "$(dirname "$0")/lib.sh"
ensure_base_packages
dir="$NIMBO_ROOT/build/linux"
(cd "$NIMBO_ROOT" && cmake --preset linux -B "$dir") >&2
cmake --build "$dir" -j "$NIMBO_JOBS" --target nimbo-search nimbo-server >&2
demo="$NIMBO_ROOT/build/demo"
if [ ! -e "$demo/demo.db" ]; then
  log "making the demo's store in $demo"
  mkdir -p "$demo"
  "$dir/tools/nimbo-search" demo --dir "$demo" >&2
fi
log "serving $demo/demo.db; open the URL below"
exec "$dir/server/nimbo-server" --db "$demo/demo.db" --listen "${NIMBO_LISTEN:-127.0.0.1:8080}"
