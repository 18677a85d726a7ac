#!/usr/bin/env bash
# The playback server against hostile clients: tests/server/hostile's
# hostile_clients runs the real nimbo-server on loopback, attack after
# attack, each while a viewer plays, and asserts the viewer's rate, the
# server's peak memory and new viewers' wait (server/README.md, "Hostile
# clients"). Alone, after the other stages, so that nothing else loads the
# machine under it. Its figures stay in build/hostile-test/results.txt.
source "$(dirname "$0")/../lib.sh"
ensure_base_packages
dir=$(build_dir linux)
configure_preset linux
out="$NIMBO_ROOT/build/hostile-test"
mkdir -p "$out"
# Its own process group, so that no server it started outlives it.
setsid "$dir/tests/server/hostile/hostile_clients" >"$out/results.txt" 2>&1 &
test_pid=$!
cleanup() { kill -- "-$test_pid" 2>/dev/null || true; }
trap cleanup EXIT
status=0
timeout 300 tail --pid="$test_pid" -n +1 -f "$out/results.txt" >&2 || { log "the hostile-client suite took longer than 300 s"; status=1; }
wait "$test_pid" || status=$?
exit "$status"
